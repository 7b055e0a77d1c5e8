#include "provider/agents/claude.h"

#include <gtest/gtest.h>

#include "provider/agents/agent_fixture_testing.h"
#include "provider/host/host.h"

namespace quorvane::provider {
namespace {

using L = std::vector<std::string>;

TurnRequest request(std::string prompt, std::string resume, std::string model, std::string effort,
                    std::string mode) {
  TurnRequest r;
  r.prompt = std::move(prompt);
  r.remoteSessionId = std::move(resume);
  r.model = std::move(model);
  r.reasoningEffort = std::move(effort);
  r.permissionMode = std::move(mode);
  return r;
}

TEST(Claude, CommandLines) {
  const L head = {"-p", "--output-format", "stream-json", "--verbose",
                  "--include-partial-messages"};
  auto with = [&head](L rest) {
    L out = head;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  struct Case {
    TurnRequest req;
    L want;
  } cases[] = {
      {request("hi", "", "MODEL_DEFAULT", "XHigh", " ReadOnly "),
       with({"--permission-mode", "plan", "--effort", "max", "--", "hi"})},
      {request("--version", "5b1c-aa", "claude-opus-4-1", "med", ""),
       with({"--dangerously-skip-permissions", "--resume", "5b1c-aa", "--model", "claude-opus-4-1",
             "--effort", "medium", "--", "--version"})},
      {request("a\nb", "", "", "bogus", "write"),
       with({"--dangerously-skip-permissions", "--", "a\nb"})},
      {request("", "", "model_lower", "off", ""),
       with({"--dangerously-skip-permissions", "--model", "model_lower", "--effort", "off", "--",
             ""})},
  };
  for (const auto& c : cases) {
    auto args = buildClaudeStreamArgs(c.req);
    ASSERT_TRUE(args) << c.req.prompt << ": " << args.error().Message();
    EXPECT_EQ(*args, c.want) << c.req.prompt;
  }
  // Ids that could be read as options are refused, the session id's check first.
  struct Bad {
    TurnRequest req;
    const char* error;
  } bad[] = {
      {request("hi", "--help", "", "", ""), "invalid remote session id"},
      {request("hi", "", "--x", "", ""), "invalid model id"},
      {request("hi", "-r", "-m", "", ""), "invalid remote session id"},
      {request("hi", "", " claude-opus-4-1", "", ""), "invalid model id"},
  };
  for (const auto& b : bad) {
    auto args = buildClaudeStreamArgs(b.req);
    ASSERT_FALSE(args) << b.req.remoteSessionId << b.req.model;
    EXPECT_EQ(args.error().Message(), b.error);
    EXPECT_EQ(args.error().Kind(), base::ErrorKind::kInvalid);
  }
}

TEST(Claude, RefusesBeforeStartingAnything) {
  testing::Uninstall("claude");
  auto host = testing::NewHost();
  ClaudeProvider claude(host);
  int events = 0;
  auto count = [&events](const StreamEvent&) { ++events; };
  TurnOutcome missing =
      claude.RunTurn(base::Context::Background(), request("hi", "", "", "", ""), count);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->Message(), "未检测到 claude CLI，请在电脑端安装 Claude Code 后重试");

  const std::string ran = testing::TestRoot() + "/claude.ran";
  testing::InstallFake("claude", "echo ran >> " + ran + "\necho 'claude 9.9.9'");
  host->detection().clear();
  ASSERT_TRUE(claude.Info().available);
  const int probes = testing::CountLines(ran);
  for (const TurnRequest& bad :
       {request("hi", "--help", "", "", ""), request("hi", "", "--x", "", ""),
        request("hi", "id; rm -rf /", "", "", "")}) {
    TurnOutcome out = claude.RunTurn(base::Context::Background(), bad, count);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->Kind(), base::ErrorKind::kInvalid);
  }
  EXPECT_EQ(testing::CountLines(ran), probes);
  EXPECT_EQ(events, 0);
  testing::Uninstall("claude");
}

}  // namespace
}  // namespace quorvane::provider
