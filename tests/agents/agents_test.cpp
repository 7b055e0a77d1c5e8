// The print-mode agents end to end: fake claude and codebuddy programs that replay recorded
// stream-json transcripts and record how they were started, and the real Claude Code program
// (installed from npm by the agent_peers_install fixture) running real turns against a model
// endpoint on loopback.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "procutil/process.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/builtin.h"
#include "provider/agents/claude.h"
#include "provider/detect/detect.h"
#include "provider/registry.h"
#include "provider/printmode/stream_json.h"
#include "provider/agents/workbuddy.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pt = provider::testing;

const std::string kPeers = QV_SOURCE_DIR "/tests/peers/agents";
const std::string kTranscripts = kPeers + "/transcripts/";
const std::string kRealClaude = QV_AGENT_PEERS_DIR "/node_modules/.bin/claude";

// The version of the installed program, as its package names it.
std::string installedClaudeVersion() {
  std::ifstream f(QV_AGENT_PEERS_DIR "/node_modules/@anthropic-ai/claude-code/package.json");
  return json::parse(f, nullptr, false).value("version", "");
}

// ---- helpers ----

struct Turn {
  TurnOutcome outcome;
  std::vector<StreamEvent> events;

  // The events without the agent's repeated "session" lines, as "type:text" ("tool:text|name").
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.type == "session") continue;
      out.push_back(e.type + ":" + e.text + (e.type == "tool" ? "|" + e.toolName : ""));
    }
    return out;
  }
};

Turn runTurn(AgentProvider& agent, const TurnRequest& req,
             const base::ContextPtr& ctx = base::Context::Background()) {
  Turn t;
  t.outcome = agent.RunTurn(ctx, req, [&t](const StreamEvent& e) { t.events.push_back(e); });
  return t;
}

TurnRequest prompt(std::string text, std::string workdir = "") {
  TurnRequest r;
  r.prompt = std::move(text);
  r.workdir = std::move(workdir);
  return r;
}

// Installs BinDir()/<name> as the fake agent with the given configuration; gives the file
// where it records its runs.
std::string installFakeAgent(const std::string& name, json config) {
  const std::string record = pt::TestRoot() + "/" + name + ".record";
  std::filesystem::remove(record);
  config["record"] = record;
  const std::string cfg = pt::TestRoot() + "/" + name + ".json";
  std::ofstream(cfg, std::ios::trunc) << config.dump();
  pt::InstallFake(name,
                  "FAKE_AGENT_CONFIG=" + cfg + " exec node " + kPeers + "/fake_agent.mjs \"$@\"");
  return record;
}

std::vector<json> records(const std::string& path) {
  std::vector<json> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
  return out;
}

bool alive(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const std::string stat = pt::Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

// Processes (not yet reaped zombies aside) whose working folder is `dir`.
std::vector<int> processesIn(const std::string& dir) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/cwd", ec);
    if (!ec && cwd == dir && alive(pid)) out.push_back(pid);
  }
  closedir(d);
  return out;
}

int waitForPidFile(const std::string& path, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = pt::Slurp(path);
    if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// ---- fake agents replaying recorded transcripts ----

TEST(FakeAgents, ClaudeTranscripts) {
  struct Case {
    const char* transcript;
    int exitCode;
    std::vector<std::string> shown;  // events after the start status
    std::string answer, session, error;
  } cases[] = {
      // Recorded from the real program: partial deltas, then the whole message.
      {"claude_partial_then_full.jsonl",
       0,
       {"delta:Hel", "delta:lo"},
       "Hello",
       "40f3e020-78f2-4087-8292-cf89e0c31bdd",
       ""},
      // Recorded: thinking, a tool use, the tool's result, the answer.
      {"claude_thinking_tool.jsonl",
       0,
       {"thought:Let me look.", "tool:调用工具 Bash|Bash", "delta:Done: ", "delta:marker written"},
       "Done: marker written",
       "5b3d6a21-c509-467c-a968-eb984464f19b",
       ""},
      // Recorded: no credentials. The program exits with status 1 and writes nothing to stderr.
      {"claude_auth_failure.jsonl",
       1,
       {"delta:Not logged in · Please run /login"},
       "Not logged in · Please run /login",
       "92672be8-d59c-4de5-9c57-7865a46f55a2",
       "exit status 1"},
      {"claude_auth_failure.jsonl",
       0,
       {"delta:Not logged in · Please run /login"},
       "Not logged in · Please run /login",
       "92672be8-d59c-4de5-9c57-7865a46f55a2",
       "Not logged in · Please run /login"},
      {"two_messages.jsonl",
       0,
       {"delta:A", "tool:调用工具 Read|Read", "delta:\n\n", "delta:B"},
       "A\n\nB",
       "9a7f6a0e-1111-4c1e-9d1a-000000000002",
       ""},
      {"result_only.jsonl",
       0,
       {"delta:Only the result"},
       "Only the result",
       "9a7f6a0e-1111-4c1e-9d1a-000000000003",
       ""},
      {"error_with_errors.jsonl",
       0,
       {"delta:partial answer"},
       "partial answer",
       "9a7f6a0e-1111-4c1e-9d1a-000000000004",
       "quota exceeded"},
      {"non_json_lines.jsonl",
       0,
       {"delta:fine"},
       "fine",
       "9a7f6a0e-1111-4c1e-9d1a-000000000006",
       ""},
  };
  ClaudeProvider claude(pt::NewHost());
  const std::string work = pt::FreshDir("claude-work");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transcript) + " exit " + std::to_string(c.exitCode));
    installFakeAgent("claude",
                     {{"transcript", kTranscripts + c.transcript}, {"exitCode", c.exitCode}});
    Turn t = runTurn(claude, prompt("hi", work));
    ASSERT_FALSE(t.events.empty());
    EXPECT_EQ(t.events[0].type + ":" + t.events[0].text, "status:正在启动 Claude Code...");
    std::vector<std::string> shown = t.shown();
    shown.erase(shown.begin());
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(t.outcome.result.assistantText, c.answer);
    EXPECT_EQ(t.outcome.result.remoteSessionId, c.session);
    if (c.error.empty()) {
      EXPECT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
    } else {
      ASSERT_FALSE(t.outcome.ok());
      EXPECT_EQ(t.outcome.error->Message(), c.error);
    }
  }
}

TEST(FakeAgents, ClaudeStartedWithOptionsFirstAndThePromptAfterDoubleDash) {
  ClaudeProvider claude(pt::NewHost());
  const std::string work = pt::FreshDir("claude-argv");
  const std::string record = installFakeAgent(
      "claude", {{"transcript", kTranscripts + "result_only.jsonl"}, {"stderr", "noise\n"}});
  setenv("QV_FROM_BRIDGE", "inherited", 1);
  setenv(procutil::kRelaySecretEnv, "relay-secret-value", 1);
  TurnRequest req = prompt("--dangerously-do-something\nsecond line", work);
  req.remoteSessionId = "0a1c5c4d-8d3e-4a44";
  req.model = "claude-opus-4-1";
  req.reasoningEffort = "xhigh";
  req.permissionMode = "readonly";
  Turn t = runTurn(claude, req);
  unsetenv(procutil::kRelaySecretEnv);
  unsetenv("QV_FROM_BRIDGE");
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  // The session starts as the resumed one and follows what the agent reports.
  EXPECT_EQ(t.outcome.result.remoteSessionId, "9a7f6a0e-1111-4c1e-9d1a-000000000003");

  auto runs = records(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(
      runs[0]["argv"].get<std::vector<std::string>>(),
      (std::vector<std::string>{
          "-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
          "--permission-mode", "plan", "--resume", "0a1c5c4d-8d3e-4a44", "--model",
          "claude-opus-4-1", "--effort", "max", "--", "--dangerously-do-something\nsecond line"}));
  EXPECT_EQ(runs[0]["cwd"], work);
  EXPECT_EQ(runs[0]["env"]["QV_FROM_BRIDGE"], "inherited");
  EXPECT_FALSE(runs[0]["env"].contains(procutil::kRelaySecretEnv));
  EXPECT_FALSE(runs[0]["env"].contains("CODEBUDDY_CONFIG_DIR"));
}

TEST(FakeAgents, OverlongLineFailsTheTurnWithWhatCameBefore) {
  ClaudeProvider claude(pt::NewHost());
  installFakeAgent("claude",
                   {{"transcript", kTranscripts + "result_only.jsonl"}, {"bigLine", 5 << 20}});
  Turn t = runTurn(claude, prompt("hi"));
  ASSERT_FALSE(t.outcome.ok());
  EXPECT_THAT(t.outcome.error->Message(), HasSubstr("token too long"));
  EXPECT_EQ(t.outcome.result.assistantText, "Only the result");
  EXPECT_EQ(t.outcome.result.remoteSessionId, "9a7f6a0e-1111-4c1e-9d1a-000000000003");
}

TEST(FakeAgents, WorkBuddyTurns) {
  WorkBuddyProvider wb(pt::NewHost());
  const std::string home = pt::HomeDir() + "/.workbuddy";
  std::filesystem::create_directories(home);
  const std::string work = pt::FreshDir("wb-work");

  std::string record =
      installFakeAgent("codebuddy", {{"transcript", kTranscripts + "two_messages.jsonl"}});
  TurnRequest req = prompt("hello", work);
  req.model = "fast-model";
  req.reasoningEffort = "high";
  Turn t = runTurn(wb, req);
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  EXPECT_EQ(t.outcome.result.assistantText, "A\n\nB");
  // One "session" event per distinct id.
  int sessions = 0;
  for (const auto& e : t.events) sessions += e.type == "session";
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(t.shown().front(), "status:正在启动 WorkBuddy...");
  auto runs = records(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{
                "-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                "--dangerously-skip-permissions", "--model", "fast-model", "--", "hello"}));
  EXPECT_EQ(runs[0]["env"]["CODEBUDDY_CONFIG_DIR"], home);
  EXPECT_EQ(runs[0]["env"]["WORKBUDDY_CONFIG_DIR"], home);

  // A log-in refusal: the login hint, and the refusal is not shown as answer.
  installFakeAgent("codebuddy", {{"transcript", kTranscripts + "workbuddy_login.jsonl"}});
  Turn login = runTurn(wb, prompt("hello"));
  ASSERT_FALSE(login.outcome.ok());
  EXPECT_EQ(login.outcome.error->Message(), formatWorkBuddyError("authentication required"));
  EXPECT_EQ(login.outcome.result.assistantText, "");
  EXPECT_EQ(login.outcome.result.remoteSessionId, "wb-5");
  EXPECT_THAT(login.shown(), ElementsAre("status:正在启动 WorkBuddy..."));

  // An absent event handler is allowed.
  installFakeAgent("codebuddy", {{"transcript", kTranscripts + "error_with_errors.jsonl"}});
  TurnOutcome quiet = wb.RunTurn(base::Context::Background(), prompt("hello"), nullptr);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error->Message(), "quota exceeded");
  EXPECT_EQ(quiet.result.assistantText, "partial answer");

  std::filesystem::remove_all(home);
  pt::Uninstall("codebuddy");
}

TEST(FakeAgents, CancelEndsTheAgentsWholeTree) {
  WorkBuddyProvider wb(pt::NewHost());
  const std::string pidFile = pt::TestRoot() + "/wb-grandchild.pid";
  std::filesystem::remove(pidFile);
  installFakeAgent("codebuddy", {{"transcript", kTranscripts + "result_only.jsonl"},
                                 {"hang", true},
                                 {"hangPidFile", pidFile}});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int grandchild = 0;
  std::thread canceller([&, cancel = cancel] {
    grandchild = waitForPidFile(pidFile);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Turn t = runTurn(wb, prompt("work forever"), ctx);
  canceller.join();
  ASSERT_FALSE(t.outcome.ok());
  EXPECT_EQ(t.outcome.error->Message(), "context canceled");
  EXPECT_EQ(t.outcome.result.assistantText, "Only the result");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(grandchild));
  pt::Uninstall("codebuddy");
}

// ---- the real Claude Code program ----

class RealClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kRealClaude.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "Claude Code is not installed at " << kRealClaude
                   << " (the agent_peers_install fixture runs npm ci)";
    }
    // The agent program on the search path, as an npm global install puts it there.
    pt::Uninstall("claude");
    std::filesystem::create_symlink(kRealClaude, pt::BinDir() + "/claude");
    // Offline against the loopback model: no other traffic; root may skip permissions only
    // in a sandbox, which this test folder is.
    setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    setenv("DISABLE_AUTOUPDATER", "1", 1);
    setenv("IS_SANDBOX", "1", 1);
    setenv("ANTHROPIC_API_KEY", "sk-test-not-a-real-key", 1);
  }
  void TearDown() override {
    for (const char* v : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "IS_SANDBOX",
                          "DISABLE_AUTOUPDATER", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"}) {
      unsetenv(v);
    }
    if (model_) {
      (void)model_->KillTree();
      (void)model_->Wait();
    }
    pt::Uninstall("claude");
  }

  // Starts the loopback model; the agent is pointed at it.
  void startModel(const std::string& toolCommand = "true") {
    log_ = pt::TestRoot() + "/model-" + std::to_string(++models_) + ".log";
    std::filesystem::remove(log_);
    procutil::Command cmd;
    cmd.program = "node";
    cmd.args = {kPeers + "/fake_model.mjs", log_, toolCommand};
    cmd.stdoutMode = procutil::Output::kPipe;
    auto started = procutil::Process::Start(std::move(cmd));
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    auto port = model_->Stdout()->ReadLine();
    ASSERT_TRUE(port && *port) << "the model endpoint did not start";
    setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + **port).c_str(), 1);
  }

  // The user texts of every streamed request the model received.
  std::vector<std::string> promptsSeen() const {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) {
      const json req = json::parse(line);
      if (!req["body"].value("stream", false)) continue;
      out.push_back(req["body"]["messages"].dump());
    }
    return out;
  }

  std::unique_ptr<procutil::Process> model_;
  std::string log_;
  int models_ = 0;
};

TEST_F(RealClaude, DetectedWithItsVersionAndTheOthersUnavailable) {
  auto reg = NewRegistry(BuiltinProviders(), nullptr, pt::LookPath());
  auto rows = reg->ListInfo();
  ASSERT_FALSE(rows.empty());
  const ProviderInfo& first = rows.front();
  EXPECT_EQ(first.id, "claude");
  EXPECT_TRUE(first.available);
  EXPECT_EQ(first.binaryPath, pt::BinDir() + "/claude");
  const std::string version = installedClaudeVersion();
  ASSERT_FALSE(version.empty()) << "the agent peers' Claude Code package names no version";
  EXPECT_EQ(first.version, version + " (Claude Code)");
  EXPECT_EQ(first.cleanVersion, version);
  EXPECT_EQ(first.protocol, "cli");
  EXPECT_TRUE(first.hasCli);
  EXPECT_FALSE(first.hasDesktop);
  EXPECT_EQ(first.installHint, "npm install -g @anthropic-ai/claude-code@latest");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(rows[i].available) << rows[i].id;
  EXPECT_EQ(rows.size(), 6u);

  // "claude" runs per turn: there is nothing to start.
  auto started = reg->StartProvider(base::Context::Background(), "claude");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error->Message(), "provider claude runs on demand per turn and has no daemon");
}

TEST_F(RealClaude, RunsARealTurnWithThoughtToolAndAnswerThenResumesIt) {
  startModel("echo tool-ran > marker.txt");
  const std::string work = pt::FreshDir("real-turn");
  ClaudeProvider claude(pt::NewHost());
  // A prompt that looks like an option still reaches the model as the prompt.
  Turn t = runTurn(claude, prompt("--version please write the marker", work));
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  EXPECT_EQ(t.outcome.result.assistantText, "Done: marker written");
  EXPECT_EQ(pt::Slurp(work + "/marker.txt"), "tool-ran\n");
  const std::string session = t.outcome.result.remoteSessionId;
  EXPECT_EQ(session.size(), 36u) << session;
  std::vector<std::string> want = {"status:正在启动 Claude Code...",
                                   "thought:Let me write the marker.", "tool:调用工具 Bash|Bash",
                                   "delta:Done: ", "delta:marker written"};
  EXPECT_EQ(t.shown(), want);
  ASSERT_FALSE(promptsSeen().empty());
  EXPECT_THAT(promptsSeen().front(), HasSubstr("--version please write the marker"));

  // The next turn resumes the session: the model sees the earlier exchange.
  TurnRequest next = prompt("and again", work);
  next.remoteSessionId = session;
  Turn again = runTurn(claude, next);
  ASSERT_TRUE(again.outcome.ok()) << again.outcome.error->Message();
  EXPECT_EQ(again.outcome.result.remoteSessionId.empty(), false);
  const std::string last = promptsSeen().back();
  EXPECT_THAT(last, HasSubstr("--version please write the marker"));
  EXPECT_THAT(last, HasSubstr("and again"));
}

TEST_F(RealClaude, CancelEndsTheProgramAndEverythingItStarted) {
  const std::string work = pt::FreshDir("real-cancel");
  startModel();
  ClaudeProvider claude(pt::NewHost());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int sleeper = 0;
  std::thread canceller([&, cancel = cancel] {
    sleeper = waitForPidFile(work + "/sleep.pid");
    std::this_thread::sleep_for(300ms);  // the agent is now waiting for the model
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Turn t = runTurn(claude, prompt("[hang] start the sleeper", work), ctx);
  canceller.join();
  ASSERT_FALSE(t.outcome.ok());
  EXPECT_EQ(t.outcome.error->Kind(), base::ErrorKind::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_GT(sleeper, 0) << "the agent never ran the tool";
  // The tree is ended before the turn returns; the bound only gives a slow machine time to let
  // the kernel finish the kills.
  std::vector<int> left;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    left = processesIn(work);
    if (left.empty() && !alive(sleeper)) break;
    std::this_thread::sleep_for(20ms);
  }
  // What is left, to tell a tree that lost its parent links from one that was never signalled.
  auto described = [](int pid) {
    const std::string status = pt::Slurp("/proc/" + std::to_string(pid) + "/status");
    const std::string environ = pt::Slurp("/proc/" + std::to_string(pid) + "/environ");
    std::string out = std::to_string(pid);
    for (const char* key : {"Name:", "State:", "PPid:"}) {
      const size_t at = status.find(key);
      if (at != std::string::npos) out += " " + status.substr(at, status.find('\n', at) - at);
    }
    out += environ.find(procutil::kProcessTreeMarkEnv) == std::string::npos ? " (no tree mark)" : " (marked)";
    return out;
  };
  std::string leftOver;
  for (int pid : left) leftOver += "\n  " + described(pid);
  EXPECT_TRUE(left.empty()) << left.size() << " processes still run in the turn's folder:" << leftOver;
  EXPECT_FALSE(alive(sleeper)) << described(sleeper);
}

TEST_F(RealClaude, WithoutCredentialsTheTurnFailsWithTheProgramsAnswer) {
  unsetenv("ANTHROPIC_API_KEY");
  ClaudeProvider claude(pt::NewHost());
  Turn t = runTurn(claude, prompt("hi", pt::FreshDir("real-auth")));
  ASSERT_FALSE(t.outcome.ok());
  EXPECT_EQ(t.outcome.error->Message(), "exit status 1");
  EXPECT_EQ(t.outcome.result.assistantText, "Not logged in · Please run /login");
}

}  // namespace
}  // namespace quorvane::provider
