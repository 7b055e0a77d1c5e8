// What the catalogue's codes add to replies and frames: the console's error replies and plain
// frames carry "code" and "args" (nested for a coded cause); device replies and frames, sealed
// or plain, and the local API's errors stay byte for byte what they were.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "base/error.h"
#include "e2ee/envelope.h"
#include "httpx/request.h"
#include "provider/core/texts.h"
#include "server/kit/event_stream.h"
#include "server/routing/route_table.h"
#include "server/runs/run.h"
#include "server/testing/reply_recorder_testing.h"
#include "server/turns/turn_stream.h"

namespace quorvane::server {
namespace {

const std::string kCodesKey(32, '\x05');
const std::string kCodesAAD = "dev-1|1700000000000|GET|/api/v1/x";

constexpr base::TextDef kVerb{"test.verb", "安装"};
constexpr base::TextDef kFailed{"test.failed", "{verb}失败: {cause}"};
constexpr base::TextDef kCut{"test.cut", "下载中断: {cause}"};

// "安装失败: 下载中断: timeout", coded all the way down to the plain cause.
base::Error codedError() {
  base::Error plain("timeout");
  base::Error cut = base::Wrapf(plain, kCut, plain);
  return base::Wrapf(cut, kFailed, kVerb, cut);
}

httpx::Request deviceRequest() {
  httpx::Request r;
  r.ctx = base::Context::Background();
  r.SetValue(static_cast<int>(CtxKey::kSharedKey), kCodesKey);
  r.SetValue(static_cast<int>(CtxKey::kAAD), kCodesAAD);
  return r;
}

// The reply's JSON text, opened when it is sealed.
std::string plainOf(const std::string& body) {
  auto opened = e2ee::OpenText(kCodesKey, body.substr(0, body.size() - 1), kCodesAAD);
  return opened ? *opened + "\n" : body;
}

TEST(TextCodes, DeviceAndLocalAPIErrorsStayAsTheyWere) {
  const std::string golden = "{\"error\":\"安装失败: 下载中断: timeout\"}\n";
  for (Access a : {Access::kPairing, Access::kSigned, Access::kSignedPlainErrors, Access::kGateway,
                   Access::kGatewayNoKey}) {
    auto r = deviceRequest();
    testutil::ReplyRecorder w;
    writeResult(w, r, a, HttpFail(400, codedError()));
    EXPECT_EQ(w.status, 400) << AccessName(a);
    EXPECT_EQ(plainOf(w.body), golden) << AccessName(a);
    if (a != Access::kSigned) EXPECT_EQ(w.body, golden) << AccessName(a);
  }
}

TEST(TextCodes, ConsoleErrorsCarryNestedCodes) {
  for (Access a : {Access::kConsoleNoToken, Access::kConsole, Access::kConsoleQueryToken}) {
    httpx::Request r;
    testutil::ReplyRecorder w;
    writeResult(w, r, a, HttpFail(409, codedError()));
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(w.json(), base::Json::parse(R"({
      "error": "安装失败: 下载中断: timeout",
      "code": "test.failed",
      "args": {
        "verb": {"code": "test.verb", "args": {}, "text": "安装"},
        "cause": {"code": "test.cut", "args": {"cause": "timeout"}, "text": "下载中断: timeout"}
      }
    })")) << AccessName(a);
  }
  // A text of its own has nothing beside it.
  httpx::Request r;
  testutil::ReplyRecorder w;
  writeResult(w, r, Access::kConsole, HttpFail(400, base::Error("invalid json")));
  EXPECT_EQ(w.body, "{\"error\":\"invalid json\"}\n");
}

TEST(TextCodes, SealedFramesStayAsTheyWereAndPlainFramesGainTheCode) {
  const base::Json ev = base::Json::parse(R"({"type":"error","text":"安装失败: 下载中断: timeout"})");
  const base::Text text = base::TextOf(codedError());

  auto dr = deviceRequest();
  testutil::ReplyRecorder dw;
  {
    EventStream sealedStream(dw, dr, Sealing::kSealed);
    sealedStream.Open();
    ASSERT_TRUE(sealedStream.Send(ev, text));
  }
  const std::string prefix = "data: ";
  ASSERT_EQ(dw.body.rfind(prefix, 0), 0u) << dw.body;
  const std::string env = dw.body.substr(prefix.size(), dw.body.size() - prefix.size() - 2);
  auto opened = e2ee::OpenText(kCodesKey, env, kCodesAAD);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "{\"type\":\"error\",\"text\":\"安装失败: 下载中断: timeout\"}");

  httpx::Request cr;
  testutil::ReplyRecorder cw;
  {
    EventStream plainStream(cw, cr, Sealing::kPlain);
    plainStream.Open();
    ASSERT_TRUE(plainStream.Send(ev, text));
  }
  auto frame = base::ParseJson(cw.body.substr(prefix.size()));
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["code"], "test.failed");
  EXPECT_EQ((*frame)["args"]["cause"]["code"], "test.cut");
  EXPECT_EQ((*frame)["text"], ev["text"]);
}

// The JSON texts of a stream's "data: " frames, in order.
std::vector<std::string> dataFrames(const std::string& body) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    if (end == std::string::npos) end = body.size();
    const std::string frame = body.substr(at, end - at);
    if (frame.rfind("data: ", 0) == 0) out.push_back(frame.substr(6));
    at = end + 2;
  }
  return out;
}

TEST(TextCodes, TurnFramesGainTheCodeOnTheConsoleOnly) {
  // One status replayed from the backlog, one taken live by a reader that joined before it.
  auto run = std::make_shared<DetachedRun>("s_1", "", "", nullptr);
  run->publish(provider::StreamEvent::Said(provider::kEventStatus,
                                           base::Say(provider::texts::kTurnStarting, "Codex")));
  auto deviceSub = run->subscribe();
  auto consoleSub = run->subscribe();
  run->publish(provider::StreamEvent::Said(
      provider::kEventStatus, base::Say(provider::texts::kTurnModelFallback, "gpt-x", "Codex 默认模型")));
  run->finish(provider::StreamEvent{std::string(provider::kEventDone), "", "", ""});

  auto dr = deviceRequest();
  testutil::ReplyRecorder dw;
  pipeRunToEncryptedSSE(dw, dr, run, std::move(deviceSub));
  std::vector<std::string> device;
  for (const std::string& env : dataFrames(dw.body)) {
    auto opened = e2ee::OpenText(kCodesKey, env, kCodesAAD);
    ASSERT_TRUE(opened) << opened.error().Message();
    device.push_back(*opened);
  }
  EXPECT_EQ(device, (std::vector<std::string>{
                        "{\"type\":\"status\",\"text\":\"正在启动 Codex...\"}",
                        "{\"type\":\"status\",\"text\":\"模型 gpt-x 当前 CLI/账号不可用，已自动切回 Codex 默认模型 重试...\"}",
                        "{\"type\":\"done\"}",
                    }));

  httpx::Request cr;
  cr.ctx = base::Context::Background();
  testutil::ReplyRecorder cw;
  pipeRunToPlainSSE(cw, cr, run, std::move(consoleSub));
  std::vector<base::Json> console;
  for (const std::string& f : dataFrames(cw.body)) console.push_back(base::Json::parse(f));
  ASSERT_EQ(console.size(), 3u) << cw.body;
  EXPECT_EQ(console[0], base::Json::parse(R"({"type": "status", "text": "正在启动 Codex...",
      "code": "turn.starting", "args": {"agent": "Codex"}})"));
  EXPECT_EQ(console[1], base::Json::parse(R"({"type": "status",
      "text": "模型 gpt-x 当前 CLI/账号不可用，已自动切回 Codex 默认模型 重试...",
      "code": "turn.modelFallback", "args": {"model": "gpt-x", "fallback": "Codex 默认模型"}})"));
  EXPECT_EQ(console[2], base::Json::parse(R"({"type": "done"})"));
}

}  // namespace
}  // namespace quorvane::server
