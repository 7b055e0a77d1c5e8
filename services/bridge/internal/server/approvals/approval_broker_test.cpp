#include "server/approvals/approval_routes.h"
#include "server/approvals/approval_broker.h"
#include "server/approvals/risk_approval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/testing/session_testing.h"
#include "server/turns/turn_diag_log.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using sessiontest::ev;
using quorvane::testing::Eventually;
using sessiontest::HubWatcher;
using sessiontest::types;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class ApprovalTest : public sessiontest::SessionsFixture {
 protected:
  std::vector<testsupport::ScriptedTurn> Script() override {
    testsupport::ScriptedTurn t;
    t.events = {ev("delta", "done it")};
    t.answer = "ok";
    return {t};
  }
  // Starts a request on a task; its result arrives through the future.
  std::future<base::Result<bool>> Ask(provider::ApprovalPrompt p,
                                      base::ContextPtr ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, p, ctx] { return srv_->approvalsForTest().requestApproval(ctx, p); });
  }
  PendingApproval WaitPending(size_t n = 1) {
    EXPECT_TRUE(Eventually("the pending approvals",
        [&] { return srv_->approvalsForTest().listPending().size() >= n; }));
    auto list = srv_->approvalsForTest().listPending();
    return list.empty() ? PendingApproval{} : list.back();
  }
  void SetApprovalTimeout(std::chrono::milliseconds ms) {
    base::TimingTable t = base::Timing();
    t.approvalTimeout = ms;
    base::SetTiming(t);
  }
};

TEST_F(ApprovalTest, RecordShapingAndDecision) {
  HubWatcher hub(*srv_);
  provider::ApprovalPrompt p;
  p.sessionId = "  s_1 ";
  p.providerId = "terminal";
  p.title = "  ";
  p.reason = "强制递归删除文件 (rm -rf)";
  p.command = " " + std::string(319, 'x') + "界 ";  // exactly 320 code points after trimming
  auto f = Ask(p);
  PendingApproval item = WaitPending();
  EXPECT_THAT(item.ID, MatchesRegex("apr_[0-9]+_[0-9]+"));
  EXPECT_EQ(item.SessionID, "s_1");
  EXPECT_EQ(item.Title, "高风险操作审批");
  EXPECT_EQ(item.RiskLevel, "high");
  EXPECT_EQ(item.Command, std::string(319, 'x') + "界");
  EXPECT_EQ(item.ExpiresAt - item.CreatedAt, std::chrono::minutes(5));

  auto decided = srv_->approvalsForTest().decide(item.ID, true);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->ID, item.ID);
  EXPECT_EQ(f.get().value_or(false), true);
  EXPECT_FALSE(srv_->approvalsForTest().decide(item.ID, false));  // already resolved
  EXPECT_TRUE(srv_->approvalsForTest().listPending().empty());

  auto events = hub.WaitFor("approval_resolved");
  ASSERT_THAT(HubWatcher::Types(events), ElementsAre("approval_requested", "approval_resolved"));
  EXPECT_EQ(events[0].Title, p.reason);
  EXPECT_EQ(events[1].Title, item.ID);
  EXPECT_EQ(events[1].SubjectID, "s_1");

  p.command = std::string(320, 'y') + "z";  // 321
  p.sessionId = "";
  p.riskLevel = " critical";  // kept as given
  auto g = Ask(p);
  item = WaitPending();
  EXPECT_EQ(item.Command, std::string(320, 'y') + "...");
  EXPECT_EQ(item.RiskLevel, " critical");
  EXPECT_EQ(item.ToJson()["sessionId"], "");  // always written
  auto requested = hub.WaitFor("approval_requested", 2);
  EXPECT_EQ(base::EncodeJson(requested.back().ToJson()).find("sessionId"), std::string::npos);
  srv_->approvalsForTest().decide(item.ID, false);
  EXPECT_EQ(g.get().value_or(true), false);
}

TEST_F(ApprovalTest, TimeOutAndCancelResolveWithoutTitle) {
  SetApprovalTimeout(80ms);
  HubWatcher hub(*srv_);
  auto timed = Ask({});
  auto r = timed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "审批超时（5分钟未响应）");

  SetApprovalTimeout(60'000ms);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto cancelled = Ask({}, ctx);
  WaitPending();
  cancel();
  r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(srv_->approvalsForTest().listPending().empty());

  auto events = hub.WaitFor("approval_resolved", 2);
  ASSERT_THAT(HubWatcher::Types(events), ElementsAre("approval_requested", "approval_resolved",
                                                     "approval_requested", "approval_resolved"));
  EXPECT_EQ(events[1].Title, "");
  EXPECT_EQ(events[3].Title, "");
}

TEST_F(ApprovalTest, AnAgentSessionIdBecomesTheDevicesSessionId) {
  auto run = std::make_shared<DetachedRun>("s_dev", "agent-77", "p", nullptr);
  ASSERT_TRUE(srv_->runsForTest().tryRegisterRunOrEnqueue(run, nullptr).first);
  provider::ApprovalPrompt p;
  p.sessionId = "agent-77";
  auto f = Ask(p);
  EXPECT_EQ(WaitPending().SessionID, "s_dev");
  srv_->approvalsForTest().decide(WaitPending().ID, true);
  f.get();
  srv_->runsForTest().unregisterRun(run);
}

TEST_F(ApprovalTest, DeviceAndConsoleRoutes) {
  auto listed = Call("GET", "/api/v1/approvals");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(base::EncodeJson(listed.json), R"({"items":[]})");
  sessiontest::Recorder local;
  writeResult(local, httpx::Request(), Access::kConsole, handleListApprovals(srv_->approvalsForTest()));
  EXPECT_EQ(local.Body(), "{\"items\":[]}\n");

  struct Case {
    const char* decision;  // nullptr: no key
    bool approves;
  };
  const Case cases[] = {{"approve", true},   {" APPROVE\t", true}, {"Approve", true},
                        {"approved", false}, {"yes", false},       {"allow", false},
                        {"deny", false},     {"", false},          {nullptr, false}};
  for (bool console : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(console ? "console " : "device ") + (c.decision ? c.decision : "-"));
      provider::ApprovalPrompt p;
      p.title = "t";
      auto f = Ask(p);
      const std::string id = WaitPending().ID;
      base::Json body = base::Json::object();
      if (c.decision) body["decision"] = c.decision;
      base::Json reply;
      int status;
      if (console) {
        auto req = device_.Request("POST", "/local/approvals/" + id + "/decide");
        req.req.SetBody(std::make_shared<sessiontest::StringBody>(base::EncodeJson(body)));
        sessiontest::Recorder w;
        writeResult(w, req.req, Access::kConsole, handleLocalDecideApproval(srv_->approvalsForTest(), req.req, id));
        status = w.Status();
        reply = *base::ParseJson(w.Body());
      } else {
        auto r = Call("POST", "/api/v1/approvals/" + id + "/decide", body);
        status = r.status;
        reply = r.json;
      }
      EXPECT_EQ(status, 200);
      EXPECT_EQ(reply["ok"], true);
      EXPECT_EQ(reply["approved"], c.approves);
      EXPECT_EQ(reply["item"]["id"], id);
      EXPECT_EQ(f.get().value_or(!c.approves), c.approves);
    }
  }

  auto again =
      Call("POST", "/api/v1/approvals/apr_1_1/decide", base::Json{{"decision", "approve"}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json["error"], "approval not found or already resolved");
  auto noBody = Call("POST", "/api/v1/approvals/apr_1_1/decide");
  EXPECT_EQ(noBody.status, 400);
  EXPECT_EQ(noBody.json["error"], "invalid encrypted envelope");

  auto bad = device_.Request("POST", "/local/approvals/x/decide");
  bad.req.SetBody(std::make_shared<sessiontest::StringBody>("{not json"));
  sessiontest::Recorder w;
  writeResult(w, bad.req, Access::kConsole, handleLocalDecideApproval(srv_->approvalsForTest(), bad.req, "x"));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"invalid json\"}\n");
  auto gone = device_.Request("POST", "/local/approvals/x/decide");
  gone.req.SetBody(std::make_shared<sessiontest::StringBody>("{\"decision\":\"approve\"}"));
  sessiontest::Recorder w2;
  writeResult(w2, gone.req, Access::kConsole, handleLocalDecideApproval(srv_->approvalsForTest(), gone.req, "x"));
  EXPECT_EQ(w2.Status(), 404);
  EXPECT_EQ(w2.Body(), "{\"error\":\"approval not found or already resolved\"}\n");
}

TEST_F(ApprovalTest, ListIsOldestFirstAndIdsCount) {
  std::vector<std::future<base::Result<bool>>> asks;
  for (int i = 0; i < 3; ++i) {
    provider::ApprovalPrompt p;
    p.title = "t" + std::to_string(i);
    asks.push_back(Ask(p));
    WaitPending(i + 1);
  }
  auto list = srv_->approvalsForTest().listPending();
  ASSERT_EQ(list.size(), 3u);
  std::vector<int64_t> seqs;
  for (const auto& a : list) {
    EXPECT_THAT(a.Title, MatchesRegex("t[0-2]"));
    seqs.push_back(std::stoll(a.ID.substr(a.ID.rfind('_') + 1)));
  }
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(list[0].Title, "t0");
  for (const auto& a : list) srv_->approvalsForTest().decide(a.ID, false);
  for (auto& f : asks) EXPECT_EQ(f.get().value_or(true), false);
}

// The risky-prompt courses of a turn, end to end through the device route.
class RiskyTurnTest : public ApprovalTest {};

TEST_F(RiskyTurnTest, ApprovedDeniedTimedOutAndCancelled) {
  enum class Course { kApprove, kDeny, kTimeOut, kCancel };
  for (Course course : {Course::kApprove, Course::kDeny, Course::kTimeOut, Course::kCancel}) {
    SCOPED_TRACE(static_cast<int>(course));
    ASSERT_TRUE(
        Eventually("the running tasks to end",
            [&] { return srv_->runningTasksForTest() == 0; }));  // before the table changes
    SetApprovalTimeout(course == Course::kTimeOut ? 100ms : 60'000ms);
    auto s = NewSession();
    HubWatcher hub(*srv_);
    const size_t callsBefore = agent_->Requests().size();
    auto c = Stream("POST", "/api/v1/sessions/" + s.ID + "/messages",
                    base::Json{{"prompt", "please run rm -rf build"}});
    if (course != Course::kTimeOut) {
      PendingApproval item = WaitPending();
      EXPECT_EQ(item.SessionID, s.ID);
      EXPECT_EQ(item.ProviderID, "scripted");
      EXPECT_EQ(item.Title, s.Title);
      EXPECT_EQ(item.Command, "please run rm -rf build");
      EXPECT_EQ(item.RiskLevel, "critical");
      if (course == Course::kCancel) {
        EXPECT_EQ(Call("POST", "/api/v1/sessions/" + s.ID + "/cancel").json["cancelled"], true);
      } else {
        std::this_thread::sleep_for(60ms);  // the wait counts in the turn's elapsed time
        auto r = Call("POST", "/api/v1/approvals/" + item.ID + "/decide",
                      base::Json{{"decision", course == Course::kApprove ? "approve" : "deny"}});
        EXPECT_EQ(r.status, 200);
      }
    }
    c->Join();
    auto frames = Frames(*c);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(
        frames[1]["text"],
        "⚠️ 检测到高风险操作，等待人工审批：强制递归删除文件 (rm -rf)");
    switch (course) {
      case Course::kApprove:
        EXPECT_THAT(types(frames), ElementsAre("user_prompt", "status", "status", "delta", "done"));
        EXPECT_EQ(frames[2]["text"], "✅ 审批已通过，继续执行中...");
        EXPECT_GE(srv_->diagLogForTest().recent().back().ElapsedMs, 60);
        break;
      case Course::kDeny:
        EXPECT_THAT(types(frames), ElementsAre("user_prompt", "status", "error"));
        EXPECT_EQ(frames[2]["text"], "已拒绝高风险操作");
        break;
      case Course::kTimeOut:
        EXPECT_EQ(frames[2]["text"], "高风险操作审批未通过：审批超时（5分钟未响应）");
        break;
      case Course::kCancel:
        EXPECT_EQ(frames[2]["text"], "高风险操作审批未通过：context canceled");
        break;
    }
    EXPECT_EQ(agent_->Requests().size(), callsBefore + (course == Course::kApprove ? 1 : 0));
    // A refused or failed approval leaves in the record how the turn ended.
    auto stored = *store_->Get(s.ID);
    ASSERT_EQ(stored.Messages.size(), 2u);
    const char* ending[] = {nullptr, "[已拒绝高风险操作]",
                            "[高风险操作审批未通过：审批超时（5分钟未响应）]", "[已中断当前任务]"};
    if (course != Course::kApprove) {
      EXPECT_EQ(stored.Messages[1].Content, ending[static_cast<int>(course)]);
    }
    auto events = hub.WaitFor("session_finished");
    EXPECT_THAT(HubWatcher::Types(events), ElementsAre("session_started", "approval_requested",
                                                       "approval_resolved", "session_finished"));
  }
}

// An agent's question about a tool call: the status says it waits, then how it ended; the
// waiting and failed statuses are catalogue texts with their codes.
TEST(AnnouncingApprover, SaysWhileAToolCallWaitsAndHowItEnded) {
  const RiskApprovalTexts texts{.waiting = {"t.waiting", "waiting: {reason}"}, .approved = "approved",
                                .denied = "denied", .failed = {"t.failed", "failed: {cause}"}};
  struct Case {
    const char* name;
    base::Result<bool> decision;
    std::vector<std::string> statuses;
  } cases[] = {
      {"approved", true, {"t.waiting|waiting: the reason", "approved"}},
      {"denied", false, {"t.waiting|waiting: the reason", "denied"}},
      {"no decision", base::Fail("timed out"), {"t.waiting|waiting: the reason", "t.failed|failed: timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> statuses;
    auto approver = announcingApprover(
        [&](const base::ContextPtr&, const provider::ApprovalPrompt& p) -> base::Result<bool> {
          statuses.push_back("asked " + p.command);
          return c.decision;
        },
        texts, [&](const base::Text& text) {
          statuses.push_back(text.Coded() ? text.code + "|" + text.message : text.message);
        });
    provider::ApprovalPrompt ask;
    ask.reason = "the reason";
    ask.command = "rm -rf build";
    auto got = approver(base::Context::Background(), ask);
    EXPECT_EQ(got.has_value(), c.decision.has_value());
    std::vector<std::string> want = c.statuses;
    want.insert(want.begin() + 1, "asked rm -rf build");
    EXPECT_EQ(statuses, want);
  }
  EXPECT_FALSE(announcingApprover({}, texts, [](const base::Text&) {}));
}

}  // namespace
}  // namespace quorvane::server
