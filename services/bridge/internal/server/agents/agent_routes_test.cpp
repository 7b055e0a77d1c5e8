// The console's agent rows (their place in the table: routes.golden): start, stop, terminal,
// the host's tools, refresh, update checks, the runtime folder and the custom agents' file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <re2/re2.h>

#include "base/files.h"
#include "server/agents/agent_routes_testing.h"

namespace quorvane::server {
namespace {

using ::testing::HasSubstr;

class AgentRoutesTest : public agenttest::AgentRoutesFixture {
 protected:
  void SetUp() override {
    AgentRoutesFixture::SetUp();
    acpPath_ = dir_ + "/data/acp-agents.json";
    ServerConfig config = BaseConfig();
    config.customACPPath = acpPath_;
    Rebuild(std::move(config));
  }
  std::vector<std::string> FileIds() const {
    auto text = base::ReadFile(acpPath_);
    std::vector<std::string> ids;
    if (!text) return ids;
    for (const auto& a : base::ParseJson(*text).value_or(base::Json::array())) ids.push_back(a["id"]);
    return ids;
  }
  static std::vector<std::string> ProviderIds(const base::Json& providers) {
    std::vector<std::string> ids;
    for (const auto& p : providers) ids.push_back(p.value("id", ""));
    return ids;
  }
  std::string acpPath_;
};

TEST_F(AgentRoutesTest, StartStopAndTerminalPassTheRegistrysAnswersOn) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* reply;  // the whole body, or the error's part when it starts with "~"
  } cases[] = {
      {"/local/providers/start", "{not json", 400, "{\"error\":\"invalid json\"}\n"},
      {"/local/providers/start", "", 400, "{\"error\":\"invalid json\"}\n"},
      {"/local/providers/start", R"({"id":" nope "})", 400,
       "{\"error\":\"unknown provider: nope\"}\n"},
      // The scripted agent runs per turn; its id keeps its letters as given.
      {"/local/providers/start", R"({"id":"scripted"})", 400, "~scripted"},
      {"/local/providers/start", R"({"id":"Scripted"})", 400,
       "{\"error\":\"unknown provider: Scripted\"}\n"},
      {"/local/providers/stop", R"({"id":"scripted"})", 200, "{\"stopped\":false}\n"},
      {"/local/providers/stop", "[1]", 400, "{\"error\":\"invalid json\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto a = Serve("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    if (c.reply[0] == '~') {
      EXPECT_THAT(a.error(), HasSubstr(c.reply + 1));
    } else {
      EXPECT_EQ(a.body, c.reply);
    }
  }

  // Without a display the terminal fails clearly, also for a body that does not decode (the
  // general terminal), instead of answering a success that opened nothing.
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto general = Serve("POST", "/local/providers/terminal", "{not json");
  auto unknown = Serve("POST", "/local/providers/terminal", R"({"id":"nope"})");
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(general.status, 400);
  EXPECT_FALSE(general.error().empty());
  EXPECT_EQ(unknown.status, 400);
  EXPECT_FALSE(unknown.error().empty());
}

TEST_F(AgentRoutesTest, EnvAndRefreshLookAfreshOnlyWhenAsked) {
  // A node in the managed runtime comes first on the search path.
  const std::string fake = runtime_ + "/node/bin/node";
  WriteScript(fake, "#!/bin/sh\necho v99.1.0\n");
  auto first = Serve("GET", "/local/providers/env?refresh=1");
  ASSERT_EQ(first.status, 200);
  auto env = first.json();
  EXPECT_EQ(env["os"], "linux");
  EXPECT_EQ(env["runtimeDir"], runtime_);
  for (const char* tool : {"node", "npm", "git", "winget"}) {
    EXPECT_TRUE(env["tools"].contains(tool)) << tool;
  }
  EXPECT_EQ(env["tools"]["node"]["path"], fake);
  EXPECT_EQ(env["tools"]["winget"]["available"], false);

  std::filesystem::remove_all(runtime_ + "/node");
  // "true" is not "1": the cache still answers with the program that is gone.
  EXPECT_EQ(Serve("GET", "/local/providers/env?refresh=true").json()["tools"]["node"]["path"], fake);
  EXPECT_NE(Serve("GET", "/local/providers/env?refresh=1").json()["tools"]["node"].value("path", ""),
            fake);

  WriteScript(fake, "#!/bin/sh\necho v99.2.0\n");
  auto refreshed = Serve("POST", "/local/providers/refresh");
  ASSERT_EQ(refreshed.status, 200);
  auto doc = refreshed.json();
  EXPECT_EQ(doc["env"]["tools"]["node"]["path"], fake);
  EXPECT_EQ(ProviderIds(doc["providers"]), std::vector<std::string>{"scripted"});
}

TEST_F(AgentRoutesTest, UpdatesAnswerWithLocalSecondsTime) {
  for (const char* target : {"/local/providers/updates", "/local/providers/updates?id=%20scripted%20"}) {
    SCOPED_TRACE(target);
    auto a = Serve("GET", target);
    ASSERT_EQ(a.status, 200);
    auto doc = a.json();
    EXPECT_TRUE(doc["updates"].is_object());  // no npm agent is registered
    EXPECT_TRUE(doc["updates"].empty());
    const std::string at = doc.value("checkedAt", "");
    EXPECT_TRUE(RE2::FullMatch(at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << at;
    auto parsed = base::ParseRFC3339(at);
    ASSERT_TRUE(parsed);
    EXPECT_LT(std::chrono::abs(*parsed - base::Now()), std::chrono::seconds(5));
  }
}

TEST_F(AgentRoutesTest, RuntimeDirMovesOrRefusesAnUnsafeFolder) {
  EXPECT_EQ(Serve("POST", "/local/providers/runtime-dir", "{not json").status, 400);

  const std::string next = runtime_ + "-next";
  std::filesystem::create_directories(next);
  ::chmod(next.c_str(), 0700);
  auto moved = Serve("POST", "/local/providers/runtime-dir", R"({"runtimeDir":")" + next + R"("})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto doc = moved.json();
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["runtimeDir"], next);
  EXPECT_EQ(doc["env"]["runtimeDir"], next);
  EXPECT_EQ(ProviderIds(doc["providers"]), std::vector<std::string>{"scripted"});

  // Another user could plant programs in a world-writable folder: refused, nothing moves.
  const std::string open = runtime_ + "-open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0777);
  auto refused = Serve("POST", "/local/providers/runtime-dir", R"({"runtimeDir":")" + open + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.error(), HasSubstr("运行目录不安全"));
  EXPECT_EQ(procutil::GetRuntimeDir(), next);
  std::filesystem::remove_all(next);
  std::filesystem::remove_all(open);
}

TEST_F(AgentRoutesTest, CustomAgentsAreSavedInPlaceRegisteredAndDeleted) {
  EXPECT_EQ(Serve("GET", "/local/acp-agents").body, "{\"agents\":[]}\n");

  auto saved = Serve("POST", "/local/acp-agents",
                     R"({"id":"  My-Agent ","command":" /bin/true ","args":["--acp"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["agent"],
            base::Json::parse(R"({"id":"my-agent","name":"my-agent","command":"/bin/true","args":["--acp"]})"));
  EXPECT_THAT(ProviderIds(saved.json()["providers"]), ::testing::Contains("my-agent"));
  ASSERT_TRUE(registry_->Get("my-agent"));
  ASSERT_EQ(Serve("POST", "/local/acp-agents", R"({"id":"second","command":"/bin/true"})").status, 200);

  // The same id again takes its old place, and the registry has the new record.
  ASSERT_EQ(Serve("POST", "/local/acp-agents",
                  R"({"id":"my-agent","name":"Mine","command":"/bin/false","unknown":1})")
                .status,
            200);
  EXPECT_EQ(FileIds(), (std::vector<std::string>{"my-agent", "second"}));
  auto listed = Serve("GET", "/local/acp-agents").json()["agents"];
  EXPECT_EQ(listed[0]["name"], "Mine");
  EXPECT_EQ(listed[0]["command"], "/bin/false");
  EXPECT_EQ(registry_->Get("my-agent")->Info().name, "Mine");

  struct Refusal {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* error;
  } refusals[] = {
      {"POST", "/local/acp-agents", "{not json", 400, "invalid json"},
      {"POST", "/local/acp-agents", R"({"id":"x1","args":"not a list","command":"a"})", 400,
       "invalid json"},
      {"POST", "/local/acp-agents", R"({"id":"blank","command":"  "})", 400, "command 不能为空"},
      {"POST", "/local/acp-agents", R"({"id":"codex","command":"a"})", 400,
       "id \"codex\" 为内置保留名称"},
      // Built-in agents, and any registered agent that is not a custom one, are not deleted.
      {"DELETE", "/local/acp-agents/Codex", "", 400, "id \"codex\" 为内置保留名称"},
      {"DELETE", "/local/acp-agents/opencode", "", 400, "id \"opencode\" 为内置保留名称"},
      {"DELETE", "/local/acp-agents/scripted", "", 400, "id \"scripted\" 为内置保留名称"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto a = Serve(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_TRUE(registry_->Get("scripted"));

  // An unknown id rewrites the file unchanged.
  auto unknown = Serve("DELETE", "/local/acp-agents/unknown");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json()["deleted"], true);
  EXPECT_EQ(FileIds(), (std::vector<std::string>{"my-agent", "second"}));

  // The id is trimmed and lower-cased.
  auto deleted = Serve("DELETE", "/local/acp-agents/ MY-AGENT");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(FileIds(), std::vector<std::string>{"second"});
  EXPECT_FALSE(registry_->Get("my-agent"));
  EXPECT_THAT(ProviderIds(deleted.json()["providers"]),
              ::testing::Not(::testing::Contains("my-agent")));
}

TEST_F(AgentRoutesTest, SaveAndDeleteLeaveAFileTheyCannotReadAsItIs) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"not an array", [&] { ASSERT_TRUE(base::WriteFileAtomic(acpPath_, R"({"id":"kept"})")); }},
      {"not JSON", [&] { ASSERT_TRUE(base::WriteFileAtomic(acpPath_, "[{\"id\":\"kept\",")); }},
      {"a folder", [&] { std::filesystem::create_directories(acpPath_ + "/x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(acpPath_);
    c.make();
    const auto before = base::ReadFile(acpPath_);
    auto save = Serve("POST", "/local/acp-agents", R"({"id":"newer","command":"/bin/true"})");
    auto del = Serve("DELETE", "/local/acp-agents/kept");
    EXPECT_EQ(save.status, 500);
    EXPECT_THAT(save.error(), HasSubstr(acpPath_));
    EXPECT_EQ(del.status, 500);
    EXPECT_EQ(base::ReadFile(acpPath_).value_or("<unreadable>"), before.value_or("<unreadable>"));
    EXPECT_FALSE(registry_->Get("newer"));
  }
  std::filesystem::remove_all(acpPath_);

  // Without a configured file both refuse.
  Rebuild(BaseConfig());
  EXPECT_EQ(Serve("POST", "/local/acp-agents", R"({"id":"newer","command":"a"})").error(),
            "custom ACP path not configured");
  EXPECT_EQ(Serve("DELETE", "/local/acp-agents/").error(), "custom ACP path not configured");
}

TEST_F(AgentRoutesTest, ConcurrentSavesAndDeletesLoseNothing) {
  ASSERT_EQ(Serve("POST", "/local/acp-agents", R"({"id":"doomed","command":"/bin/true"})").status,
            200);
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([this, i] {
      auto a = Serve("POST", "/local/acp-agents",
                     R"({"id":"agent-)" + std::to_string(i) + R"(","command":"/bin/true"})");
      EXPECT_EQ(a.status, 200) << a.body;
    });
  }
  threads.emplace_back([this] { EXPECT_EQ(Serve("DELETE", "/local/acp-agents/doomed").status, 200); });
  for (auto& t : threads) t.join();
  auto ids = FileIds();
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) want.push_back("agent-" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  for (const auto& id : want) EXPECT_TRUE(registry_->Get(id)) << id;
}

}  // namespace
}  // namespace quorvane::server
