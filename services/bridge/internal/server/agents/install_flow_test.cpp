// The console's install flow in process: admission, one flow per id, the roads' texts, the npm
// command and its environment, the output stream, and the end of a flow whose request closed.
// npm is a script in the test's managed runtime, which comes first on the search path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/sources.h"
#include "base/strings.h"
#include "provider/install/install_roads.h"
#include "server/agents/install_flow.h"
#include "server/agents/agent_routes_testing.h"
#include "testing/process.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using agenttest::Events;
using agenttest::Texts;
using provider::npmPrefixEnv;
using provider::resolveNpmInstallArgs;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class InstallFlowTest : public agenttest::AgentRoutesFixture {
 protected:
  void SetUp() override {
    AgentRoutesFixture::SetUp();
    savedSources_ = base::Sources();
    base::SourcesTable s = savedSources_;
    s.npmRegistryMirror = "http://127.0.0.1:9/mirror";
    s.nodeDist = "http://127.0.0.1:9";  // nothing listens: the Node.js road fails at once
    s.nodeMirror = "http://127.0.0.1:9";
    base::SetSources(s);
    npm_ = runtime_ + "/node/bin/npm";
    gate_ = runtime_ + "/gate";
  }
  void TearDown() override {
    base::SetSources(savedSources_);
    ::unsetenv("QV_FAKE_NPM_EXIT");
    AgentRoutesFixture::TearDown();
  }

  // A request running on a thread of its own; its context ends when the test closes it.
  struct Call {
    httpx::Request req;
    base::CancelFunc close;
    sessiontest::Recorder w;
    std::thread th;
    std::vector<base::Json> events() const { return Events(w.Body()); }
    void Join() {
      if (th.joinable()) th.join();
    }
    ~Call() {
      close();
      Join();
    }
  };
  std::unique_ptr<Call> Start(const std::string& body) {
    auto c = std::make_unique<Call>();
    c->req = Local("POST", "/local/providers/install", body);
    std::tie(c->req.ctx, c->close) = base::Context::WithCancel(base::Context::Background());
    Call* raw = c.get();
    auto srv = srv_;
    c->th = std::thread([srv, raw] { srv->ServeHTTP(raw->w, raw->req); });
    return c;
  }
  std::vector<base::Json> Run(const std::string& body) {
    auto c = Start(body);
    c->Join();
    return c->events();
  }
  // Exactly one final event, and it is the last.
  static const base::Json& Final(const std::vector<base::Json>& events) {
    static const base::Json none = base::Json::object();
    int finals = 0;
    for (const auto& e : events) {
      const std::string t = e.value("type", "");
      finals += t == "error" || t == "done";
    }
    EXPECT_EQ(finals, 1);
    return events.empty() ? none : events.back();
  }

  base::SourcesTable savedSources_;
  std::string npm_, gate_;
};

TEST_F(InstallFlowTest, AdmissionRefusesBadRequestsBeforeTheStream) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{not json", "invalid json"},
      {"", "invalid json"},
      {"[1]", "invalid json"},
      {R"({"id":"codex","useCnMirror":"yes"})", "invalid json"},
      {R"({"id":"my-agent"})", "该智能体不支持 CLI 一键安装，请前往官网下载"},
      {R"({"id":"my-agent","action":"whatever"})", "该智能体不支持 CLI 一键安装，请前往官网下载"},
      {R"({"id":"my-agent","action":" Install_Desktop "})",
       "该智能体暂不支持一键安装桌面版，请前往官网下载"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = Serve("POST", "/local/providers/install", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(a.error(), c.error);
  }
}

TEST_F(InstallFlowTest, OneFlowPerIdWhileAnotherIdRuns) {
  ::setenv("npm_config_Prefix", "/elsewhere", 1);  // dropped in any letter case
  WriteScript(npm_, "#!/bin/sh\necho \"args: $*\"\nenv | grep -i '^npm_config_prefix=' | sort\n"
                    "while [ ! -e '" + gate_ + "' ]; do sleep 0.02; done\necho finished\n");
  auto codex = Start(R"({"id":" CODEX "})");
  ASSERT_TRUE(codex->w.WaitFor("args: install"));
  auto busy = Serve("POST", "/local/providers/install", R"({"id":"codex","action":"upgrade"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "该组件正在安装或升级中，请稍候");
  auto claude = Start(R"({"id":"claude","useCnMirror":false})");
  ASSERT_TRUE(claude->w.WaitFor("args: install"));
  std::ofstream(gate_) << "";
  codex->Join();
  claude->Join();
  ::unsetenv("npm_config_Prefix");

  EXPECT_EQ(codex->w.Header().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(codex->w.Header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(codex->w.Header().Get("Connection"), "keep-alive");
  auto events = codex->events();
  const std::string flags = "--no-audit --no-fund --loglevel=http";
  EXPECT_THAT(Texts(events, "status"), ElementsAre("正在下载并安装 @openai/codex ..."));
  EXPECT_THAT(Texts(events, "log"),
              ElementsAre("$ " + npm_ + " install -g @openai/codex@latest " + flags +
                              " --registry=http://127.0.0.1:9/mirror",
                          "args: install -g @openai/codex@latest " + flags +
                              " --registry=http://127.0.0.1:9/mirror",
                          "NPM_CONFIG_PREFIX=" + runtime_ + "/npm-global", "finished"));
  const base::Json& done = Final(events);
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["text"], "@openai/codex 安装/升级完成！");
  EXPECT_EQ(done["providers"][0]["id"], "scripted");
  EXPECT_EQ(done["env"]["runtimeDir"], runtime_);
  EXPECT_TRUE(std::filesystem::is_directory(runtime_ + "/npm-global"));
  // Without the mirror there is no registry argument.
  EXPECT_THAT(Texts(claude->events(), "log"),
              Contains("$ " + npm_ + " install -g @anthropic-ai/claude-code@latest " + flags));
  EXPECT_EQ(Final(claude->events())["text"], "@anthropic-ai/claude-code 安装/升级完成！");

  // The id is free again once its handler returned.
  EXPECT_EQ(Final(Run(R"({"id":"codex"})"))["type"], "done");
}

TEST_F(InstallFlowTest, ActionsNameTheirVerbAndReinstallForces) {
  WriteScript(npm_, "#!/bin/sh\necho \"args: $*\"\nexit ${QV_FAKE_NPM_EXIT:-0}\n");
  const std::string uninstallLine =
      "$ " + npm_ + " uninstall -g @openai/codex --loglevel=http";
  struct Case {
    const char* action;
    const char* exit;
    const char* status;
    std::string finalType;
    std::string finalText;
  } cases[] = {
      {"reinstall", "0", "正在覆盖重装 @openai/codex ...", "done", "@openai/codex 已覆盖重装完成！"},
      {"install", "3", "正在下载并安装 @openai/codex ...", "error", "安装失败: exit status 3"},
      {"upgrade", "3", "正在下载并安装 @openai/codex ...", "error", "安装失败: exit status 3"},
      {"reinstall", "3", "正在覆盖重装 @openai/codex ...", "error", "重装失败: exit status 3"},
      {"uninstall", "3", "正在卸载 @openai/codex ...", "error", "卸载失败: exit status 3"},
      {"uninstall", "0", "正在卸载 @openai/codex ...", "done", "@openai/codex 已彻底卸载！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " exit " + c.exit);
    ::setenv("QV_FAKE_NPM_EXIT", c.exit, 1);
    auto events = Run(R"({"id":"codex","useCnMirror":false,"action":")" + std::string(c.action) +
                      R"("})");
    EXPECT_THAT(Texts(events, "status"), ElementsAre(c.status));
    const auto logs = Texts(events, "log");
    ASSERT_FALSE(logs.empty());
    if (std::string(c.action) == "uninstall") {
      EXPECT_EQ(logs[0], uninstallLine);
    } else if (std::string(c.action) == "reinstall") {
      EXPECT_TRUE(base::EndsWith(logs[0], "--loglevel=http --force")) << logs[0];
    } else {
      EXPECT_TRUE(base::EndsWith(logs[0], "--loglevel=http")) << logs[0];
    }
    const base::Json& last = Final(events);
    EXPECT_EQ(last["type"], c.finalType);
    EXPECT_EQ(last["text"], c.finalText);
  }
}

TEST_F(InstallFlowTest, UninstallRetriesAGlobalCopyWithoutOurPrefix) {
  // An agent still listed as available after the managed copy went: another copy exists.
  registry_->Register(std::make_shared<testsupport::ScriptedProvider>(
      "codex", std::vector<testsupport::ScriptedTurn>{}));
  WriteScript(npm_, "#!/bin/sh\necho \"  prefix=${NPM_CONFIG_PREFIX:-none}  \"\n");
  auto events = Run(R"({"id":"codex","action":"uninstall"})");
  const std::string line = "$ " + npm_ + " uninstall -g @openai/codex --loglevel=http";
  EXPECT_THAT(Texts(events, "status"),
              ElementsAre("正在卸载 @openai/codex ...", "检测到系统全局副本，继续卸载 @openai/codex ..."));
  // The streamed line keeps its leading blanks; the retry's collected lines are trimmed.
  EXPECT_THAT(Texts(events, "log"),
              ElementsAre(line, "  prefix=" + runtime_ + "/npm-global  ", line + " (global)",
                          "prefix=none"));
  EXPECT_EQ(Final(events)["text"],
            "@openai/codex 已从 npm 目录卸载，但检测到独立安装副本，请在系统应用管理中移除");
}

TEST_F(InstallFlowTest, RoadsWithoutTheirToolEndInTheirOwnError) {
  struct Case {
    const char* body;
    std::vector<std::string> statuses;
    std::string error;  // the whole text, or its beginning when it ends with "…"
    const char* fallbackUrl;  // nullptr: no such key
  } cases[] = {
      {R"({"id":"antigravity","action":"uninstall"})", {},
       "该软件由系统或独立安装程序管理，请在系统「应用和功能」中卸载", nullptr},
      {R"({"id":"antigravity"})", {}, "未找到 PowerShell，请前往 https://antigravity.google 下载安装",
       nullptr},
      {R"({"id":"claude","action":"install_desktop"})", {},
       "当前系统未检测到 Windows 包管理器 (winget)，请点击下方按钮前往官网下载桌面版安装包",
       "https://claude.ai/download"},
      // The action is not read for the runtimes.
      {R"({"id":"nodejs","action":"uninstall"})", {"正在自动配置官方 Node.js LTS 运行环境..."}, "…",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto events = Run(c.body);
    EXPECT_EQ(Texts(events, "status"), c.statuses);
    const base::Json& last = Final(events);
    EXPECT_EQ(last["type"], "error");
    if (base::EndsWith(c.error, "…")) {
      EXPECT_FALSE(last.value("text", "").empty());
    } else {
      EXPECT_EQ(last["text"], c.error);
    }
    if (c.fallbackUrl) {
      EXPECT_EQ(last.value("fallbackUrl", "<none>"), c.fallbackUrl);
    } else {
      EXPECT_FALSE(last.contains("fallbackUrl"));
    }
  }
}

TEST_F(InstallFlowTest, OutputLinesStreamPastALineTooLongToKeep) {
  WriteScript(npm_,
              "#!/bin/sh\necho first\nhead -c 1048576 /dev/zero | tr '\\0' x\necho\n"
              "printf '  indented\\r\\n\\n   \\n\\377ok\\n'\necho 'to stderr' >&2\necho last\n");
  auto events = Run(R"({"id":"codex"})");
  auto logs = Texts(events, "log");
  ASSERT_FALSE(logs.empty());
  logs.erase(logs.begin());  // the "$ npm ..." line
  EXPECT_THAT(logs, ElementsAre("first", "  indented", "\xEF\xBF\xBDok", "to stderr", "last"));
  EXPECT_EQ(Final(events)["type"], "done");
}

// A client that takes its time: the stream's writes wait at the first line that holds `held`
// until the test lets them go.
class HeldRecorder : public sessiontest::Recorder {
 public:
  explicit HeldRecorder(std::string held) : held_(std::move(held)) {}
  base::Status Write(std::string_view data) override {
    if (data.find(held_) != std::string_view::npos) {
      std::unique_lock lock(gateMu_);
      gate_.wait(lock, [this] { return open_; });
    }
    return Recorder::Write(data);
  }
  void Open() {
    std::lock_guard lock(gateMu_);
    open_ = true;
    gate_.notify_all();
  }

 private:
  const std::string held_;
  std::mutex gateMu_;  // guards open_
  std::condition_variable gate_;
  bool open_ = false;
};

TEST_F(InstallFlowTest, AClientSlowerThanTheProcessStillGetsAllItsOutput) {
  // The pipe's close is due this long after the process's exit; the client is held well past it.
  // However far the bridge's reader lags behind (a busy machine's sanitizer build once had read
  // only 3,388 of the 5,000 lines by then), the pipe stays open until it has read them all.
  base::TimingTable t = base::Timing();
  t.processWaitDelay = 500ms;
  base::SetTiming(t);
  const std::string pidFile = runtime_ + "/npm.pid";
  // About 49 KB: more than one read, less than a pipe holds, so the process exits at once.
  WriteScript(npm_, "#!/bin/sh\necho $$ > " + pidFile + "\nseq 1 5000 | sed 's/^/line /'\n");
  auto req = Local("POST", "/local/providers/install", R"({"id":"codex"})");
  HeldRecorder w("\"line 1\"");
  std::thread th([&] { srv_->ServeHTTP(w, req); });
  auto exited = [&] { return testing::PidFileProcessExited(pidFile); };
  const bool gone = testing::Eventually("the install process to exit", exited, 30s);
  // The pipe's close is a timer of 500 ms after the exit: give it its due before letting go.
  std::this_thread::sleep_for(1200ms);
  w.Open();
  th.join();
  ASSERT_TRUE(gone) << "the install process did not exit";
  auto events = Events(w.Body());
  auto logs = Texts(events, "log");
  ASSERT_FALSE(logs.empty());
  logs.erase(logs.begin());  // the "$ npm ..." line
  ASSERT_EQ(logs.size(), 5000u);
  EXPECT_EQ(logs.front(), "line 1");
  EXPECT_EQ(logs.back(), "line 5000");
  EXPECT_EQ(Final(events)["type"], "done");
}

TEST_F(InstallFlowTest, ClosingTheRequestEndsTheWholeProcessTree) {
  WriteScript(npm_, "#!/bin/sh\nsleep 300 &\necho \"pids $$ $!\"\nwait\n");
  auto call = Start(R"({"id":"codex"})");
  ASSERT_TRUE(call->w.WaitFor("pids "));
  int self = 0, child = 0;
  for (const auto& line : Texts(call->events(), "log")) {
    if (base::StartsWith(line, "pids ")) {
      ASSERT_EQ(std::sscanf(line.c_str(), "pids %d %d", &self, &child), 2);
    }
  }
  ASSERT_GT(self, 0);
  ASSERT_GT(child, 0);
  call->close();
  call->Join();
  EXPECT_EQ(Final(call->events())["text"], "安装失败: context canceled");
  auto gone = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z");
  };
  EXPECT_TRUE(testing::Eventually("the process and its child to be gone",
      [&] { return gone(self) && gone(child); }, 5s));
  // The id is free again.
  WriteScript(npm_, "#!/bin/sh\necho again\n");
  EXPECT_EQ(Final(Run(R"({"id":"codex"})"))["type"], "done");
}

TEST_F(InstallFlowTest, TheFlowsTimeLimitEndsAProcessThatHangs) {
  base::TimingTable t = base::Timing();
  // Long enough for a busy machine to start npm inside it (a limit that runs out before the
  // start ends the flow with the start's error instead).
  t.installFlowTimeout = 2s;
  base::SetTiming(t);
  WriteScript(npm_, "#!/bin/sh\necho waiting\nexec sleep 300\n");
  const auto started = std::chrono::steady_clock::now();
  auto events = Run(R"({"id":"codex"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(Final(events)["text"], "安装失败: context deadline exceeded");
}

TEST(InstallFlowUnit, NpmCommandAndPrefixEnvironment) {
  EXPECT_EQ(resolveNpmInstallArgs("antigravity", true).error().Message(),
            "该智能体不支持 CLI 一键安装，请前往官网下载");
  EXPECT_EQ(resolveNpmInstallArgs("nobody", true).error().Kind(), base::ErrorKind::kInvalid);

  ::setenv("Npm_Config_Prefix", "/a", 1);
  ::setenv("NPM_CONFIG_PREFIX", "/b", 1);
  auto env = npmPrefixEnv("/managed");
  ::unsetenv("Npm_Config_Prefix");
  ::unsetenv("NPM_CONFIG_PREFIX");
  std::sort(env.unset.begin(), env.unset.end());
  EXPECT_THAT(env.unset, ElementsAre("NPM_CONFIG_PREFIX", "Npm_Config_Prefix"));
  EXPECT_EQ(env.set, (std::vector<std::pair<std::string, std::string>>{
                         {"NPM_CONFIG_PREFIX", "/managed"}}));
  EXPECT_TRUE(npmPrefixEnv("").set.empty());
}

}  // namespace
}  // namespace quorvane::server
