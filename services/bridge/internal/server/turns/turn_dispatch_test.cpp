#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/core.h>

#include "base/log.h"
#include "base/task_group.h"
#include "server/testing/session_testing.h"
#include "server/turns/turn_diag_log.h"
#include "server/turns/turn_dispatch.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using sessiontest::ev;
using quorvane::testing::Eventually;
using sessiontest::HubWatcher;
using sessiontest::types;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ScriptedTurn;

std::string emoji(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  return out;
}

class TurnTest : public sessiontest::SessionsFixture {
 protected:
  void TearDown() override {
    // A test that stopped early leaves no turn waiting at a gate.
    for (const char* gate : {"hold", "fail"}) agent_->Release(gate);
    SessionsFixture::TearDown();
  }
  std::vector<ScriptedTurn> Script() override {
    std::vector<ScriptedTurn> s;
    ScriptedTurn hello;
    hello.match = "hello";
    hello.events = {ev("status", "working"),
                    ev("session", "", "", "agent-1"),
                    ev("thought", "  let me see "),
                    ev("delta", "Hi"),
                    ev("delta", " there"),
                    ev("tool", " main.go ", " edit "),
                    ev("tool", "ls", "")};
    hello.answer = "Hi there";
    hello.sessionId = "agent-1";
    s.push_back(hello);

    ScriptedTurn fail;
    fail.match = "fail";
    fail.events = {ev("session", "", "", "agent-9"), ev("delta", "partial")};
    fail.gate = "fail";
    fail.failWith = "agent crashed";
    fail.sessionId = "agent-9";
    s.push_back(fail);

    ScriptedTurn block;
    block.match = "block";
    block.events = {ev("delta", "waiting")};
    block.blockUntilCancelled = true;
    s.push_back(block);

    ScriptedTurn hold;
    hold.match = "hold";
    hold.events = {ev("delta", "a"), ev("delta", "b")};
    hold.gate = "hold";
    hold.answer = "held";
    s.push_back(hold);

    ScriptedTurn empty;
    empty.match = "empty";
    empty.events = {ev("delta", "x")};
    s.push_back(empty);

    ScriptedTurn think;
    think.match = "think";
    for (int i = 0; i < 30; ++i) think.events.push_back(ev("thought", emoji(100)));
    for (int i = 0; i < 30; ++i)
      think.events.push_back(ev("tool", "s" + std::to_string(i), i ? "t" : "  "));
    think.answer = "thought hard";
    s.push_back(think);

    ScriptedTurn flood;  // goes on until it is stopped
    flood.match = "flood";
    for (int i = 0; i < 40; ++i) flood.events.push_back(ev("delta", std::string(1000, 'z')));
    flood.blockUntilCancelled = true;
    s.push_back(flood);

    ScriptedTurn chatty;  // names its session with every event, as some agents do
    chatty.match = "chatty";
    for (int i = 0; i < 5; ++i) {
      chatty.events.push_back(ev("session", "", "", "agent-c"));
      chatty.events.push_back(ev("delta", "x"));
    }
    chatty.answer = "chatted";
    s.push_back(chatty);

    ScriptedTurn longId;  // an agent session id far longer than any real one
    longId.match = "long id";
    longId.events = {ev("session", "", "", std::string(300, 'L')), ev("delta", "ok")};
    longId.sessionId = std::string(300, 'L');
    longId.answer = "ok";
    s.push_back(longId);

    ScriptedTurn ids;  // many distinct ids, each of a plausible length
    ids.match = "many ids";
    for (int i = 0; i < 100; ++i) {
      ids.events.push_back(ev("session", "", "", fmt::format("{:0>200}", i)));
    }
    ids.answer = "ids";
    s.push_back(ids);

    ScriptedTurn echo;  // everything else
    echo.events = {ev("delta", "{prompt}|{model}|{effort}|{remoteSessionId}")};
    echo.answer = "echo {prompt}";
    s.push_back(echo);
    return s;
  }

  std::unique_ptr<sessiontest::StreamCall> Send(const store::Session& s, const std::string& prompt,
                                                const std::string& model = "") {
    base::Json body = {{"prompt", prompt}};
    if (!model.empty()) body["model"] = model;
    return Stream("POST", "/api/v1/sessions/" + s.ID + "/messages", body);
  }
  // A turn of `s` with `prompt`, given to a dispatcher directly.
  TurnSpec SpecFor(const store::Session& s, const std::string& prompt) {
    TurnSpec spec;
    spec.sessionId = s.ID;
    spec.detail = *srv_->sessionsForTest().loadAnySession(s.ID);
    spec.provider = agent_;
    spec.workdir = work_;
    spec.prompt = prompt;
    return spec;
  }
  // Plays `prompt` of `s` on a dispatcher of its own whose turns take at most 10,000 bytes from
  // their agent; gives the finished run.
  std::shared_ptr<DetachedRun> RunBounded(const store::Session& s, const std::string& prompt,
                                          DiagLog& diag) {
    base::TaskGroup tasks;
    TurnDispatcher bounded({store_, registry_, srv_->runsForTest(), srv_->sessionsForTest(),
                            srv_->approvalsForTest(), srv_->settingsForTest(), diag, tasks,
                            base::RealClock(), 10'000});
    auto out = bounded.dispatchOrEnqueueTurn(SpecFor(s, prompt));
    if (!out.run) return nullptr;
    EXPECT_TRUE(Eventually("the bounded turn to end", [&] { return out.run->finished(); }));
    out.run->unsubscribe(out.subscription.reader);
    tasks.Shutdown();
    return out.run;
  }
  // Sends and waits for the response to end.
  std::vector<base::Json> SendAndRead(const store::Session& s, const std::string& prompt,
                                      const std::string& model = "") {
    auto c = Send(s, prompt, model);
    c->Join();
    return Frames(*c);
  }
};

TEST_F(TurnTest, OrdinaryTurnStreamsStoresAndRecords) {
  auto s = NewSession("", "m-sess");
  HubWatcher hub(*srv_);
  auto c = Send(s, "  hello\n");
  c->Join();
  EXPECT_EQ(c->w.Status(), 200);
  EXPECT_EQ(c->w.Header().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(c->w.Header().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(c->w.Body().rfind(": connected\n\ndata: ", 0), 0u);
  auto frames = Frames(*c);
  EXPECT_THAT(types(frames), ElementsAre("user_prompt", "status", "session", "thought", "delta",
                                         "delta", "tool", "tool", "done"));
  EXPECT_EQ(frames[0]["text"], "hello");  // trimmed
  EXPECT_EQ(frames[4]["text"], "Hi");     // live pieces arrive one by one
  EXPECT_EQ(base::EncodeJson(frames.back()), R"({"type":"done","remoteSessionId":"agent-1"})");

  auto stored = *store_->Get(s.ID);
  EXPECT_EQ(stored.RemoteSessionID, "agent-1");
  EXPECT_EQ(stored.Title, "hello");
  ASSERT_EQ(stored.Messages.size(), 2u);
  EXPECT_EQ(stored.Messages[0].Role, "user");
  EXPECT_EQ(stored.Messages[1].Content, "Hi there");
  EXPECT_EQ(stored.Messages[1].Thought, "let me see");
  EXPECT_EQ(stored.Messages[1].ToolSteps,
            (std::vector<store::ToolStep>{{"edit", "main.go"}, {"tool", "ls"}}));
  EXPECT_EQ(agent_->Requests().at(0).model, "m-sess");  // no agent-side id yet: the session's

  auto events = hub.WaitFor("session_finished");
  EXPECT_THAT(HubWatcher::Types(events), ElementsAre("session_started", "session_finished"));
  auto diag = srv_->diagLogForTest().recent();
  ASSERT_FALSE(diag.empty());
  EXPECT_EQ(diag.back().Action, "send_message");
  EXPECT_EQ(diag.back().SessionID, s.ID);
  EXPECT_EQ(diag.back().Provider, "scripted");
  EXPECT_EQ(diag.back().Model, "m-sess");
  EXPECT_TRUE(diag.back().OK);
  EXPECT_TRUE(Eventually("the run to end",
      [&] { return srv_->runsForTest().getRun(s.ID, "") == nullptr; }));
  EXPECT_FALSE(srv_->sessionsForTest().loadAnySession(s.ID)->Running);
}

TEST_F(TurnTest, FailureKeepsTheAgentSessionIdAndTheQueueWaits) {
  auto s = NewSession();
  auto c = Send(s, "fail now");
  ASSERT_TRUE(Eventually("the agent to start its turn", [&] { return agent_->Running() == 1; }));
  EXPECT_TRUE(srv_->sessionsForTest().loadAnySession(s.ID)->Running);
  // Stored as soon as announced (the agent counts as running a moment before it announces).
  EXPECT_TRUE(Eventually("the agent's session id to be stored",
      [&] { return store_->Get(s.ID)->RemoteSessionID == "agent-9"; }))
      << store_->Get(s.ID)->RemoteSessionID;
  auto queued = SendAndRead(s, "later");
  EXPECT_THAT(types(queued), ElementsAre("queued"));
  agent_->Release("fail");
  c->Join();
  auto frames = Frames(*c);
  EXPECT_EQ(frames.back()["type"], "error");
  EXPECT_EQ(frames.back()["text"], "agent crashed");
  // The record says how the turn ended, after what the agent had answered so far.
  auto stored = *store_->Get(s.ID);
  ASSERT_EQ(stored.Messages.size(), 2u);
  EXPECT_EQ(stored.Messages[1].Role, "assistant");
  EXPECT_EQ(stored.Messages[1].Content, "partial\n\n[agent crashed]");
  EXPECT_EQ(srv_->diagLogForTest().recent().back().Error, "agent crashed");
  EXPECT_FALSE(srv_->diagLogForTest().recent().back().OK);

  // No advance after a failed turn: the queued prompt waits for a flush. An advance would run
  // on the turn's own task, so once no task runs it would have happened.
  ASSERT_TRUE(Eventually("the running tasks to end", [&] { return srv_->runningTasksForTest() == 0; }));
  EXPECT_EQ(srv_->runsForTest().listQueue(s.ID).size(), 1u);
  EXPECT_EQ(Call("POST", "/api/v1/sessions/" + s.ID + "/queue/flush").json["ok"], true);
  ASSERT_TRUE(Eventually("four stored messages",
      [&] { return store_->Get(s.ID)->Messages.size() == 4; }));
  EXPECT_EQ(store_->Get(s.ID)->Messages[3].Content, "echo later");
  EXPECT_TRUE(srv_->runsForTest().listQueue(s.ID).empty());
}

TEST_F(TurnTest, ThreeQueuedPromptsRunInOrderAfterASuccessfulTurn) {
  auto s = NewSession("T", "m-sess");
  HubWatcher hub(*srv_);
  auto first = Send(s, "hold");
  ASSERT_TRUE(Eventually("the agent to start its turn", [&] { return agent_->Running() == 1; }));
  for (const char* p : {"q1", "q2", "q3"}) {
    auto c = Send(s, p, std::string(p) == "q2" ? "m-two" : "");
    c->Join();
    EXPECT_THAT(types(Frames(*c)), ElementsAre("queued"));
    EXPECT_THAT(c->w.Body(), ::testing::Not(HasSubstr(": connected")));
    EXPECT_EQ(c->w.Header().Get("X-Accel-Buffering"), "");
  }
  auto q = srv_->runsForTest().listQueue(s.ID);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Source, "mobile");
  EXPECT_EQ(q[0].Model, "m-sess");
  agent_->Release("hold");
  first->Join();
  ASSERT_TRUE(Eventually("eight stored messages",
      [&] { return store_->Get(s.ID)->Messages.size() == 8; }));
  auto msgs = store_->Get(s.ID)->Messages;
  std::vector<std::string> contents;
  for (const auto& m : msgs) contents.push_back(m.Content);
  EXPECT_THAT(contents,
              ElementsAre("hold", "held", "q1", "echo q1", "q2", "echo q2", "q3", "echo q3"));
  auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].model, "m-two");

  auto events = hub.WaitFor("session_finished", 4);
  std::vector<std::string> shape;
  for (const auto& e : events)
    shape.push_back(e.Type + (e.QueueCount ? std::to_string(e.QueueCount) : ""));
  EXPECT_THAT(shape, ElementsAre("session_started", "queue_changed1", "queue_changed2",
                                 "queue_changed3", "session_finished", "queue_changed2",
                                 "session_started", "session_finished", "queue_changed1",
                                 "session_started", "session_finished", "queue_changed",
                                 "session_started", "session_finished"));
}

TEST_F(TurnTest, QueueAdvanceNeverRacesTheTurnsCleanUp) {
  // With no pause at all, an advance started before the clean-up would find the run still
  // registered and leave the prompt waiting.
  base::TimingTable t = base::Timing();
  t.queueAdvanceDelay = 0ms;
  base::SetTiming(t);
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    auto s = NewSession();
    auto first = Send(s, "hold");
    ASSERT_TRUE(Eventually("the agent to start its turn", [&] { return agent_->Running() == 1; }));
    SendAndRead(s, "next");
    agent_->Release("hold");
    first->Join();
    ASSERT_TRUE(Eventually("four stored messages",
        [&] { return store_->Get(s.ID)->Messages.size() == 4; }, 3s));
    ASSERT_TRUE(Eventually("the run to end",
        [&] { return srv_->runsForTest().getRun(s.ID, "") == nullptr; }));
    // The gate stays open once released; close it for the next round by a new provider.
    agent_ = std::make_shared<testsupport::ScriptedProvider>("scripted", Script());
    registry_->Register(agent_);
  }
}

TEST_F(TurnTest, ModelOfQueuedAndDirectSendsForAResumedSession) {
  auto s = NewSession("T", "m-sess");
  ASSERT_TRUE(store_->SetRemoteSessionID(s.ID, "thread-7"));
  auto direct = SendAndRead(s, "direct");
  EXPECT_EQ(direct[1]["text"], "direct|||thread-7");  // resumed: an empty model stays empty

  auto first = Send(s, "hold");
  ASSERT_TRUE(Eventually("the agent to start its turn", [&] { return agent_->Running() == 1; }));
  SendAndRead(s, "queued");
  EXPECT_EQ(srv_->runsForTest().listQueue(s.ID).at(0).Model, "");
  agent_->Release("hold");
  first->Join();
  ASSERT_TRUE(Eventually("three agent requests", [&] { return agent_->Requests().size() == 3; }));
  EXPECT_EQ(agent_->Requests()[2].model, "m-sess");  // the queue advance takes the session's
  EXPECT_EQ(agent_->Requests()[2].remoteSessionId, "thread-7");
}

TEST_F(TurnTest, EmptyAnswerStoresNothingButStillAdvances) {
  auto s = NewSession();
  auto first = Send(s, "hold then empty");  // "hold" matches first
  ASSERT_TRUE(Eventually("the agent to start its turn", [&] { return agent_->Running() == 1; }));
  first.reset();  // the device goes away: the turn goes on
  SendAndRead(s, "empty");
  agent_->Release("hold");
  ASSERT_TRUE(Eventually("two agent requests and no running turn",
      [&] { return agent_->Requests().size() == 2 && agent_->Running() == 0; }));
  ASSERT_TRUE(Eventually("the run to end",
      [&] { return srv_->runsForTest().getRun(s.ID, "") == nullptr; }));
  auto msgs = store_->Get(s.ID)->Messages;
  ASSERT_EQ(msgs.size(), 3u);  // prompt, "held", prompt: the empty answer is not stored
  EXPECT_EQ(msgs[1].Content, "held");
  EXPECT_EQ(msgs[2].Role, "user");
}

TEST_F(TurnTest, TraceCollectorsBoundThoughtAndTools) {
  auto s = NewSession();
  auto frames = SendAndRead(s, "think");
  // A reader attached from the start gets every piece live; one that attaches late (a loaded
  // machine) gets the backlog's merged, capped thought. Either way the text arrives in order.
  std::string joined;
  for (const auto& f : frames) {
    if (f["type"] == "thought") joined += f["text"].get<std::string>();
  }
  EXPECT_FALSE(joined.empty());
  EXPECT_TRUE(emoji(3000).starts_with(joined));
  const store::Message m = store_->Get(s.ID)->Messages.at(1);
  // Pieces join while the buffer holds less than 8192 bytes: 21 pieces of 400 bytes.
  EXPECT_EQ(m.Thought, emoji(2100));
  ASSERT_EQ(m.ToolSteps.size(), 24u);
  EXPECT_EQ(m.ToolSteps[0], (store::ToolStep{"tool", "s0"}));
  EXPECT_EQ(m.ToolSteps[23], (store::ToolStep{"t", "s23"}));
}

TEST_F(TurnTest, CancelReattachAndIdle) {
  auto s = NewSession();
  auto idle = Stream("GET", "/api/v1/sessions/" + s.ID + "/stream");
  idle->Join();
  EXPECT_EQ(base::EncodeJson(Frames(*idle)), R"([{"type":"idle"}])");
  EXPECT_EQ(Call("POST", "/api/v1/sessions/" + s.ID + "/cancel").json["cancelled"], false);

  auto first = Send(s, "block");
  ASSERT_TRUE(first->w.WaitFor("data: ", 2)) << first->w.Body();
  auto again = Stream("GET", "/api/v1/sessions/" + s.ID + "/stream");
  ASSERT_TRUE(again->w.WaitFor("data: ", 2)) << again->w.Body();
  EXPECT_EQ(Call("POST", "/api/v1/sessions/" + s.ID + "/cancel").json["cancelled"], true);
  first->Join();
  again->Join();
  for (auto* c : {first.get(), again.get()}) {
    auto frames = Frames(*c);
    EXPECT_THAT(types(frames), ElementsAre("user_prompt", "delta", "error"));
    EXPECT_EQ(frames.back()["text"], "context canceled");
  }
  EXPECT_EQ(srv_->diagLogForTest().recent().back().Error, "context canceled");
}

TEST_F(TurnTest, TheTurnsTimeLimitEndsItAndCleansUp) {
  base::TimingTable t = base::Timing();
  t.turnTimeout = 80ms;
  base::SetTiming(t);
  auto s = NewSession();
  HubWatcher hub(*srv_);
  auto frames = SendAndRead(s, "block");  // the device stays; the limit ends the turn
  EXPECT_EQ(frames.back()["text"], "context deadline exceeded");
  EXPECT_THAT(HubWatcher::Types(hub.WaitFor("session_finished")),
              ElementsAre("session_started", "session_finished"));
  EXPECT_EQ(srv_->runsForTest().getRun(s.ID, ""), nullptr);
  EXPECT_FALSE(srv_->sessionsForTest().loadAnySession(s.ID)->Running);
}

TEST_F(TurnTest, ReattachReplaysTheMergedBacklogThenFollowsLive) {
  auto s = NewSession();
  auto first = Send(s, "hold");
  // The prompt and at least one delta: on a busy machine both deltas may come before the sender
  // subscribes, and then reach it merged in the backlog.
  ASSERT_TRUE(first->w.WaitFor("data: ", 2, 30s)) << first->w.Body();
  ASSERT_TRUE(Eventually("two events in the run backlog", 
      [&] { return srv_->runsForTest().getRun(s.ID, "") && srv_->runsForTest().getRun(s.ID, "")->backlog().size() == 2; }));
  auto later = Stream("GET", "/api/v1/sessions/" + s.ID + "/stream");
  ASSERT_TRUE(later->w.WaitFor("data: ", 2)) << later->w.Body();
  agent_->Release("hold");
  later->Join();
  auto frames = Frames(*later);
  EXPECT_EQ(
      base::EncodeJson(frames),
      R"([{"type":"user_prompt","text":"hold"},{"type":"delta","text":"ab"},{"type":"done"}])");
  EXPECT_EQ(later->w.Body().rfind(": connected\n\n", 0), 0u);
}

// The sender's reader is taken before the turn begins: however late the sender's stream gets
// to it (a busy machine), every piece is there as it came, none merged into the backlog.
TEST_F(TurnTest, TheSendersReaderSeesEveryPieceHoweverLateItReads) {
  auto s = NewSession();
  auto out = srv_->turnsForTest().dispatchOrEnqueueTurn(SpecFor(s, "hello"));
  ASSERT_NE(out.run, nullptr);
  ASSERT_TRUE(Eventually("the run to finish", [&] { return out.run->finished(); }));
  std::vector<provider::StreamEvent> seen = out.subscription.backlog;
  ASSERT_NE(out.subscription.reader, nullptr);
  while (auto e = out.subscription.reader->TryReceive()) seen.push_back(*e);
  std::vector<std::string> got;
  for (const auto& e : seen) got.push_back(e.type + ":" + e.text);
  EXPECT_THAT(got, ElementsAre("user_prompt:hello", "status:working", "session:",
                               "thought:  let me see ", "delta:Hi", "delta: there", "tool: main.go ",
                               "tool:ls", "done:"));
  out.run->unsubscribe(out.subscription.reader);
}

// An agent that passes the turn's text bound is stopped; the run ends with the reason, and the
// stored answer is the start of what came with the reason at its end.
// A turn whose session was deleted under it logs that the store could not keep the agent's
// session id once, not once for every event that names it.
TEST_F(TurnTest, ADeletedSessionsTurnLogsTheLostSessionIdOnce) {
  auto s = NewSession();
  TurnSpec spec = SpecFor(s, "chatty");
  store_->Delete(s.ID);
  base::SetLogCapture(1000);
  auto out = srv_->turnsForTest().dispatchOrEnqueueTurn(std::move(spec));
  ASSERT_NE(out.run, nullptr);
  ASSERT_TRUE(Eventually("the run to finish", [&] { return out.run->finished(); }));
  out.run->unsubscribe(out.subscription.reader);
  const std::string log = base::CapturedLog();
  base::SetLogCapture(0);
  const std::string line = "the agent's session id of " + s.ID + " not saved: session not found";
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << log;
}

TEST_F(TurnTest, AnAgentPastTheTextBoundIsStoppedAndTheTurnSaysWhy) {
  DiagLog diag;
  auto s = NewSession();
  auto run = RunBounded(s, "flood", diag);
  ASSERT_NE(run, nullptr);
  const std::string reason = "the agent's output passed 10000 bytes; the turn was stopped";
  EXPECT_THAT(run->backlog(),
              ElementsAre(provider::StreamEvent{"user_prompt", "flood", "", ""},
                          provider::StreamEvent{"delta", std::string(10'000, 'z'), "", ""},
                          provider::StreamEvent{"error", reason, "", ""}));
  EXPECT_TRUE(Eventually("the agent's turn to end", [&] { return agent_->Running() == 0; }));
  ASSERT_TRUE(Eventually("the stopped answer to be stored",
      [&] { return store_->Get(s.ID)->Messages.size() == 2; }));
  EXPECT_EQ(store_->Get(s.ID)->Messages[1].Content,
            std::string(10'000, 'z') + "\n\n[" + reason + "]");
  EXPECT_EQ(diag.recent().back().Error, reason);
  EXPECT_EQ(outputTooLargeMessage(kTurnTextBytes),
            "the agent's output passed 16 MiB; the turn was stopped");
}

// An agent's session ids count against the turn's bound like its text, and one longer than a
// real id is refused: no frame, no stored id, no id on the final event.
TEST_F(TurnTest, AgentSessionIdsCountAndAnOverlongOneIsRefused) {
  auto s = NewSession();
  auto frames = SendAndRead(s, "long id");
  EXPECT_EQ(base::EncodeJson(frames),
            R"([{"type":"user_prompt","text":"long id"},{"type":"delta","text":"ok"},{"type":"done"}])");
  ASSERT_TRUE(Eventually("the answer to be stored",
      [&] { return store_->Get(s.ID)->Messages.size() == 2; }));
  EXPECT_EQ(store_->Get(s.ID)->RemoteSessionID, "");

  DiagLog diag;
  auto run = RunBounded(NewSession(), "many ids", diag);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->backlog().back(),
            (provider::StreamEvent{"error", outputTooLargeMessage(10'000), "", ""}));
}

// A turn that the user stops or a shutdown ends leaves in the session's record the answer so far
// and why it ended, in a message the device's history and the console read back after a
// restart; the run's last event keeps the cancellation text. (The approval's courses are in the
// risky-turn test.)
TEST_F(TurnTest, TheRecordSaysHowATurnEndedWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::function<void(base::TaskGroup&, const store::Session&)> end;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"stopped",
       [&](base::TaskGroup&, const store::Session& s) {
         EXPECT_EQ(Call("POST", "/api/v1/sessions/" + s.ID + "/cancel").json["cancelled"], true);
       },
       "waiting\n\n[已中断当前任务]"},
      {"ended by a shutdown", [](base::TaskGroup& tasks, const store::Session&) { tasks.Shutdown(); },
       "waiting\n\n[Bridge 已退出，任务随之结束]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TaskGroup tasks;
    DiagLog diag;
    TurnDispatcher d({store_, registry_, srv_->runsForTest(), srv_->sessionsForTest(),
                      srv_->approvalsForTest(), srv_->settingsForTest(), diag, tasks,
                      base::RealClock(), kTurnTextBytes});
    auto s = NewSession();
    auto out = d.dispatchOrEnqueueTurn(SpecFor(s, "block"));
    ASSERT_NE(out.run, nullptr);
    ASSERT_TRUE(Eventually("the agent to answer", [&] { return out.run->backlog().size() == 2; }));
    c.end(tasks, s);
    ASSERT_TRUE(Eventually("the turn to end", [&] { return out.run->finished(); }));
    EXPECT_EQ(out.run->backlog().back(), (provider::StreamEvent{"error", "context canceled", "", ""}));
    out.run->unsubscribe(out.subscription.reader);
    tasks.Shutdown();
    // A store opened afresh, as after a restart, holds the prompt and how its turn ended.
    auto reopened = *store::SessionStore::NewSessionStore(dir_ + "/data/sessions.json");
    auto msgs = reopened->Get(s.ID)->Messages;
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].Content, "block");
    EXPECT_EQ(msgs[1].Role, "assistant");
    EXPECT_EQ(msgs[1].Content, c.stored);
  }
}

TEST_F(TurnTest, KeepAlivesOnAQuietRunStream) {
  base::TimingTable t = base::Timing();
  t.eventKeepAlive = 40ms;
  base::SetTiming(t);
  auto s = NewSession();
  auto c = Send(s, "hold");
  ASSERT_TRUE(c->w.WaitFor(": keepalive\n\n", 3, 3s)) << c->w.Body();
  agent_->Release("hold");
  c->Join();
  EXPECT_EQ(types(Frames(*c)).back(), "done");
}

}  // namespace
}  // namespace quorvane::server
