// Codex end to end: the real Codex program's app-server (installed from npm by the
// agent_peers_install fixture) running offline against a loopback model, and a scriptable
// stand-in built from its recorded transcripts for what the real one will not do on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "codex_fake_config_testing.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/codex/codex.h"
#include "provider/codex/codex_app_server.h"
#include "provider/registry.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace pt = provider::testing;

const std::string kCodexPeers = QV_SOURCE_DIR "/tests/peers/codex";

std::string realCodex() {
  for (const std::string& p :
       {std::string(QV_AGENT_PEERS_DIR "/node_modules/.bin/codex"),
        std::string(QV_SOURCE_DIR "/build/h3/codex/node_modules/.bin/codex")}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

// A turn's outcome and its events; the events are collected from two tasks.
struct Turn {
  TurnOutcome outcome;
  std::vector<StreamEvent> events;

  std::vector<std::string> of(std::string_view type) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.type == type) out.push_back(type == "session" ? e.remoteSessionId : e.text);
    }
    return out;
  }
  std::string deltas() const {
    std::string all;
    for (const auto& d : of("delta")) all += d;
    return all;
  }
};

struct Recorder {
  std::mutex mu;
  std::vector<StreamEvent> events;
  base::Channel<StreamEvent> deltas{64};
  EventCallback emit() {
    return [this](const StreamEvent& e) {
      {
        std::lock_guard lock(mu);
        events.push_back(e);
      }
      if (e.type == "delta") (void)deltas.TryOffer(e);
    };
  }
};

TurnRequest request(std::string prompt, std::string workdir, std::string session = "",
                    std::string mode = "") {
  TurnRequest r;
  r.prompt = std::move(prompt);
  r.workdir = std::move(workdir);
  r.remoteSessionId = std::move(session);
  r.permissionMode = std::move(mode);
  return r;
}

template <class Runner>
Turn run(Runner&& runner, const TurnRequest& req,
         const base::ContextPtr& ctx = base::Context::Background()) {
  Recorder rec;
  Turn t;
  t.outcome = runner(ctx, req, rec.emit());
  std::lock_guard lock(rec.mu);
  t.events = rec.events;
  return t;
}

class CodexEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::Timing();
    codexHome_ = pt::FreshDir("codex-home-" + std::to_string(++n_)) + "/.codex";
    fs::create_directories(codexHome_);
    setenv("CODEX_HOME", codexHome_.c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    work_ = pt::FreshDir("codex-work-" + std::to_string(n_));
    host_ = pt::NewHost();
  }
  void TearDown() override {
    host_->shutdown();
    host_.reset();
    unsetenv("CODEX_HOME");
    base::SetTiming(saved_);
    pt::Uninstall("codex");
  }

  TurnOutcome agentTurn(const base::ContextPtr& ctx, const TurnRequest& req,
                        const EventCallback& emit) {
    CodexProvider codex(host_);
    return codex.RunTurn(ctx, req, emit);
  }
  std::shared_ptr<CodexAppServerClient> client() {
    CodexProvider codex(host_);
    return getCodexAppServerClient(*host_, codex.Info().binaryPath);
  }
  Turn turn(const TurnRequest& req, const base::ContextPtr& ctx = base::Context::Background()) {
    return run([this](auto&&... a) { return agentTurn(a...); }, req, ctx);
  }

  static inline int n_ = 0;
  base::TimingTable saved_;
  std::string codexHome_;
  std::string work_;
  std::shared_ptr<ProviderHost> host_;
};

// ---- the real program, offline ----

class RealCodex : public CodexEnv {
 protected:
  void SetUp() override {
    bin_ = realCodex();
    if (bin_.empty()) GTEST_SKIP() << "the Codex program is not installed (agent_peers_install)";
    CodexEnv::SetUp();
    procutil::Command cmd;
    cmd.program = "node";
    cmd.args = {kCodexPeers + "/fake_model.mjs", "--log", pt::TestRoot() + "/codex-model.log"};
    cmd.stdoutMode = procutil::Output::kPipe;
    auto started = procutil::Process::Start(std::move(cmd));
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    auto port = model_->Stdout()->ReadLine();
    ASSERT_TRUE(port && *port) << "the model endpoint did not start";
    std::ofstream(codexHome_ + "/config.toml") << quorvane::testing::FakeCodexConfig(**port);
    setenv("FAKE_MODEL_API_KEY", "dummy-key", 1);
    fs::create_symlink(bin_, pt::BinDir() + "/codex");
  }
  void TearDown() override {
    if (bin_.empty()) return;
    CodexEnv::TearDown();
    unsetenv("FAKE_MODEL_API_KEY");
    if (model_) {
      (void)model_->KillTree();
      (void)model_->Wait();
    }
  }

  std::string bin_;
  std::unique_ptr<procutil::Process> model_;
};

TEST_F(RealCodex, NewThreadThenWarmReuseThenResumeInAnotherProcess) {
  Turn first = turn(request("hello there", work_));
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.error->Message();
  EXPECT_EQ(first.outcome.result.assistantText, "Echo: hello there");
  const std::string thread = first.outcome.result.remoteSessionId;
  ASSERT_FALSE(thread.empty());
  const auto statuses = first.of("status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "正在创建 Codex 会话...");
  EXPECT_EQ(first.of("session"), std::vector<std::string>{thread});
  EXPECT_EQ(first.deltas(), "Echo: hello there");
  auto c = client();
  auto record = c->loadedThread(thread);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->filePath.empty()) << "the rollout file under CODEX_HOME was not found";
  EXPECT_EQ(codexRuntimeStatus(*host_).first, true);

  Turn warm = turn(request("again", work_, thread));
  ASSERT_TRUE(warm.outcome.ok()) << warm.outcome.error->Message();
  EXPECT_EQ(warm.outcome.result.assistantText, "Echo: again");
  EXPECT_THAT(warm.of("status"), ::testing::Not(Contains("正在连接原 Codex 会话...")));
  EXPECT_EQ(c->processStarts(), 1);

  // A new process knows the thread only from its rollout file.
  shutdownCodexAppServer(*host_);
  EXPECT_EQ(codexRuntimeStatus(*host_).first, false);
  Turn resumed = turn(request("third", work_, thread, "readonly"));
  ASSERT_TRUE(resumed.outcome.ok()) << resumed.outcome.error->Message();
  EXPECT_EQ(resumed.outcome.result.assistantText, "Echo: third");
  EXPECT_EQ(resumed.outcome.result.remoteSessionId, thread);
  EXPECT_THAT(resumed.of("status"), Contains("正在连接原 Codex 会话..."));
  EXPECT_TRUE(resumed.of("session").empty());
  EXPECT_EQ(c->processStarts(), 2);
  EXPECT_TRUE(c->loadedThread(thread)->readOnly);

  // A writable turn on the read-only thread loads it again with its own sandbox.
  Turn writable = turn(request("fourth", work_, thread));
  ASSERT_TRUE(writable.outcome.ok()) << writable.outcome.error->Message();
  EXPECT_THAT(writable.of("status"), Contains("正在连接原 Codex 会话..."));
  EXPECT_FALSE(c->loadedThread(thread)->readOnly);
}

TEST_F(RealCodex, StreamedScenarios) {
  if (auto why = quorvane::testing::CodexSandboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* prompt;
    bool ok;
    std::function<void(const Turn&)> check;
  };
  const Case cases[] = {
      {"[fake:multi]", true,
       [](const Turn& t) {
         EXPECT_THAT(t.outcome.result.assistantText, HasSubstr("\n\n"));
         EXPECT_EQ(t.deltas(), t.outcome.result.assistantText);
       }},
      {"[fake:reasoning]", true, [](const Turn& t) { EXPECT_FALSE(t.of("thought").empty()); }},
      {"[fake:shell]", true,
       [](const Turn& t) {
         bool shell = false;
         for (const auto& e : t.events) {
           shell = shell || (e.type == "tool" && e.toolName == "shell" &&
                             e.text.find("fake-shell-ok") != std::string::npos);
         }
         EXPECT_TRUE(shell);
         EXPECT_THAT(t.outcome.result.assistantText, HasSubstr("fake-shell-ok"));
       }},
      {"[fake:fail]", false, [](const Turn& t) { EXPECT_FALSE(t.outcome.error->Message().empty()); }},
      // Codex retries a failed request itself: the turn succeeds.
      {"[fake:retry]", true,
       [](const Turn& t) { EXPECT_FALSE(t.outcome.result.assistantText.empty()); }},
      {"[fake:stream_retry]", true,
       [](const Turn& t) { EXPECT_FALSE(t.outcome.result.assistantText.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    Turn t = turn(request(c.prompt, work_, "", "readonly"));
    EXPECT_EQ(t.outcome.ok(), c.ok) << (t.outcome.error ? t.outcome.error->Message() : "");
    c.check(t);
  }
}

TEST_F(RealCodex, CancelInterruptsAHeldTurnAndTheThreadGoesOn) {
  Turn first = turn(request("hi", work_));
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.error->Message();
  const std::string thread = first.outcome.result.remoteSessionId;

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Recorder rec;
  TurnOutcome held;
  std::thread runner([&] { held = agentTurn(ctx, request("[fake:hold]", work_, thread), rec.emit()); });
  StreamEvent delta;
  EXPECT_EQ(rec.deltas.Receive(delta, 60s), base::RecvStatus::kOk);
  cancel();
  runner.join();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error->Message(), "context canceled");
  EXPECT_FALSE(held.result.assistantText.empty());

  Turn after = turn(request("after", work_, thread));
  ASSERT_TRUE(after.outcome.ok()) << after.outcome.error->Message();
  EXPECT_EQ(after.outcome.result.assistantText, "Echo: after");
}

TEST_F(RealCodex, RolloutWrittenOnThePcReloadsTheThread) {
  base::TimingTable t = base::Timing();
  t.codexStaleReuse = 0ms;
  base::SetTiming(t);
  Turn first = turn(request("one", work_));
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.error->Message();
  const std::string thread = first.outcome.result.remoteSessionId;
  const auto record = client()->loadedThread(thread);
  ASSERT_TRUE(record && !record->filePath.empty());

  Turn quiet = turn(request("two", work_, thread));
  ASSERT_TRUE(quiet.outcome.ok());
  EXPECT_THAT(quiet.of("status"), ::testing::Not(Contains("检测到电脑端新对话，正在热重载 Codex 上下文...")));

  std::ofstream(client()->loadedThread(thread)->filePath, std::ios::app) << "\n";
  Turn reloaded = turn(request("three", work_, thread));
  ASSERT_TRUE(reloaded.outcome.ok()) << reloaded.outcome.error->Message();
  EXPECT_EQ(reloaded.outcome.result.assistantText, "Echo: three");
  const auto st = reloaded.of("status");
  EXPECT_THAT(st, Contains("检测到电脑端新对话，正在热重载 Codex 上下文..."));
  EXPECT_THAT(st, Contains("正在连接原 Codex 会话..."));
}

TEST_F(RealCodex, ExecFallbackNewAndResumed) {
  Turn fresh = run(
      [this](const base::ContextPtr& ctx, const TurnRequest& r, const EventCallback& e) {
        return runExecFallback(ctx, bin_, r, e);
      },
      request("-n exec words", work_, "", "readonly"));
  ASSERT_TRUE(fresh.outcome.ok()) << fresh.outcome.error->Message();
  EXPECT_EQ(fresh.outcome.result.assistantText, "Echo: -n exec words");
  const std::string thread = fresh.outcome.result.remoteSessionId;
  ASSERT_FALSE(thread.empty());

  Turn resumed = run(
      [this](const base::ContextPtr& ctx, const TurnRequest& r, const EventCallback& e) {
        return runExecFallback(ctx, bin_, r, e);
      },
      request("second", work_, thread, "readonly"));
  ASSERT_TRUE(resumed.outcome.ok()) << resumed.outcome.error->Message();
  EXPECT_EQ(resumed.outcome.result.assistantText, "Echo: second");
  EXPECT_EQ(resumed.outcome.result.remoteSessionId, thread);
}

// ---- the stand-in ----

class FakeCodex : public CodexEnv {
 protected:
  void SetUp() override {
    CodexEnv::SetUp();
    log_ = pt::TestRoot() + "/fake-codex-" + std::to_string(n_) + ".log";
    cfg_ = pt::TestRoot() + "/fake-codex-" + std::to_string(n_) + ".json";
    fs::remove(log_);
    configure(json::object());
    setenv("FAKE_CODEX_LOG", log_.c_str(), 1);
    setenv("FAKE_CODEX_CONFIG", cfg_.c_str(), 1);
    pt::InstallFake("codex", "exec node '" + kCodexPeers + "/fake_app_server.mjs' \"$@\"");
  }
  void TearDown() override {
    CodexEnv::TearDown();
    unsetenv("FAKE_CODEX_LOG");
    unsetenv("FAKE_CODEX_CONFIG");
  }
  void configure(const json& cfg) { std::ofstream(cfg_) << cfg.dump(); }

  // What the fake logged of one kind ("recv", "queue", "exec", "argv").
  std::vector<json> logged(const std::string& kind) const {
    std::vector<json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("t", "") == kind) out.push_back(j);
    }
    return out;
  }
  // The JSON lines the bridge wrote whose method is `method` (or replies when empty).
  std::vector<json> sent(const std::string& method) const {
    std::vector<json> out;
    for (const auto& r : logged("recv")) {
      json m = json::parse(r.value("line", ""), nullptr, false);
      if (!m.is_object()) continue;
      if (method.empty() ? !m.contains("method") && !m.contains("params") && m.contains("id")
                         : m.value("method", "") == method) {
        out.push_back(m);
      }
    }
    return out;
  }

  std::string newThread(const std::string& mode = "") {
    Turn t = turn(request("hi", work_, "", mode));
    EXPECT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
    return t.outcome.result.remoteSessionId;
  }

  std::string log_;
  std::string cfg_;
};

TEST_F(FakeCodex, ServerRequestsAreAnsweredWithTheirOwnIds) {
  struct Case {
    json id;
    const char* prompt;
    const char* mode;
    std::string answer;
  };
  const Case cases[] = {
      {"srv-req-9", "[fake:approval]", "", "Server request answered: accept"},
      {0, "[fake:file_approval]", "", "Server request answered: accept"},
      {"srv-ro", "[fake:approval]", "readonly", "Server request answered: decline"},
      {7, "[fake:unknown_request]", "", "Server request answered: error -32601"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + std::string(" ") + c.mode);
    configure({{"serverRequestId", c.id}});
    shutdownCodexAppServer(*host_);  // the fake reads its switches at start
    Turn t = turn(request(c.prompt, work_, "", c.mode));
    ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
    EXPECT_EQ(t.outcome.result.assistantText, c.answer);
    bool replied = false;
    for (const auto& r : sent("")) replied = replied || r["id"] == c.id;
    EXPECT_TRUE(replied) << "no reply carried the id " << c.id.dump();
  }
}

TEST_F(FakeCodex, RequestIdsAndHandshake) {
  newThread();
  const auto init = sent("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"]["clientInfo"]["name"], "quorvane");
  EXPECT_EQ(sent("initialized").size(), 1u);
  const auto start = sent("thread/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["id"].get<int64_t>(), init[0]["id"].get<int64_t>() + 1);
  EXPECT_EQ(start[0]["params"]["sandbox"], "workspace-write");
  EXPECT_EQ(start[0]["params"]["approvalPolicy"], "never");
  // Ids go on after a restart.
  shutdownCodexAppServer(*host_);
  newThread();
  const auto init2 = sent("initialize");
  ASSERT_EQ(init2.size(), 2u);
  EXPECT_GT(init2[1]["id"].get<int64_t>(), start[0]["id"].get<int64_t>());
}

TEST_F(FakeCodex, DeathInInitializeCarriesItsStderrAndFallsBackToExec) {
  configure({{"initialize", {{"stderr", "fatal: config broken"}, {"exit", 1}}}});
  auto started = client()->ensureStarted(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "codex app-server initialize failed: codex app-server connection closed (fatal: "
            "config broken)");
  EXPECT_FALSE(codexRuntimeStatus(*host_).first);

  Turn t = turn(request("via exec", work_));
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  EXPECT_EQ(t.outcome.result.assistantText, "Echo: via exec");
  EXPECT_THAT(t.of("status"), Contains("正在启动 Codex..."));
  ASSERT_EQ(logged("exec").size(), 1u);
}

TEST_F(FakeCodex, NoAppServerRunsExecWithDeviceTextAfterTheSeparator) {
  configure({{"noAppServer", true}});
  TurnRequest req = request("say --version", work_, "", "readonly");
  req.model = "gpt-6-sol";
  Turn t = turn(req);
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  EXPECT_EQ(t.outcome.result.assistantText, "Echo: say --version");
  EXPECT_FALSE(t.outcome.result.remoteSessionId.empty());
  const auto execs = logged("exec");
  ASSERT_EQ(execs.size(), 1u);
  const json args = execs[0]["args"];
  EXPECT_EQ(args.back(), "say --version");
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_THAT(args.get<std::vector<std::string>>(), Contains("--model=gpt-6-sol"));
}

TEST_F(FakeCodex, LateReplyAfterTheCallerGaveUpHarmsNothing) {
  configure({{"delays", {{"thread/start", 800}}}});
  auto c = client();
  ASSERT_TRUE(c->ensureStarted(base::Context::Background()));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto late = c->call(ctx, "thread/start", codexThreadStartParams(work_, "", false));
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  // The next call gets its own reply, not the late one.
  auto next = c->call(base::Context::Background(), "thread/start",
                      codexThreadStartParams(work_, "", true));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(extractThreadID(*next).empty());
  EXPECT_EQ(c->processStarts(), 1);
}

TEST_F(FakeCodex, NotFoundOnTurnStartResumesOnceAndRetries) {
  const std::string thread = newThread();
  configure({{"turnStartNotFound", 1}});
  shutdownCodexAppServer(*host_);
  Turn t = turn(request("again", work_, thread));
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  EXPECT_EQ(t.outcome.result.assistantText, "Echo: again");
  EXPECT_EQ(sent("turn/start").size(), 3u);  // the first thread's, the refused one, the retry
  EXPECT_EQ(sent("thread/resume").size(), 2u);
}

TEST_F(FakeCodex, WriteLockGoesThroughTheQueueOrReportsTheLock) {
  const std::string thread = newThread();
  configure({{"writerLock", true}});
  shutdownCodexAppServer(*host_);
  Turn queued = turn(request("-rf please", work_, thread));
  ASSERT_TRUE(queued.outcome.ok()) << queued.outcome.error->Message();
  EXPECT_THAT(queued.outcome.result.assistantText, HasSubstr("codex queue"));
  const auto q = logged("queue");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["args"], json({"--thread=" + thread, "--message=-rf please"}));

  configure({{"writerLock", true}, {"queue", {{"exitCode", 1}, {"output", "nope"}}}});
  shutdownCodexAppServer(*host_);
  Turn refused = turn(request("hi", work_, thread));
  ASSERT_FALSE(refused.outcome.ok());
  EXPECT_THAT(refused.outcome.error->Message(), HasSubstr(std::string(kCodexWriteLockMark)));
}

TEST_F(FakeCodex, ModelNotFoundRetriesWithTheDefaultModel) {
  configure({{"modelNotFound", {"gone-model"}}});
  TurnRequest req = request("hello", work_);
  req.model = "gone-model";
  Turn t = turn(req);
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  EXPECT_EQ(t.outcome.result.assistantText, "Echo: hello");
  EXPECT_THAT(t.of("status"),
              Contains("模型 gone-model 当前 CLI/账号不可用，已自动切回 Codex 默认模型 重试..."));
}

TEST_F(FakeCodex, DeathDuringATurnEndsItAndTheNextTurnStartsAgain) {
  configure({{"dieDuringTurn", true}});
  Turn t = turn(request("[fake:hold]", work_));
  ASSERT_FALSE(t.outcome.ok());
  EXPECT_EQ(t.outcome.error->Message(), "codex app-server 进程意外退出，请重试");
  EXPECT_EQ(t.outcome.result.assistantText, "Working on it");
  configure(json::object());
  Turn next = turn(request("back", work_));
  ASSERT_TRUE(next.outcome.ok()) << next.outcome.error->Message();
  EXPECT_EQ(client()->processStarts(), 2);
}

TEST_F(FakeCodex, IdleThreadsAreLetGoOnTheHostsClock) {
  auto clock = std::make_shared<base::TestClock>();
  host_ = pt::NewHost(clock);
  const std::string idle = newThread();
  clock->Advance(4min);
  const std::string fresh = newThread();
  clock->Advance(2min);
  client()->reapIdleThreads(5min);
  EXPECT_FALSE(client()->loadedThread(idle));
  EXPECT_TRUE(client()->loadedThread(fresh));
  const auto unsub = sent("thread/unsubscribe");
  ASSERT_EQ(unsub.size(), 1u);
  EXPECT_EQ(unsub[0]["params"]["threadId"], idle);
  // The next turn on it resumes it.
  Turn again = turn(request("back", work_, idle));
  ASSERT_TRUE(again.outcome.ok()) << again.outcome.error->Message();
  EXPECT_THAT(again.of("status"), Contains("正在连接原 Codex 会话..."));
}

TEST_F(FakeCodex, RegistryStartsListsAndStopsTheAppServer) {
  auto reg = NewRegistry({std::make_shared<CodexProvider>()}, nullptr, pt::LookPath());
  auto started = reg->StartProvider(base::Context::Background(), "codex");
  ASSERT_TRUE(started.ok()) << started.error->Message();
  EXPECT_TRUE(started.info.running);
  EXPECT_GT(started.info.pid, 0);
  EXPECT_TRUE(reg->StopProvider("codex"));
  for (const auto& row : reg->ListInfo()) {
    if (row.id == "codex") {
      EXPECT_FALSE(row.running);
    }
  }
  EXPECT_FALSE(reg->StopProvider("codex"));
}

}  // namespace
}  // namespace quorvane::provider
