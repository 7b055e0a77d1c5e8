#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "server/testing/reply_recorder_testing.h"
#include "server/turns/turn_stream.h"

namespace quorvane::server {
namespace {

using provider::StreamEvent;

// The "data:" frames of a plain stream, opened.
std::vector<base::Json> plainFrames(const std::string& body) {
  std::vector<base::Json> out;
  for (size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at)) {
    at += 6;
    const size_t end = body.find("\n\n", at);
    out.push_back(*base::ParseJson(body.substr(at, end - at)));
    at = end;
  }
  return out;
}

// A reader that has not taken anything yet while the turn runs to its end: a fast turn and a
// stream whose writes are slow (a loaded machine, a tunnel). Every piece still comes through in
// order, and the stream ends with the run's final event, once.
TEST(TurnStream, EndsWithTheFinalEventWhenTheReaderFellBehind) {
  struct Case {
    size_t pieces;  // published before the stream reads
    StreamEvent final;
  };
  const Case cases[] = {
      {3, {"done", "", "", "agent-1"}},
      {kRunReaderBuffer - 1, {"done", "", "", "agent-1"}},
      {kRunReaderBuffer, {"done", "", "", "agent-1"}},
      {4 * kRunReaderBuffer, {"done", "", "", "agent-1"}},
      {4 * kRunReaderBuffer, {"error", "agent crashed", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pieces) + " pieces, then " + c.final.type);
    auto run = std::make_shared<DetachedRun>("s_1", "", "hi", nullptr);
    auto sub = run->subscribe();
    for (size_t i = 0; i < c.pieces; ++i) run->publish({"delta", "p" + std::to_string(i), "", ""});
    run->finish(c.final);

    testutil::ReplyRecorder w;
    httpx::Request r;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    r.ctx = ctx;
    pipeRunToPlainSSE(w, r, run, std::move(sub));
    cancel();

    const auto frames = plainFrames(w.body);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front()["type"], "user_prompt");
    EXPECT_EQ(base::EncodeJson(frames.back()), base::EncodeJson(c.final.ToJson()));
    size_t finals = 0;
    for (const auto& f : frames) finals += f["type"] == "done" || f["type"] == "error";
    EXPECT_EQ(finals, 1u);
    const size_t deltas = frames.size() - 2;
    EXPECT_EQ(deltas, c.pieces);
    for (size_t i = 0; i < deltas; ++i) EXPECT_EQ(frames[1 + i]["text"], "p" + std::to_string(i));
  }
}

}  // namespace
}  // namespace quorvane::server
