#include "provider/codex/codex.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "provider/agents/agent_fixture_testing.h"
#include "provider/codex/codex_app_server.h"

namespace quorvane::provider {
namespace {

namespace fs = std::filesystem;
namespace pt = provider::testing;
using namespace std::chrono_literals;

TEST(CodexVersion, OrderOfVersionTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"codex-cli 0.64.1", "codex-cli 0.64.0", true},
      {"codex-cli 0.64.0", "codex-cli 0.64.0", false},  // a tie keeps the command line
      {"0.10.0", "0.9.9", true},                        // numbers, not text
      {"1.0.0", "1.0.0-beta.2", true},                  // a release beats its pre-release
      {"1.0.0-beta.2", "1.0.0", false},
      {"1.0.0-beta.10", "1.0.0-beta.2", false},         // tags compare byte-wise
      {"1.0.0-rc.1", "1.0.0-beta.2", true},
      {"desktop build", "codex-cli 0.1.0", false},      // an unreadable a never wins
      {"codex-cli 0.1.0", "", true},                    // over an unreadable b, any a does
      {"1.2.3+build.9", "1.2.3", false},                // build metadata is not a tag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNewerCodexVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
  const CodexSemver v = parseCodexSemver("codex-cli 12.3.45-alpha.1+x");
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.major, 12);
  EXPECT_EQ(v.minor, 3);
  EXPECT_EQ(v.patch, 45);
  EXPECT_EQ(v.pre, "-alpha.1");
}

TEST(CodexVersion, DesktopCopyReplacesTheCommandLineOnlyWhenNewer) {
  const DetectedBinary cli{"/usr/bin/codex", "codex-cli 0.64.0"};
  const DetectedBinary same{"/opt/Codex/codex", "codex-cli 0.64.0"};
  const DetectedBinary newer{"/opt/Codex/codex", "codex-cli 0.64.1"};
  const DetectedBinary odd{"/opt/Codex/codex", "unknown"};
  EXPECT_EQ(chooseCodexBinary(cli, {same}), cli);
  EXPECT_EQ(chooseCodexBinary(cli, {newer}), newer);
  EXPECT_EQ(chooseCodexBinary(cli, {odd}), cli);
  EXPECT_EQ(chooseCodexBinary({"/usr/bin/codex", "weird"}, {newer}), newer);
  EXPECT_EQ(chooseCodexBinary({}, {odd}), odd);  // no command line: any desktop copy
  EXPECT_EQ(chooseCodexBinary({}, {}), DetectedBinary{});
}

TEST(CodexModels, ModelErrorsAndRetryCandidates) {
  EXPECT_TRUE(isCodexModelUnsupportedErr(base::Error("codex error (-1): MODEL_NOT_FOUND x")));
  EXPECT_TRUE(isCodexModelUnsupportedErr(
      base::Error("The 'o9' model is not supported when using Codex with a ChatGPT account.")));
  EXPECT_TRUE(isCodexModelUnsupportedErr(base::Error("model_not_in_accessible_catalog")));
  // Codex's own marker travels as the cause of the provider's text.
  EXPECT_TRUE(isCodexModelUnsupportedErr(base::Error(
      "The model `x` does not exist", base::Error("model_not_found", base::ErrorKind::kNotFound))));
  EXPECT_FALSE(isCodexModelUnsupportedErr(base::Error("The model `x` does not exist")));

  using V = std::vector<std::string>;
  EXPECT_EQ(codexModelCandidates("", {}), (V{"gpt-6-sol"}));
  EXPECT_EQ(codexModelCandidates("b", {"B", "c", "d", "e"}), (V{"", "c", "d"}));
  EXPECT_EQ(codexModelCandidates(" a ", {"a", "b", "c", "d"}), (V{"", "b", "c"}));
  EXPECT_EQ(codexModelCandidates("a", {"a", " "}), (V{"", "gpt-6-sol"}));
}

TEST(CodexShapes, ThreadIdsAndResumeParamsByMode) {
  using nlohmann::json;
  EXPECT_EQ(extractThreadID(json::parse(R"({"thread":{"id":"t1"},"threadId":"t2"})")), "t1");
  EXPECT_EQ(extractThreadID(json::parse(R"({"thread":{"id":""},"threadId":"t2"})")), "t2");
  EXPECT_EQ(extractThreadID(json::parse(R"({"thread":{"id":5}})")), "");
  EXPECT_EQ(extractThreadID(json::parse("[1]")), "");

  const json rw = codexThreadResumeParams("t", "/w", "", false);
  EXPECT_FALSE(rw.contains("sandbox"));
  EXPECT_FALSE(rw.contains("model"));
  EXPECT_EQ(rw["excludeTurns"], true);
  EXPECT_EQ(codexThreadResumeParams("t", "/w", "m", true)["sandbox"], "read-only");
  EXPECT_EQ(codexThreadStartParams("/w", "", false)["sandbox"], "workspace-write");
  EXPECT_EQ(codexThreadStartParams("/w", "m", true)["sandbox"], "read-only");
  EXPECT_TRUE(isCodexReadOnlyMode(" ReadOnly "));
  EXPECT_FALSE(isCodexReadOnlyMode("read-only"));

  for (const char* bad : {"", "-x", "--help", "a b", "a/b", "a;b"}) {
    EXPECT_FALSE(checkCodexThreadId(bad).has_value()) << bad;
  }
  EXPECT_TRUE(checkCodexThreadId("019a1b2c-3d4e-7f00-8abc-0123456789ab").has_value());

  const base::Error lock = formatCodexResumeErr(
      base::Error("codex error (-32600): thread x ALREADY HAS AN ACTIVE Writer"));
  EXPECT_NE(lock.Message().find(kCodexWriteLockMark), std::string::npos);
  EXPECT_EQ(formatCodexResumeErr(base::Error("other")).Message(), "other");
}

// Feeds (method, params-json) pairs to one turn state; gives the events as "type:text".
std::vector<std::string> feed(CodexTurnState& turn,
                              const std::vector<std::pair<std::string, std::string>>& lines,
                              bool* done = nullptr) {
  std::vector<std::string> out;
  bool finished = false;
  for (const auto& [method, params] : lines) {
    auto parsed = base::ParseJson(params);
    const base::Json p = parsed ? *parsed : base::Json();
    for (const auto& e : applyCodexNotification(method, p, turn, &finished)) {
      out.push_back(e.type + ":" + e.text + (e.toolName.empty() ? "" : "|" + e.toolName));
    }
  }
  if (done) *done = finished;
  return out;
}

TEST(CodexNotifications, SeparatorsBetweenAnswerItems) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;
    V events;
    std::string answer;
  };
  const Case cases[] = {
      {"second item gets a blank line",
       {{"item/agentMessage/delta", R"({"itemId":"a","delta":"one"})"},
        {"item/agentMessage/delta", R"({"itemId":"b","delta":"two"})"}},
       {"delta:one", "delta:\n\ntwo"},
       "one\n\ntwo"},
      {"same item, or answer ending in a line break: nothing",
       {{"item/agentMessage/delta", R"({"itemId":"a","delta":"one"})"},
        {"item/agentMessage/delta", R"({"itemId":"a","delta":" more\n"})"},
        {"item/agentMessage/delta", R"({"itemId":"b","delta":"two"})"}},
       {"delta:one", "delta: more\n", "delta:two"},
       "one more\ntwo"},
      {"completed after its deltas is not repeated; a whole one is added",
       {{"item/agentMessage/delta", R"({"itemId":"a","delta":"one"})"},
        {"item/completed", R"({"item":{"type":"agentMessage","id":"a","text":"one"}})"},
        {"item/completed", R"({"item":{"type":"agentMessage","id":"c","text":"three"}})"}},
       {"delta:one", "delta:\n\nthree"},
       "one\n\nthree"},
      {"a delta without id stops completed messages",
       {{"item/agentMessage/delta", R"({"delta":"x"})"},
        {"item/completed", R"({"item":{"type":"agentMessage","id":"z","text":"y"}})"}},
       {"delta:x"},
       "x"},
      {"tools, thoughts and the empty reasoning status",
       {{"item/started", R"({"item":{"type":"commandExecution","command":"ls"}})"},
        {"item/started", R"({"item":{"type":"mcpToolCall","tool":"grep"}})"},
        {"item/started", R"({"item":{"type":"fileChange"}})"},
        {"item/started", R"({"item":{"type":"reasoning"}})"},
        {"item/reasoning/summaryTextDelta", R"({"delta":"hmm"})"},
        {"item/reasoning/textDelta", R"({"delta":""})"}},
       {"tool:ls|shell", "tool:调用工具 grep|grep", "tool:正在修改工作区文件|file_edit",
        "thought:hmm", "status:Codex 正在深度推理..."},
       ""},
  };
  for (const auto& c : cases) {
    CodexTurnState turn;
    EXPECT_EQ(feed(turn, c.lines), c.events) << c.name;
    base::MutexLock lock(turn.mu);
    EXPECT_EQ(turn.answer, c.answer) << c.name;
  }
}

TEST(CodexNotifications, HowErrorsEndATurn) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;
    std::string error;
    bool modelNotFound;
  };
  const Case cases[] = {
      {"nested message, failed turn brings its own",
       {{"error", R"({"error":{"message":"boom"},"willRetry":false})"},
        {"turn/completed", R"({"turn":{"status":"failed","error":{"message":"final"}}})"}},
       "final", false},
      {"failed without message replaces an earlier one",
       {{"error", R"({"message":"boom"})"},
        {"turn/completed", R"({"turn":{"status":"failed"}})"}},
       "Codex 回合执行失败", false},
      {"retried error, then completed: no error",
       {{"error", R"({"error":{"message":"Reconnecting... 1/2"},"willRetry":true})"},
        {"turn/completed", R"({"turn":{"status":"completed"}})"}},
       "", false},
      {"error then completed: Codex recovered",
       {{"error", R"({"error":{"message":"stream broke"}})"},
        {"turn/completed", R"({"turn":{"status":"completed"}})"}},
       "", false},
      {"model not found from codexErrorInfo",
       {{"error", R"({"error":{"message":"no such model","codexErrorInfo":"modelNotFound"}})"},
        {"turn/completed", R"({"turn":{"status":"failed","error":{"message":"no such model",
           "codexErrorInfo":"modelNotFound"}}})"}},
       "no such model", true},
      {"unparsable completion still ends with the earlier error",
       {{"error", R"({"message":"boom"})"}, {"turn/completed", "not json"}},
       "boom", false},
      {"the process died", {{"_closed", "{}"}}, "codex app-server 进程意外退出，请重试", false},
      {"the process was ended for a runaway line",
       {{"error", R"({"error":{"message":"stream broke"}})"},
        {"_closed", R"({"generation":1,"reason":"codex app-server 输出了超过 64 MiB 的单行内容，已被停止"})"}},
       "codex app-server 输出了超过 64 MiB 的单行内容，已被停止", false},
  };
  for (const auto& c : cases) {
    CodexTurnState turn;
    bool done = false;
    const auto events = feed(turn, c.lines, &done);
    EXPECT_TRUE(done) << c.name;
    base::MutexLock lock(turn.mu);
    EXPECT_EQ(turn.errorText, c.error) << c.name;
    EXPECT_EQ(turn.modelNotFound, c.modelNotFound) << c.name;
  }
  CodexTurnState retry;
  EXPECT_EQ(feed(retry, {{"error", R"({"error":{"message":"Reconnecting"},"willRetry":true})"}}),
            (std::vector<std::string>{"status:Reconnecting"}));
}

TEST(CodexExec, ArgumentsKeepDeviceTextOutOfOptions) {
  using V = std::vector<std::string>;
  TurnRequest fresh;
  fresh.prompt = "--help me";
  fresh.workdir = "/w";
  fresh.model = "gpt-6-sol";
  fresh.reasoningEffort = "high";
  fresh.permissionMode = "readonly";
  EXPECT_EQ(*buildCodexExecArgs(fresh),
            (V{"exec", "--json", "--skip-git-repo-check", "--sandbox", "read-only",
               "--model=gpt-6-sol", "-c", "model_reasoning_effort=\"high\"", "--cd=/w", "--",
               "--help me"}));
  TurnRequest resume = fresh;
  resume.remoteSessionId = "019a-77";
  resume.model = "MODEL_DEFAULT";
  EXPECT_EQ(*buildCodexExecArgs(resume),
            (V{"exec", "resume", "--json", "--skip-git-repo-check", "-c",
               "sandbox_mode=\"read-only\"", "-c", "model_reasoning_effort=\"high\"", "--",
               "019a-77", "--help me"}));
  resume.permissionMode = "";
  resume.reasoningEffort = "";
  EXPECT_EQ(*buildCodexExecArgs(resume),
            (V{"exec", "resume", "--json", "--skip-git-repo-check", "--", "019a-77", "--help me"}));
  TurnRequest badId = resume;
  badId.remoteSessionId = "--last";
  EXPECT_FALSE(buildCodexExecArgs(badId).has_value());
  TurnRequest badModel = fresh;
  badModel.model = "-c x";
  EXPECT_FALSE(buildCodexExecArgs(badModel).has_value());
}

TEST(CodexExec, LineRule) {
  CodexExecState st;
  std::vector<std::string> ev;
  const EventCallback emit = [&](const StreamEvent& e) {
    ev.push_back(e.type + ":" + (e.type == "session" ? e.remoteSessionId : e.text) +
                 (e.toolName.empty() ? "" : "|" + e.toolName));
  };
  for (const char* line : {
           R"({"type":"thread.started","thread_id":"t-1"})",
           "plain words",
           R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
           R"({"type":"item.started","item":{"type":"agent_message","text":"partial"}})",
           R"({"type":"item.completed","item":{"type":"agent_message","text":"done"}})",
           R"({"type":"item.completed","item":{"type":"file_change"}})",
       }) {
    parseCodexExecLine(line, st, emit);
  }
  EXPECT_EQ(st.sessionId, "t-1");
  EXPECT_EQ(st.answer, "plain words\ndone");
  EXPECT_EQ(ev, (std::vector<std::string>{"session:t-1", "delta:plain words\n", "tool:ls|shell",
                                          "delta:done", "tool:正在修改工作区文件|file_edit"}));
}

void touch(const std::string& path, const std::string& body = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << body;
}

TEST(CodexRollout, WalkDepthOrderAndLinks) {
  const std::string root = pt::FreshDir("codex-rollout");
  const std::string id = "019a-abcd";
  touch(root + "/2026/01/02/rollout-b-" + id + ".jsonl");
  touch(root + "/2026/01/02/rollout-a-" + id + ".jsonl");
  touch(root + "/2026/01/02/rollout-" + id + ".txt");
  EXPECT_EQ(findCodexSessionFile(root, " " + id + " "),
            root + "/2026/01/02/rollout-a-" + id + ".jsonl");
  // Folders beyond depth 4 are not read.
  touch(root + "/a/b/c/d/e/deep-019a-ffff.jsonl");
  touch(root + "/a/b/c/d/ok-019a-eeee.jsonl");
  EXPECT_EQ(findCodexSessionFile(root, "019a-ffff"), "");
  EXPECT_EQ(findCodexSessionFile(root, "019a-eeee"), root + "/a/b/c/d/ok-019a-eeee.jsonl");
  // A link to a folder is walked; the earlier name wins.
  const std::string outside = pt::FreshDir("codex-rollout-linked");
  touch(outside + "/linked-019a-1111.jsonl");
  fs::create_directory_symlink(outside, root + "/0link");
  EXPECT_EQ(findCodexSessionFile(root, "019a-1111"), root + "/0link/linked-019a-1111.jsonl");
  EXPECT_EQ(findCodexSessionFile("", id), "");
  EXPECT_EQ(findCodexSessionFile(root, "  "), "");
  EXPECT_EQ(findCodexSessionFile(root + "/missing", id), "");
}

TEST(CodexRollout, StalenessNeedsAnOlderRecordAndAChangedFile) {
  const std::string root = pt::FreshDir("codex-stale");
  const std::string id = "019b-0001";
  const std::string file = root + "/2026/02/03/rollout-" + id + ".jsonl";
  touch(file, "one\n");
  const CodexDiskProbe first = probeCodexSessionDisk(root, id, "");
  ASSERT_EQ(first.path, file);
  ASSERT_NE(first.mtime, base::TimePoint{});

  base::TestClock clock;
  CodexLoadedThread rec;
  rec.lastUsed = clock.Now();
  rec.filePath = first.path;
  rec.diskMtime = first.mtime;
  rec.diskSize = first.size;
  const base::Duration after = 4s;
  EXPECT_FALSE(isCodexThreadStale(root, id, &rec, clock.Now() + 10s, after));  // unchanged
  touch(file, "one\ntwo\n");                                                   // PC wrote
  EXPECT_FALSE(isCodexThreadStale(root, id, &rec, clock.Now() + 3s, after));   // too soon
  EXPECT_TRUE(isCodexThreadStale(root, id, &rec, clock.Now() + 4s, after));
  EXPECT_FALSE(isCodexThreadStale(root, id, nullptr, clock.Now() + 10s, after));
  CodexLoadedThread noFile = rec;
  noFile.diskMtime = {};
  EXPECT_FALSE(isCodexThreadStale(root, id, &noFile, clock.Now() + 10s, after));
  // A known path that vanished falls back to the walk.
  EXPECT_EQ(probeCodexSessionDisk(root, id, root + "/gone.jsonl").path, file);
  EXPECT_EQ(probeCodexSessionDisk(root, "019b-none", "").path, "");
}

// An app-server that shakes hands and starts one thread, then never reads its input again.
constexpr const char* kDeafAppServer = R"DEAF(#!/bin/bash
re_id='^\{"id":([0-9]+),'
while IFS= read -r line; do
  [[ $line =~ $re_id ]] || continue
  id=${BASH_REMATCH[1]}
  case $line in
    *'"method":"initialize"'*) printf '{"id":%s,"jsonrpc":"2.0","result":{}}\n' "$id" ;;
    *'"method":"thread/start"'*)
      printf '{"id":%s,"jsonrpc":"2.0","result":{"thread":{"id":"t-deaf"}}}\n' "$id"
      exec sleep 600 ;;
  esac
done
)DEAF";

TEST(CodexAppServer, CancelAndStopEndTurnsBlockedOnAServerThatStoppedReading) {
  auto host = pt::NewHost();
  const std::string bin = pt::WriteScript(pt::FreshDir("codex-deaf") + "/codex", kDeafAppServer);
  auto client = getCodexAppServerClient(*host, bin);
  client->setSessionsDir(pt::FreshDir("codex-deaf-sessions"));

  // A turn whose prompt is far more than a pipe holds: once it says it is thinking it writes
  // turn/start, which the server never reads, so it cannot end by itself. (The second one
  // finds the pipe full of the first one's and waits behind it.)
  struct Blocked {
    std::promise<void> prompting;
    std::future<TurnOutcome> outcome;
  };
  const auto startBlocked = [&](Blocked& b, base::ContextPtr ctx, std::string thread) {
    auto once = std::make_shared<std::once_flag>();
    b.outcome = std::async(std::launch::async, [&, ctx, once, thread] {
      TurnRequest req;
      req.prompt = std::string(4 << 20, 'y');
      req.remoteSessionId = thread;
      req.workdir = pt::TestRoot();
      return client->runTurn(ctx, req, [&, once](const StreamEvent& e) {
        if (e.text.find("正在思考") == std::string::npos) return;
        std::call_once(*once, [&] { b.prompting.set_value(); });
      });
    });
    ASSERT_EQ(b.prompting.get_future().wait_for(30s), std::future_status::ready)
        << "the turn never came to turn/start";
    ASSERT_TRUE(pt::WaitInputFull(static_cast<int>(client->runtimeStatus().second), 30s))
        << "the server's input never filled";
    EXPECT_EQ(b.outcome.wait_for(300ms), std::future_status::timeout);
  };
  const auto ends = [&](Blocked& b, const char* after) {
    const bool ended = b.outcome.wait_for(15s) == std::future_status::ready;
    // Lets the test end.
    if (const auto [running, pid] = client->runtimeStatus(); !ended && running) {
      kill(static_cast<int>(pid), SIGKILL);
    }
    EXPECT_TRUE(ended) << "the blocked turn did not end after " << after;
    return ended;
  };

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Blocked cancelled;
  ASSERT_NO_FATAL_FAILURE(startBlocked(cancelled, ctx, ""));
  cancel();
  ASSERT_TRUE(ends(cancelled, "its cancel"));
  TurnOutcome c = cancelled.outcome.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error->Message(), "context canceled");
  EXPECT_EQ(c.result.remoteSessionId, "t-deaf");

  // The next turn on the thread waits behind the unfinished turn/start; the stop ends it.
  Blocked stopped;
  ASSERT_NO_FATAL_FAILURE(startBlocked(stopped, base::Context::Background(), "t-deaf"));
  const int server = static_cast<int>(client->runtimeStatus().second);
  ASSERT_GT(server, 0);
  const auto stopAt = std::chrono::steady_clock::now();
  shutdownCodexAppServer(*host);
  ASSERT_TRUE(ends(stopped, "the stop"));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
  TurnOutcome s = stopped.outcome.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->Message(), "codex app-server was stopped");

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (kill(server, 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(kill(server, 0), 0) << "the app-server did not end after the stop";
  EXPECT_FALSE(client->runtimeStatus().first);
  EXPECT_EQ(client->processStarts(), 1);
}

}  // namespace
}  // namespace quorvane::provider
