// The sync document and the cache flush through the server's entry: signed device requests and
// console requests, their replies and their hub events.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/testing/session_testing.h"
#include "server/sessions/sync_routes.h"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;
using sessiontest::HubWatcher;
using sessiontest::Recorder;
using sessiontest::StringBody;
using ::testing::ElementsAre;

class SyncRoutesTest : public sessiontest::SessionsFixture {
 protected:
  // A console request as a local program makes it, answered synchronously.
  struct Answer {
    int status;
    base::Json json;
  };
  Answer Local(const std::string& method, const std::string& target, const std::string& body = "") {
    httpx::Request r =
        sessiontest::BareRequest(method, target, "127.0.0.1:7890", "127.0.0.1:5000");
    r.header.Set("X-Quorvane-Local-Token", srv_->LocalToken());
    r.contentLength = static_cast<int64_t>(body.size());
    r.SetBody(std::make_shared<StringBody>(body));
    Recorder w;
    srv_->ServeHTTP(w, r);
    return {w.Status(), base::ParseJson(w.Body()).value_or(base::Json())};
  }
  std::string data() const { return dir_ + "/gw"; }
  // The server anew over the data folder data().
  void WithDataDir() {
    ServerConfig config = BaseConfig();
    config.dataDir = data();
    Rebuild(std::move(config));
  }
  static std::vector<std::string> sources(const std::vector<HubEvent>& events,
                                          const std::string& type) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e.Source);
    }
    return out;
  }
};

TEST_F(SyncRoutesTest, DevicesAndTheConsoleShareTheDocument) {
  WithDataDir();
  HubWatcher hub(*srv_);
  auto fresh = Call("GET", "/api/v1/sync");
  ASSERT_EQ(fresh.status, 200) << fresh.raw;
  EXPECT_EQ(fresh.json, base::Json::parse(R"({"updatedAt":"0001-01-01T00:00:00Z"})"));

  auto put = Call("PUT", "/api/v1/sync",
                  base::Json::parse(R"({"watchedSessions":["cdx_1"],
                                        "promptTemplates":[{"id":"t","title":"T","prompt":"p",
                                                            "autoSend":false}]})"));
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.json["watchedSessions"], base::Json::array({"cdx_1"}));
  EXPECT_FALSE(put.json["promptTemplates"][0].contains("autoSend"));

  auto local = Local("PUT", "/local/sync", R"({"collapsedProjects":["app"],"watchedSessions":null})");
  ASSERT_EQ(local.status, 200);
  EXPECT_EQ(local.json["collapsedProjects"], base::Json::array({"app"}));
  EXPECT_EQ(local.json["watchedSessions"], base::Json::array({"cdx_1"}));

  auto events = hub.WaitFor("sync_updated", 2);
  EXPECT_THAT(sources(events, "sync_updated"), ElementsAre("mobile", "desktop"));
  // Both forms read the same document, which the file holds too.
  auto got = Local("GET", "/local/sync");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.json, local.json);
  EXPECT_EQ(Call("GET", "/api/v1/sync").json, local.json);
  EXPECT_EQ(base::ParseJson(base::ReadFile(data() + "/workspace_sync.json").value_or(""))
                .value_or(base::Json()),
            local.json);
}

TEST_F(SyncRoutesTest, BadBodiesAndFailedWritesChangeNothingAndAnnounceNothing) {
  WithDataDir();
  ASSERT_EQ(Local("PUT", "/local/sync", R"({"watchedSessions":["a"]})").status, 200);
  HubWatcher hub(*srv_);
  for (const char* body : {"", "{", R"({"promptTemplates":"x"})", R"({"watchedSessions":[1]})"}) {
    SCOPED_TRACE(body);
    auto r = Local("PUT", "/local/sync", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.json["error"].is_string());
  }
  auto sealed = Call("PUT", "/api/v1/sync", base::Json::parse(R"({"collapsedProjects":{}})"));
  EXPECT_EQ(sealed.status, 400);
  EXPECT_TRUE(sealed.json["error"].is_string()) << sealed.raw;  // sealed like the reply
  EXPECT_EQ(Local("GET", "/local/sync").json["watchedSessions"], base::Json::array({"a"}));

  // The data folder becomes a file: the write fails, the change stays in memory only.
  fs::remove_all(data());
  std::ofstream(data()) << "x";
  auto failed = Local("PUT", "/local/sync", R"({"watchedSessions":["b"]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.json.value("error", "").empty());
  auto dev = Call("PUT", "/api/v1/sync", base::Json::parse(R"({"watchedSessions":["c"]})"));
  EXPECT_EQ(dev.status, 500);
  EXPECT_EQ(Local("GET", "/local/sync").json["watchedSessions"], base::Json::array({"c"}));
  EXPECT_TRUE(sources(hub.Drain(), "sync_updated").empty());
}

TEST_F(SyncRoutesTest, FlushRebuildsAndWritesBothFiles) {
  WithDataDir();
  NewSession("one");
  ASSERT_EQ(Local("PUT", "/local/sync", R"({"watchedSessions":["w"]})").status, 200);
  fs::remove(data() + "/workspace_sync.json");
  HubWatcher hub(*srv_);

  auto dev = Call("POST", "/api/v1/cache/flush");
  ASSERT_EQ(dev.status, 200) << dev.raw;
  EXPECT_EQ(dev.json["ok"], true);
  auto file = base::ParseJson(base::ReadFile(data() + "/sessions_cache.json").value_or(""));
  ASSERT_TRUE(file && file->is_array());
  EXPECT_EQ(dev.json["sessions"], file->size());
  EXPECT_GE(file->size(), 1u);
  // The sync document is written again from memory.
  EXPECT_TRUE(fs::exists(data() + "/workspace_sync.json"));

  // A session created since shows in the next flush at once.
  NewSession("two");
  srv_->sessionsForTest().invalidateSessionsCache();
  auto local = Local("POST", "/local/cache/flush");
  ASSERT_EQ(local.status, 200);
  EXPECT_EQ(local.json["sessions"], dev.json["sessions"].get<int>() + 1);
  EXPECT_TRUE(local.json["flushedAt"].get<std::string>().ends_with("Z"));
  auto events = hub.WaitFor("cache_flushed", 2);
  EXPECT_THAT(sources(events, "cache_flushed"), ElementsAre("mobile", "desktop"));
}

TEST_F(SyncRoutesTest, WithoutADataDirectoryTheRoutesStillAnswer) {
  HubWatcher hub(*srv_);
  auto put = Local("PUT", "/local/sync", R"({"watchedSessions":["a"]})");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.json, base::Json::parse(R"({"updatedAt":"0001-01-01T00:00:00Z"})"));
  EXPECT_EQ(Call("GET", "/api/v1/sync").json, put.json);
  auto flush = Call("POST", "/api/v1/cache/flush");
  ASSERT_EQ(flush.status, 200);
  EXPECT_EQ(flush.json["ok"], true);
  auto events = hub.WaitFor("cache_flushed");
  EXPECT_THAT(sources(events, "cache_flushed"), ElementsAre("mobile"));
  EXPECT_TRUE(sources(events, "sync_updated").empty());
  EXPECT_FALSE(fs::exists(data() + "/sessions_cache.json"));
}

}  // namespace
}  // namespace quorvane::server
