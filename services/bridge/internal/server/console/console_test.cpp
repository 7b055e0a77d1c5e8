// The console's table, session rows, small routes and diagnostics, in process.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/status/diagnostics.h"
#include "server/testing/session_testing.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using sessiontest::ev;
using quorvane::testing::Eventually;
using sessiontest::Recorder;
using sessiontest::StringBody;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConsoleTest : public sessiontest::SessionsFixture {
 protected:
  std::vector<testsupport::ScriptedTurn> Script() override {
    testsupport::ScriptedTurn hold;
    hold.match = "hold";
    hold.events = {ev("delta", "a")};
    hold.gate = "hold";
    hold.answer = "held";
    testsupport::ScriptedTurn hello;
    hello.events = {ev("delta", "hi")};
    hello.answer = "hi";
    return {hold, hello};
  }
  void TearDown() override {
    agent_->Release("hold");
    SessionsFixture::TearDown();
  }

  // A console request as a local program makes it (the gate's checks pass).
  httpx::Request Local(const std::string& method, const std::string& target,
                       const std::string& body = "", bool token = true) {
    httpx::Request r = sessiontest::BareRequest(method, target, "127.0.0.1:7890", "127.0.0.1:5000");
    if (token) r.header.Set("X-Quorvane-Local-Token", srv_->LocalToken());
    r.contentLength = static_cast<int64_t>(body.size());
    r.SetBody(std::make_shared<StringBody>(body));
    return r;
  }
  struct Answer {
    int status;
    std::string body;
    std::string contentType;
    base::Json json() const { return base::ParseJson(body).value_or(base::Json()); }
  };
  Answer Serve(const std::string& method, const std::string& target, const std::string& body = "",
               bool token = true) {
    auto r = Local(method, target, body, token);
    Recorder w;
    srv_->ServeHTTP(w, r);
    return {w.Status(), w.Body(), w.Header().Get("Content-Type")};
  }
};

TEST_F(ConsoleTest, TheTableMatchesMethodsExactlyAndAnswersMissesPlainly) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // "" when not checked
  } cases[] = {
      {"GET", "/local/port", 404, "404 page not found\n"},  // POST only: no 405
      {"PUT", "/local/state", 404, "404 page not found\n"},
      {"HEAD", "/local/state", 404, "404 page not found\n"},  // no HEAD for GET
      {"GET", "/local/nothing", 404, "404 page not found\n"},
      {"GET", "/local/approvals/a1/decide", 404, "404 page not found\n"},
      {"POST", "/local/approvals/a1/decide", 400, "{\"error\":\"invalid json\"}\n"},
      {"GET", "/local/relays", 200, "{\"activeId\":\"\",\"tunnel\":{\"connected\":false},\"items\":[]}\n"},
      {"GET", "/local/ui/app.js", 200, ""},
      {"DELETE", "/local/acp-agents/", 500, "{\"error\":\"custom ACP path not configured\"}\n"},
      {"GET", "/local/sessionsX", 404, "{\"error\":\"session not found\"}\n"},
      {"DELETE", "/local/sessions", 400, "{\"error\":\"missing session id\"}\n"},
      {"GET", "/local/sessions/s_1/unknown", 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/local/logs", 200, "{\"logs\":[]}\n"},
      {"GET", "/local/approvals", 200, "{\"items\":[]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = Serve(c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    if (*c.body != '\0') {
      EXPECT_EQ(a.body, c.body);
    }
  }
  EXPECT_EQ(Serve("POST", "/local/approvals/a1/decide", R"({"decision":"approve"})").body,
            "{\"error\":\"approval not found or already resolved\"}\n");
  // The page carries the token on its own line right before </head>.
  auto page = Serve("GET", "/ui", "", /*token=*/false);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body,
              HasSubstr("  <meta name=\"quorvane-local-token\" content=\"" + srv_->LocalToken() +
                        "\">\n</head>"));
}

TEST_F(ConsoleTest, StateDocumentHasItsKeysAndCountsSessionsPerAgent) {
  NewSession("one");
  NewSession("two");
  auto a = Serve("GET", "/local/state");
  ASSERT_EQ(a.status, 200);
  auto s = a.json();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("deviceName", "version", "listenPort", "portNotice", "providers",
                                "allowedDirs", "devices", "adbDevices", "pairUri", "pairMode",
                                "relayUrl", "nodeId", "expiresUnixMs", "agySessionCount",
                                "codexSessionCount", "sessionCounts", "gatewayKey", "detecting"));
  EXPECT_EQ(s["listenPort"], 7890);  // none set
  EXPECT_EQ(s["deviceName"], "test-pc");
  EXPECT_EQ(s["sessionCounts"],
            base::Json::parse(
                R"({"antigravity":0,"claude":0,"codex":0,"dsh":0,"scripted":2,"workbuddy":0})"));
  EXPECT_EQ(s["devices"].size(), 1u);  // the fixture's paired device
  EXPECT_EQ(s["devices"][0].value("sharedKey", ""), "");
  EXPECT_EQ(s["allowedDirs"], base::Json::array({work_}));
}

TEST_F(ConsoleTest, SmallRoutesAnswerBadBodiesWithTheirNormalReply) {
  // Folders: a blank or undecodable body changes nothing; the last folder stays.
  EXPECT_EQ(Serve("POST", "/local/allow-dirs", "{not json").json()["allowedDirs"].size(), 1u);
  EXPECT_EQ(Serve("POST", "/local/allow-dirs", R"({"dir":"  "})").json()["allowedDirs"].size(), 1u);
  auto kept = Serve("DELETE", "/local/allow-dirs", R"({"dir":")" + work_ + R"("})").json();
  EXPECT_EQ(kept["ok"], false);
  EXPECT_EQ(kept["error"], "至少需保留一个允许目录");
  auto added = Serve("POST", "/local/allow-dirs", R"({"dir":"/tmp/x/../qv-extra"})").json();
  EXPECT_EQ(added["allowedDirs"], base::Json::array({work_, "/tmp/qv-extra"}));
  // The same folder with a trailing "/" is not added twice; a name with the launch file's
  // separator is not added at all.
  EXPECT_EQ(Serve("POST", "/local/allow-dirs", R"({"dir":"/tmp/qv-extra/"})").json()["allowedDirs"],
            base::Json::array({work_, "/tmp/qv-extra"}));
  EXPECT_EQ(Serve("POST", "/local/allow-dirs", R"({"dir":"/tmp/a,b"})").json()["allowedDirs"],
            base::Json::array({work_, "/tmp/qv-extra"}));
  // A path that exists as a file, or as a link to one, is refused with the reason and the list
  // as it is; a folder that does not exist yet was taken above.
  const std::string base = std::filesystem::path(dir_).lexically_normal().string();
  const std::string file = base + "/notes.txt";
  { std::ofstream(file) << "notes"; }
  std::filesystem::create_symlink(file, base + "/notes-link");
  for (const std::string& path : {file, base + "/notes-link"}) {
    auto refused = Serve("POST", "/local/allow-dirs", R"({"dir":")" + path + R"("})");
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_EQ(refused.json()["error"], "该路径不是文件夹，不能授权：" + path);
    EXPECT_EQ(refused.json()["code"], "settings.notAFolder");
    EXPECT_EQ(refused.json()["args"], base::Json({{"path", path}}));
    EXPECT_EQ(refused.json()["allowedDirs"], base::Json::array({work_, "/tmp/qv-extra"}));
  }
  auto removed = Serve("DELETE", "/local/allow-dirs", R"({"dir":" /tmp/qv-extra "})").json();
  EXPECT_EQ(removed["ok"], true);
  EXPECT_FALSE(removed.contains("error"));

  // The port: its range, its text.
  for (const char* body : {R"({"port":80})", R"({"port":65536})", "{", R"({"port":"8080"})"}) {
    auto a = Serve("POST", "/local/port", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "{\"ok\":false,\"error\":\"端口必须在 1024-65535 之间\"}\n") << body;
  }
  EXPECT_EQ(Serve("POST", "/local/port", R"({"port":65535})").body,
            "{\"ok\":true,\"port\":65535}\n");

  EXPECT_EQ(Serve("POST", "/local/devices/revoke", "[").body, "{\"ok\":true}\n");
  EXPECT_EQ(Serve("POST", "/local/window/show", "", /*token=*/false).body, "{\"ok\":true}\n");
  // A body over the cap reads as one that does not decode.
  std::string big = R"({"dir":"/tmp/qv-big","pad":")" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_EQ(Serve("POST", "/local/allow-dirs", big).json()["allowedDirs"].size(), 1u);
}

TEST_F(ConsoleTest, ConsoleTurnsStreamPlainlyQueueAsDesktopAndReachTheLogs) {
  // Creation trims the agent id and fills a blank workspace and title.
  auto created = Serve("POST", "/local/sessions", R"({"providerId":" scripted ","workdir":""})");
  ASSERT_EQ(created.status, 201) << created.body;
  const base::Json session = created.json()["session"];
  EXPECT_EQ(session["workdir"], work_);
  EXPECT_THAT(session["title"].get<std::string>(),
              ::testing::MatchesRegex("scripted · [0-9][0-9]:[0-9][0-9]"));
  const std::string id = session["id"];
  EXPECT_EQ(Serve("POST", "/local/sessions", "{").body, "{\"error\":\"invalid json\"}\n");
  EXPECT_EQ(Serve("POST", "/local/sessions", R"({"providerId":"nope"})").body,
            "{\"error\":\"unknown providerId\"}\n");

  // A held turn streams from a thread; a second prompt is queued with the desktop as source.
  auto first = Local("POST", "/local/sessions/" + id + "/messages", R"({"prompt":"hold on"})");
  Recorder stream;
  std::thread t([&] { srv_->ServeHTTP(stream, first); });
  ASSERT_TRUE(stream.WaitFor("\"delta\""));
  auto queued = Serve("POST", "/local/sessions/" + id + "/messages", R"({"prompt":"next"})");
  EXPECT_EQ(queued.status, 202);
  EXPECT_EQ(queued.json()["queued"], true);
  EXPECT_EQ(queued.json()["queue"][0]["source"], "desktop");
  auto open = Serve("GET", "/local/sessions/" + id + "?limit=1").json();
  EXPECT_EQ(open["hasLiveRun"], true);
  EXPECT_EQ(open["session"]["totalMessages"], 1);
  agent_->Release("hold");
  t.join();
  EXPECT_EQ(stream.Header().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_THAT(stream.Body(), ::testing::StartsWith(": connected\n\ndata: {\"type\":\"user_prompt\""));
  EXPECT_THAT(stream.Body(), HasSubstr("data: {\"type\":\"done\"}\n\n"));
  EXPECT_THAT(stream.Body(), ::testing::Not(HasSubstr("keepalive")));

  // The queued prompt runs after the successful turn; both turns are in the logs.
  ASSERT_TRUE(Eventually("two diagnostic log entries",
      [&] { return srv_->diagLogForTest().recent().size() == 2; }));
  auto logs = Serve("GET", "/local/logs").json()["logs"];
  EXPECT_EQ(logs[0]["action"], "send_message");
  EXPECT_EQ(logs[0]["sessionId"], id);
  EXPECT_EQ(logs[0]["ok"], true);
  ASSERT_TRUE(Eventually("the run to end", [&] { return srv_->runsForTest().getRun(id, "") == nullptr; }));
  EXPECT_THAT(Serve("GET", "/local/sessions/" + id + "/stream").body,
              HasSubstr("data: {\"type\":\"idle\"}"));
  EXPECT_EQ(Serve("POST", "/local/sessions/" + id + "/cancel").body, "{\"cancelled\":false}\n");
}

// A risky prompt whose approval times out: the console's frames carry the codes of the wait and
// of the refusal, the stored ending keeps the words alone, and once the store is opened afresh
// the console's session reply gives the ending its code again, while the device's reply of the
// same session stays what it was.
TEST_F(ConsoleTest, ARefusedTurnsEndingCarriesItsCodeToTheConsoleOnly) {
  base::TimingTable t = base::Timing();
  t.approvalTimeout = 100ms;
  base::SetTiming(t);
  const store::Session s = NewSession();
  auto sent = Serve("POST", "/local/sessions/" + s.ID + "/messages", R"({"prompt":"please run rm -rf build"})");
  std::vector<base::Json> frames;
  for (size_t at = 0; at < sent.body.size();) {
    size_t end = sent.body.find("\n\n", at);
    if (end == std::string::npos) end = sent.body.size();
    if (sent.body.compare(at, 6, "data: ") == 0) frames.push_back(base::Json::parse(sent.body.substr(at + 6, end - at - 6)));
    at = end + 2;
  }
  ASSERT_EQ(frames.size(), 3u) << sent.body;
  EXPECT_EQ(frames[1], base::Json::parse(R"j({"type": "status",
      "text": "⚠️ 检测到高风险操作，等待人工审批：强制递归删除文件 (rm -rf)",
      "code": "turn.riskWaiting", "args": {"reason": "强制递归删除文件 (rm -rf)"}})j"));
  EXPECT_EQ(frames[2], base::Json::parse(R"j({"type": "error",
      "text": "高风险操作审批未通过：审批超时（5分钟未响应）",
      "code": "turn.riskNotApproved", "args": {"cause": "审批超时（5分钟未响应）"}})j"));
  ASSERT_TRUE(Eventually("the run to end", [&] { return srv_->runsForTest().getRun(s.ID, "") == nullptr; }));

  ServerConfig config = BaseConfig();
  config.store = *store::SessionStore::NewSessionStore(dir_ + "/data/sessions.json");
  Rebuild(std::move(config));
  base::Json console = Serve("GET", "/local/sessions/" + s.ID).json()["session"]["messages"];
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[1]["content"], "[高风险操作审批未通过：审批超时（5分钟未响应）]");
  EXPECT_EQ(console[1]["ending"], base::Json::parse(R"j({
      "text": "高风险操作审批未通过：审批超时（5分钟未响应）",
      "code": "turn.riskNotApproved", "args": {"cause": "审批超时（5分钟未响应）"}})j"));
  auto device = Call("GET", "/api/v1/sessions/" + s.ID);
  ASSERT_EQ(device.status, 200);
  EXPECT_EQ(device.raw.find("ending"), std::string::npos) << device.raw;
  console[1].erase("ending");
  EXPECT_EQ(device.json["session"]["messages"], console);
}

TEST_F(ConsoleTest, DiagnosticsCountRunsOnceAndHoldNoPrompt) {
  auto s = NewSession();
  auto run = std::make_shared<DetachedRun>(s.ID, "agent-7", "secret prompt", nullptr);
  ASSERT_TRUE(srv_->runsForTest().tryRegisterRunOrEnqueue(run, nullptr).first);
  QueuedTurn t;
  t.Prompt = "queued prompt";
  srv_->runsForTest().tryRegisterRunOrEnqueue(std::make_shared<DetachedRun>(s.ID, "", "p", nullptr), &t);
  auto d = Call("GET", "/api/v1/diagnostics");
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.json["activeRuns"], 1);  // one run under two ids
  EXPECT_EQ(d.json["queuedTurns"], 1);
  EXPECT_EQ(d.json["goos"], "linux");
  EXPECT_EQ(d.json["logs"], base::Json::array());
  EXPECT_EQ(d.json["allowedDirs"], base::Json::array({work_}));
  EXPECT_FALSE(d.json.contains("relayUrl"));
  const std::string text = base::EncodeJson(d.json);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("prompt")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(srv_->LocalToken())));
  srv_->runsForTest().removeQueuedTurn(s.ID, "");
  srv_->runsForTest().unregisterRun(run);
}

}  // namespace
}  // namespace quorvane::server
