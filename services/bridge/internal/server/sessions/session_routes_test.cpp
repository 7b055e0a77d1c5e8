#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/testing/session_testing.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using sessiontest::HubWatcher;
using sessiontest::types;
using ::testing::ElementsAre;

class SessionRoutesTest : public sessiontest::SessionsFixture {
 protected:
  std::vector<testsupport::ScriptedTurn> Script() override {
    testsupport::ScriptedTurn t;
    t.answer = "ok";
    return {t};
  }
};

TEST_F(SessionRoutesTest, CreateChecksProviderAndWorkspace) {
  HubWatcher hub(*srv_);
  auto r = Call("POST", "/api/v1/sessions",
                base::Json{{"providerId", "scripted"},
                           {"title", "  Fix login "},
                           {"workdir", ""},
                           {"model", " m1 "}});
  ASSERT_EQ(r.status, 201) << r.raw;
  const base::Json& s = r.json["session"];
  EXPECT_EQ(s["title"], "Fix login");
  EXPECT_EQ(s["workdir"], work_);  // blank: the first allowed directory
  EXPECT_EQ(s["model"], "m1");
  EXPECT_EQ(s["messages"], base::Json::array());
  auto events = hub.WaitFor("session_created");
  EXPECT_EQ(events.at(0).SubjectID, s["id"].get<std::string>());
  EXPECT_EQ(events.at(0).Title, "Fix login");
  EXPECT_EQ(store_->Get(s["id"].get<std::string>())->Title, "Fix login");

  struct Case {
    base::Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{{"providerId", "Scripted"}}, 400, "unknown providerId"},  // exact, no folding
      {{{"providerId", "scripted"}, {"workdir", "/etc"}},
       403,
       "workdir is outside allowed whitelist"},
      {{{"providerId", "scripted"}, {"workdir", work_ + "/../elsewhere"}},
       403,
       "workdir is outside allowed whitelist"},
      {{{"providerId", 5}}, 400, "json: key \"providerId\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::EncodeJson(c.body));
    auto bad = Call("POST", "/api/v1/sessions", c.body);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_EQ(bad.json["error"], c.error);
  }
  auto noBody = Call("POST", "/api/v1/sessions");
  EXPECT_EQ(noBody.status, 400);
  EXPECT_EQ(noBody.json["error"], "invalid encrypted envelope");
  EXPECT_EQ(store_->List().size(), 1u);

  auto sub = Call("POST", "/api/v1/sessions",
                  base::Json{{"providerId", "scripted"}, {"workdir", work_ + "/app/new"}});
  EXPECT_EQ(sub.status, 201);
  EXPECT_EQ(sub.json["session"]["projectName"], "new");
}

TEST_F(SessionRoutesTest, OpenPagesMessages) {
  auto s = NewSession();
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(store_->AppendMessage(s.ID, "user", std::to_string(i), ""));
  struct Case {
    const char* query;
    int first, count, start;
    bool hasMore;
  };
  const Case cases[] = {
      {"?before=10&limit=3", 7, 3, 7, true},
      {"?before=2&limit=5", 0, 2, 0, false},
      {"?before=abc&limit=3", 47, 3, 47, true},
      {"?before=75&limit=3", 47, 3, 47, true},
      {"?before=-1&limit=3", 47, 3, 47, true},
      {"?before=10", 0, 10, 0, false},
      {"?before=10&limit=0", 0, 10, 0, false},
      {"?before=0&limit=3", 0, 0, 0, false},
      {"?limit=49", 1, 49, 1, true},
      {"?limit=+1000000000000", 0, 50, 0, false},
      {"?before=%2010%20&limit=%202", 8, 2, 8, true},
      {"", 0, 50, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/v1/sessions/" + s.ID + c.query);
    ASSERT_EQ(r.status, 200);
    const base::Json& d = r.json["session"];
    ASSERT_EQ(d["messages"].size(), static_cast<size_t>(c.count));
    if (c.count > 0) {
      EXPECT_EQ(d["messages"][0]["content"], std::to_string(c.first));
    }
    EXPECT_EQ(d["totalMessages"], 50);
    EXPECT_EQ(d["startIndex"], c.start);
    EXPECT_EQ(d["hasMore"], c.hasMore);
    EXPECT_TRUE(r.json["queue"].is_null());
  }
  auto r = Call("GET", "/api/v1/sessions/" + s.ID + "?before=1");
  std::vector<std::string> keys;
  for (auto it = r.json["session"].begin(); it != r.json["session"].end(); ++it)
    keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "providerId", "projectName", "title", "workdir", "source",
                                "artifactCount", "updatedAt", "messages", "artifacts",
                                "totalMessages", "startIndex", "hasMore"));
  EXPECT_EQ(r.json["session"]["source"], "bridge");
  EXPECT_EQ(r.json["session"]["projectName"], "app");

  auto missing = Call("GET", "/api/v1/sessions/s_none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "session not found");
  EXPECT_EQ(Call("GET", "/api/v1/sessions/agy_abc").status, 404);
}

TEST_F(SessionRoutesTest, SendRefusals) {
  auto ok = NewSession();
  auto gone = store_->Create("retired-agent", "G", work_, "");
  auto outside = store_->Create("scripted", "O", "/etc", "");
  struct Case {
    std::string id;
    std::optional<base::Json> body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"s_none", base::Json{{"prompt", "x"}}, 404, "session not found"},
      {gone.ID, base::Json{{"prompt", "x"}}, 400, "provider unavailable"},
      {outside.ID, base::Json{{"prompt", "x"}}, 403, "workdir is outside allowed whitelist"},
      {ok.ID, base::Json{{"prompt", " \n "}}, 400, "prompt is required"},
      {ok.ID, std::nullopt, 400, "prompt is required"},
      {ok.ID, base::Json{{"prompt", 1}}, 400, "prompt is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Call("POST", "/api/v1/sessions/" + c.id + "/messages", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json["error"], c.error);
  }
  EXPECT_TRUE(agent_->Requests().empty());
  EXPECT_TRUE(store_->Get(ok.ID)->Messages.empty());
}

TEST_F(SessionRoutesTest, ListDeleteAndQueueRoutes) {
  auto a = NewSession("A");
  auto list = Call("GET", "/api/v1/sessions");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["sessions"].size(), 1u);
  EXPECT_EQ(list.json["sessions"][0]["id"], a.ID);
  EXPECT_EQ(list.json["sessions"][0]["source"], "bridge");

  HubWatcher hub(*srv_);
  for (const std::string& id : {a.ID, std::string("cdx_elsewhere")}) {
    auto r = Call("DELETE", "/api/v1/sessions/" + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(base::EncodeJson(r.json), R"({"deleted":true})");
  }
  auto events = hub.WaitFor("session_deleted", 2);
  EXPECT_EQ(events.at(1).SubjectID, "cdx_elsewhere");
  EXPECT_EQ(Call("GET", "/api/v1/sessions").json["sessions"],
            base::Json::array());  // cache dropped

  // A queue of two behind a registered run; removal by id and clearing.
  auto b = NewSession("B");
  ASSERT_TRUE(
      srv_->runsForTest().tryRegisterRunOrEnqueue(std::make_shared<DetachedRun>(b.ID, "", "p", nullptr), nullptr)
          .first);
  for (const char* p : {"one", "two"}) {
    QueuedTurn t;
    t.Prompt = p;
    srv_->runsForTest().tryRegisterRunOrEnqueue(std::make_shared<DetachedRun>(b.ID, "", p, nullptr), &t);
  }
  auto open = Call("GET", "/api/v1/sessions/" + b.ID);
  ASSERT_EQ(open.json["queue"].size(), 2u);
  const std::string first = open.json["queue"][0]["id"];
  auto removed = Call("DELETE", "/api/v1/sessions/" + b.ID + "/queue?qid=%20" + first + "%20");
  ASSERT_EQ(removed.json["queue"].size(), 1u);
  EXPECT_EQ(removed.json["queue"][0]["prompt"], "two");
  auto cleared = Call("DELETE", "/api/v1/sessions/" + b.ID + "/queue");
  EXPECT_EQ(base::EncodeJson(cleared.json), R"({"queue":null})");

  // A deleted session's queue goes with it.
  QueuedTurn t;
  t.Prompt = "three";
  srv_->runsForTest().tryRegisterRunOrEnqueue(std::make_shared<DetachedRun>(b.ID, "", "p", nullptr), &t);
  ASSERT_EQ(srv_->runsForTest().listQueue(b.ID).size(), 1u);
  EXPECT_EQ(Call("DELETE", "/api/v1/sessions/" + b.ID).status, 200);
  EXPECT_TRUE(srv_->runsForTest().listQueue(b.ID).empty());
  srv_->runsForTest().unregisterRun(srv_->runsForTest().getRun(b.ID, ""));
}

}  // namespace
}  // namespace quorvane::server
