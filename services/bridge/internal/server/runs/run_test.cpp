#include "server/runs/run.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "base/files.h"
#include "server/runs/run_registry.h"
#include "server/turns/turn_dispatch.h"
#include "server/testing/session_testing.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using provider::StreamEvent;
using sessiontest::HubWatcher;
using ::testing::ElementsAre;

StreamEvent sev(const char* type, std::string text = "") { return {type, std::move(text), "", ""}; }

std::shared_ptr<DetachedRun> newRun(const std::string& id, const std::string& remote = "",
                                    const std::string& prompt = "hello") {
  return std::make_shared<DetachedRun>(id, remote, prompt, nullptr);
}

// Reads a reader until it closes.
std::vector<StreamEvent> drain(const DetachedRun::Reader& reader) {
  std::vector<StreamEvent> out;
  StreamEvent e;
  while (reader->Receive(e, 5s) == base::RecvStatus::kOk) out.push_back(e);
  return out;
}

TEST(DetachedRun, DeltasMergeInTheBacklogButReachReadersOneByOne) {
  auto run = newRun("s_1");
  auto sub = run->subscribe();
  ASSERT_THAT(sub.backlog, ElementsAre(StreamEvent{"user_prompt", "hello", "", ""}));
  std::vector<StreamEvent> live;
  std::thread reader([&] { live = drain(sub.reader); });
  std::string all;
  for (int i = 0; i < 300; ++i) {
    run->publish(sev("delta", std::to_string(i % 10)));
    all += std::to_string(i % 10);
    if (i % 32 == 31) {  // the reader keeps up as it goes
      ASSERT_TRUE(testing::Eventually("the subscriber's reader to be drained",
          [&] { return sub.reader->Size() == 0; }));
    }
  }
  run->finish(sev("done"));
  reader.join();

  auto backlog = run->backlog();
  ASSERT_EQ(backlog.size(), 3u);
  EXPECT_EQ(backlog[1], sev("delta", all));
  EXPECT_EQ(backlog[2], sev("done"));
  ASSERT_EQ(live.size(), 301u);
  EXPECT_EQ(live[0], sev("delta", "0"));
  EXPECT_EQ(live.back(), sev("done"));
}

TEST(DetachedRun, ThoughtPiecesMergeUpToTheCap) {
  auto run = newRun("s_1", "", "");
  EXPECT_TRUE(run->backlog().empty());  // no prompt, no "user_prompt"
  const std::string piece(1000, 't');
  for (int i = 0; i < 16; ++i) run->publish(sev("thought", piece));
  EXPECT_EQ(run->backlog()[0].text.size(), 16000u);
  run->publish(sev("thought", piece));  // appended: the entry held less than 16384
  EXPECT_EQ(run->backlog()[0].text.size(), 17000u);
  run->publish(sev("thought", piece));
  EXPECT_EQ(run->backlog()[0].text.size(), 17000u);
  run->publish(sev("delta", "a"));
  run->publish(sev("thought", "x"));  // not consecutive: a new entry
  EXPECT_EQ(run->backlog().size(), 3u);
}

TEST(DetachedRun, BacklogBoundKeepsAnswerTextToolsAndSessions) {
  auto run = newRun("s_1");
  for (int i = 1; i < 256; ++i) run->publish(sev(i % 2 ? "status" : "tool", std::to_string(i)));
  ASSERT_EQ(run->backlog().size(), 256u);
  run->publish(sev("status", "dropped"));
  run->publish(sev("thought", "dropped"));
  auto b = run->backlog();
  ASSERT_EQ(b.size(), 256u);
  EXPECT_EQ(b.front().type, "user_prompt");
  run->publish(sev("tool", "kept"));
  b = run->backlog();
  ASSERT_EQ(b.size(), 256u);
  EXPECT_EQ(b.front(), sev("status", "1"));  // the oldest entry gave way
  EXPECT_EQ(b.back(), sev("tool", "kept"));

  run->finish(sev("done"));
  EXPECT_EQ(run->backlog().size(), 257u);
  run->finish(sev("error", "late"));
  run->publish(sev("delta", "late"));
  EXPECT_EQ(run->backlog().size(), 257u);
  EXPECT_EQ(run->backlog().back(), sev("done"));

  auto after = run->subscribe();
  EXPECT_TRUE(after.finished);
  EXPECT_EQ(after.reader, nullptr);
  EXPECT_EQ(after.backlog.back(), sev("done"));
}

// Past its byte bound the backlog keeps nothing more but the final event: a late reader gets
// the turn's start whole and its end, never an answer with a gap; live readers get everything.
TEST(DetachedRun, BacklogStopsTakingTextAtItsByteBound) {
  auto run = std::make_shared<DetachedRun>("s_1", "", "hello", nullptr, 100);
  auto sub = run->subscribe();
  for (int i = 0; i < 3; ++i) run->publish(sev("delta", std::string(30, 'a' + i)));
  run->publish(sev("delta", std::string(10, 'x')));  // 5 + 90 + 10 > 100
  run->publish(sev("delta", "y"));                    // would fit, but comes after a gap
  run->publish(StreamEvent{"tool", "ls", "execute", ""});
  run->finish(sev("error", "stopped"));
  const std::string head = std::string(30, 'a') + std::string(30, 'b') + std::string(30, 'c');
  EXPECT_THAT(run->backlog(), ElementsAre(sev("user_prompt", "hello"), sev("delta", head),
                                          sev("error", "stopped")));
  EXPECT_EQ(drain(sub.reader).size(), 7u);
}

// A reader that does not read for a while finds every event waiting when it comes back, in
// order; only one that falls behind the list's bound loses events, and it is told how many.
TEST(DetachedRun, AReaderThatFallsBehindMissesNothingWithinTheBound) {
  auto run = newRun("s_1");
  auto slow = run->subscribe();
  for (int i = 0; i < 300; ++i) run->publish(sev("tool", std::to_string(i)));
  EXPECT_EQ(slow.reader->Size(), 300u);
  std::vector<StreamEvent> got;
  while (auto e = slow.reader->TryReceive()) got.push_back(*e);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got[64].text, "64");
  EXPECT_EQ(got.back().text, "299");
  run->publish(sev("tool", "after"));
  run->finish(sev("done"));
  EXPECT_THAT(drain(slow.reader), ElementsAre(sev("tool", "after"), sev("done")));

  // Room for eight 10-byte events: a stalled reader loses the oldest and goes on from the newer
  // half of what is kept; a reading one loses nothing.
  auto bounded = std::make_shared<DetachedRun>("s_2", "", "hello", nullptr, kRunBacklogBytes,
                                               8 * (10 + kRunLiveEntryBytes));
  auto stalled = bounded->subscribe();
  auto reading = bounded->subscribe();
  std::vector<StreamEvent> readAlong;
  for (int i = 0; i < 20; ++i) {
    bounded->publish(sev("tool", fmt::format("event {:>4}", i)));
    while (auto e = reading.reader->TryReceive()) readAlong.push_back(*e);
  }
  bounded->finish(sev("done"));
  EXPECT_EQ(drain(reading.reader).size() + readAlong.size(), 21u);
  EXPECT_THAT(drain(stalled.reader),
              ElementsAre(sev("status", runGapMessage(17)), sev("tool", "event   17"),
                          sev("tool", "event   18"), sev("tool", "event   19"), sev("done")));

  auto gone = newRun("s_3");
  auto sub = gone->subscribe();
  gone->unsubscribe(sub.reader);
  gone->publish(sev("delta", "x"));
  gone->finish(sev("done"));
  EXPECT_EQ(sub.reader->Size(), 0u);
  EXPECT_FALSE(sub.reader->Closed());  // unsubscribe does not close; finish no longer sees it
}

// A reader asleep for the next event wakes when its context ends or it is unsubscribed.
TEST(DetachedRun, AWaitingReaderWakesForItsContextAndItsUnsubscribe) {
  auto run = newRun("s_1");
  auto sub = run->subscribe();
  auto [ctx, cancel] = base::Context::WithCancel(nullptr);
  std::thread canceller([&] { cancel(); });
  std::deque<StreamEvent> batch;
  EXPECT_EQ(sub.reader->ReceiveAll(batch, 30s, ctx), base::RecvStatus::kCanceled);
  canceller.join();

  std::thread leaver([&] { run->unsubscribe(sub.reader); });
  StreamEvent e;
  EXPECT_EQ(sub.reader->Receive(e, 30s), base::RecvStatus::kClosed);
  leaver.join();
}

class RunRegistryTest : public sessiontest::SessionsFixture {};

TEST_F(RunRegistryTest, RegisterOrQueueByEitherId) {
  HubWatcher hub(*srv_);
  auto a = newRun("A", "R");
  auto [regA, none] = srv_->runsForTest().tryRegisterRunOrEnqueue(a, nullptr);
  EXPECT_TRUE(regA);
  // The dispatcher announces a registered run once it is marked running.
  srv_->runsForTest().announceRunStarted(a->id);
  EXPECT_EQ(srv_->runsForTest().getRun("A", ""), a);
  EXPECT_EQ(srv_->runsForTest().getRun("X", "R"), a);
  EXPECT_EQ(srv_->runsForTest().getRun("X", ""), nullptr);

  // B shares A's agent-side id: busy, so B's turn waits in B's own queue.
  QueuedTurn t;
  t.Prompt = "p1";
  t.Source = "mobile";
  auto b = newRun("B", "R");
  auto [regB, queue] = srv_->runsForTest().tryRegisterRunOrEnqueue(b, &t);
  EXPECT_FALSE(regB);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(srv_->runsForTest().listQueue("B").size(), 1u);
  EXPECT_TRUE(srv_->runsForTest().listQueue("A").empty());
  EXPECT_FALSE(srv_->runsForTest().tryRegisterRunOrEnqueue(newRun("A"), nullptr).first);
  EXPECT_EQ(srv_->runsForTest().listQueue("A").size(), 0u);  // no turn given, nothing queued

  srv_->runsForTest().unregisterRun(a);
  auto events = hub.WaitFor("session_finished");
  EXPECT_THAT(HubWatcher::Types(events),
              ElementsAre("session_started", "queue_changed", "session_finished"));
  EXPECT_EQ(events[1].SubjectID, "B");
  EXPECT_EQ(events[1].QueueCount, 1);
  EXPECT_EQ(events[1].Source, "mobile");
  EXPECT_TRUE(events[0].Running);
  EXPECT_FALSE(events[2].Running);
  EXPECT_EQ(srv_->runsForTest().getRun("A", "R"), nullptr);
  // A's end does not pop B's queue: only B's own advance or flush does.
  EXPECT_EQ(srv_->runsForTest().listQueue("B").size(), 1u);
}

TEST_F(RunRegistryTest, UnregisterLeavesAnotherRunsEntries) {
  auto first = newRun("A", "R");
  ASSERT_TRUE(srv_->runsForTest().tryRegisterRunOrEnqueue(first, nullptr).first);
  srv_->runsForTest().unregisterRun(first);
  auto second = newRun("A", "R");
  ASSERT_TRUE(srv_->runsForTest().tryRegisterRunOrEnqueue(second, nullptr).first);
  srv_->runsForTest().unregisterRun(first);  // stale: must not remove the second run
  EXPECT_EQ(srv_->runsForTest().getRun("A", ""), second);
  EXPECT_EQ(srv_->runsForTest().getRun("", "R"), second);
}

TEST_F(RunRegistryTest, QueueIdsPopAndRemoval) {
  ASSERT_TRUE(srv_->runsForTest().tryRegisterRunOrEnqueue(newRun("S"), nullptr).first);
  for (const char* p : {"one", "two", "three"}) {
    QueuedTurn t;
    t.Prompt = p;
    t.Source = "desktop";
    srv_->runsForTest().tryRegisterRunOrEnqueue(newRun("S"), &t);
  }
  auto q = srv_->runsForTest().listQueue("S");
  ASSERT_EQ(q.size(), 3u);
  for (const auto& t : q) EXPECT_THAT(t.ID, ::testing::MatchesRegex("sq_[0-9]+_[0-9]+"));
  EXPECT_NE(q[0].ID, q[1].ID);
  EXPECT_NE(q[0].CreatedAt, base::TimePoint{});

  HubWatcher hub(*srv_);
  // An id that is not queued leaves the queue and still reports its count.
  EXPECT_EQ(srv_->runsForTest().removeQueuedTurn("S", "sq_0_0").size(), 3u);
  EXPECT_EQ(srv_->runsForTest().removeQueuedTurn("S", q[1].ID).size(), 2u);
  // Busy: nothing pops.
  EXPECT_FALSE(srv_->runsForTest().tryPopQueueAndRegisterRun("S", "",
                                               [](const QueuedTurn&) {
                                                 ADD_FAILURE() << "made a run for a busy session";
                                                 return newRun("S");
                                               })
                   .popped);
  srv_->runsForTest().unregisterRun(srv_->runsForTest().getRun("S", ""));
  auto popped = srv_->runsForTest().tryPopQueueAndRegisterRun(
      "S", "", [](const QueuedTurn& t) { return newRun("S", "", t.Prompt); });
  ASSERT_TRUE(popped.popped);
  srv_->runsForTest().announceRunStarted(popped.run->id);
  EXPECT_EQ(popped.turn.Prompt, "one");
  EXPECT_EQ(srv_->runsForTest().getRun("S", ""), popped.run);
  EXPECT_EQ(srv_->runsForTest().removeQueuedTurn("S", q[2].ID).size(), 0u);  // the last one: queue gone
  EXPECT_TRUE(srv_->runsForTest().listQueue("S").empty());
  EXPECT_TRUE(srv_->runsForTest().removeQueuedTurn("none", "sq_1_1").empty());  // no queue: no event
  srv_->runsForTest().unregisterRun(popped.run);

  auto events = hub.WaitFor("session_finished", 2);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& e : events) got.emplace_back(e.Type + ":" + e.Source, e.QueueCount);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int>{"queue_changed:", 3},
                               std::pair<std::string, int>{"queue_changed:", 2},
                               std::pair<std::string, int>{"session_finished:", 0},
                               std::pair<std::string, int>{"queue_changed:desktop", 1},
                               std::pair<std::string, int>{"session_started:", 0},
                               std::pair<std::string, int>{"queue_changed:", 0},
                               std::pair<std::string, int>{"session_finished:", 0}));
  EXPECT_EQ(base::EncodeJson(events[5].ToJson()).find("queueCount"), std::string::npos);
}

TEST_F(RunRegistryTest, ClearingWithoutIdAndQueueJson) {
  ASSERT_TRUE(srv_->runsForTest().tryRegisterRunOrEnqueue(newRun("S"), nullptr).first);
  QueuedTurn t;
  t.Prompt = "x";
  srv_->runsForTest().tryRegisterRunOrEnqueue(newRun("S"), &t);
  auto q = srv_->runsForTest().listQueue("S");
  base::Json j = queueToJson(q);
  ASSERT_TRUE(j.is_array());
  std::vector<std::string> keys;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "prompt", "createdAt"));
  EXPECT_TRUE(srv_->runsForTest().removeQueuedTurn("S", "").empty());
  EXPECT_TRUE(queueToJson(srv_->runsForTest().listQueue("S")).is_null());
  srv_->runsForTest().unregisterRun(srv_->runsForTest().getRun("S", ""));
}

// The queue file of a registry's data folder.
class QueueFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RunRegistry> Open() {
    auto r = std::make_unique<RunRegistry>(RunRegistry::Deps{bus_});
    r->keepQueuesIn(dir_.path(), kMaxPromptBytes);
    return r;
  }
  std::string File() const { return dir_ / std::string(kQueueFileName); }
  std::vector<std::string> Aside() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("session_queues.json.corrupt-")) out.push_back(name);
    }
    return out;
  }
  static std::vector<std::string> Prompts(const std::vector<QueuedTurn>& q) {
    std::vector<std::string> out;
    for (const auto& t : q) out.push_back(t.Prompt);
    return out;
  }

  EventBus bus_;
  quorvane::testing::TempDir dir_{"qv-queues"};
};

// Concurrent changes to many sessions' queues: whatever order their writes take, the file ends
// up holding the queues as they stand, and a new registry takes every record back whole.
TEST_F(QueueFileTest, TheFileFollowsConcurrentChangesAndComesBackWhole) {
  auto reg = Open();
  std::vector<std::thread> senders;
  for (int s = 0; s < 6; ++s) {
    senders.emplace_back([&reg, s] {
      const std::string id = "s_" + std::to_string(s);
      ASSERT_TRUE(reg->tryRegisterRunOrEnqueue(newRun(id), nullptr).first);
      for (int i = 0; i < 12; ++i) {
        QueuedTurn t;
        t.Prompt = "p" + std::to_string(i);
        t.Model = i % 2 ? "m" : "";
        t.Source = "mobile";
        reg->tryRegisterRunOrEnqueue(newRun(id), &t);
        if (i % 4 == 3) reg->removeQueuedTurn(id, reg->listQueue(id).front().ID);
      }
    });
  }
  for (auto& t : senders) t.join();
  reg->removeQueuedTurn("s_5", "");
  EXPECT_EQ(std::filesystem::status(File()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The file is written as every data file is: indented by two spaces, keys in order.
  const std::string text = *base::ReadFile(File());
  EXPECT_EQ(text, base::EncodeJsonIndented(*base::ParseJson(text)) + "\n");

  auto back = Open();
  for (int s = 0; s < 6; ++s) {
    const std::string id = "s_" + std::to_string(s);
    const auto was = reg->listQueue(id);
    const auto now = back->listQueue(id);
    EXPECT_EQ(base::EncodeJson(queueToJson(now)), base::EncodeJson(queueToJson(was))) << id;
    EXPECT_EQ(now.size(), s == 5 ? 0u : 9u) << id;
  }
  // Taken back on hold: no run, so the next send starts at once and the queue waits behind it.
  EXPECT_EQ(back->getRun("s_0", ""), nullptr);
  EXPECT_EQ(back->counts().queuedTurns, 45);
  EXPECT_TRUE(Aside().empty());
}

TEST_F(QueueFileTest, ADamagedFileIsSetAsideAndWhatDecodesIsKept) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;  // the prompts of session "s_1" taken back
  };
  const std::string good = R"({"id":"sq_1_1","prompt":"keep me","createdAt":"2026-01-02T03:04:05Z"})";
  const std::vector<Case> cases = {
      {"cut off", R"({"s_1": [)" + good, {}},
      {"not a table", "[1, 2]", {}},
      {"a prompt longer than a send may be",
       R"({"s_1": [)" + good + R"(, {"id":"sq_1_2","prompt":")" +
           std::string(kMaxPromptBytes + 1, 'x') + R"(","createdAt":"2026-01-02T03:04:05Z"}]})",
       {"keep me"}},
      {"a bad record beside a good one",
       R"({"s_1": [)" + good + R"(, {"id": 7, "prompt": "x"}, {"prompt": "no id", "createdAt": ""}, )" +
           good + R"(], "s_2": "x"})",
       {"keep me"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : Aside()) std::filesystem::remove(dir_ / name);
    {
      std::ofstream(File(), std::ios::trunc) << c.text;
    }
    auto reg = Open();
    EXPECT_EQ(Prompts(reg->listQueue("s_1")), c.kept);
    EXPECT_TRUE(reg->listQueue("s_2").empty());
    const auto aside = Aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*base::ReadFile(dir_ / aside[0]), c.text);  // nothing of it is lost
    // What was kept is on disk again at once; without anything kept no file is written yet.
    if (!c.kept.empty()) {
      EXPECT_EQ(Prompts(Open()->listQueue("s_1")), c.kept);
    } else {
      EXPECT_FALSE(base::FileExists(File()));
    }
  }
  // A folder where the file should be is set aside too, and the start goes on.
  std::filesystem::remove(File());
  std::filesystem::create_directory(File());
  auto reg = Open();
  EXPECT_EQ(reg->counts().queuedTurns, 0);
  EXPECT_FALSE(base::IsDirectory(File()));
}

// Bytes this process has handed to write() so far.
uint64_t bytesWritten() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

std::string Journal(const std::string& dir) {
  return base::JoinPath(dir, kQueueJournalName);
}

// A change writes about its own size: filling a queue and letting it run empty writes a small
// multiple of what was queued, not a copy of the whole queue for every change; and what a
// restart takes back is the queue as it stood.
TEST_F(QueueFileTest, AChangeCostsItsOwnSizeNotTheWholeQueues) {
  constexpr size_t kPrompt = 64 << 10;
  constexpr size_t kPayload = kMaxQueuedTurns * kPrompt;
  auto reg = Open();
  ASSERT_TRUE(reg->tryRegisterRunOrEnqueue(newRun("s_1"), nullptr).first);
  const uint64_t start = bytesWritten();
  for (size_t i = 0; i < kMaxQueuedTurns; ++i) {
    QueuedTurn t;
    t.Prompt = std::string(kPrompt - 8, 'a' + i % 26) + fmt::format("{:08}", i);
    ASSERT_EQ(reg->tryRegisterRunOrEnqueue(newRun("s_1"), &t).second.size(), i + 1);
  }
  const uint64_t filled = bytesWritten() - start;
  EXPECT_LT(filled, 2 * kPayload);
  EXPECT_EQ(Open()->listQueue("s_1").size(), kMaxQueuedTurns);

  reg->unregisterRun(reg->getRun("s_1", ""));
  for (size_t i = 0; i < kMaxQueuedTurns; ++i) {
    auto popped = reg->tryPopQueueAndRegisterRun(
        "s_1", "", [](const QueuedTurn& t) { return newRun("s_1", "", t.Prompt); });
    ASSERT_TRUE(popped.popped);
    EXPECT_EQ(popped.turn.Prompt.substr(kPrompt - 8), fmt::format("{:08}", i));
    reg->unregisterRun(popped.run);
    if (i == 60) EXPECT_EQ(Open()->listQueue("s_1").size(), kMaxQueuedTurns - 61);
  }
  // Every opening above folded the journal into the table once, each a full write of its own.
  EXPECT_LT(bytesWritten() - start, 7 * kPayload);
  EXPECT_TRUE(Open()->listQueue("s_1").empty());
  EXPECT_FALSE(base::FileExists(Journal(dir_.path())));
}

// A journal whose last line was cut off by a kill, or that a rewrite left behind before it
// could remove it, gives the queues the changes made before it: no prompt comes back twice or
// out of order, and nothing is set aside.
TEST_F(QueueFileTest, AJournalCutOffOrAppliedTwiceGivesTheQueuesAsTheyStood) {
  std::string journal;
  std::vector<QueuedTurn> want;
  {
    auto reg = Open();
    ASSERT_TRUE(reg->tryRegisterRunOrEnqueue(newRun("s_1"), nullptr).first);
    for (const char* p : {"one", "two", "three", "four"}) {
      QueuedTurn t;
      t.Prompt = p;
      reg->tryRegisterRunOrEnqueue(newRun("s_1"), &t);
    }
    const auto q = reg->listQueue("s_1");
    reg->removeQueuedTurn("s_1", q[1].ID);
    reg->unregisterRun(reg->getRun("s_1", ""));
    ASSERT_TRUE(reg->tryPopQueueAndRegisterRun("s_1", "", [](const QueuedTurn& t) {
                     return newRun("s_1", "", t.Prompt);
                   }).popped);
    QueuedTurn t;
    t.Prompt = "five";
    reg->tryRegisterRunOrEnqueue(newRun("s_1"), &t);
    ASSERT_TRUE(reg->tryRegisterRunOrEnqueue(newRun("s_2"), nullptr).first);
    t.Prompt = "gone";
    reg->tryRegisterRunOrEnqueue(newRun("s_2"), &t);
    reg->removeQueuedTurn("s_2", "");
    want = reg->listQueue("s_1");
    journal = *base::ReadFile(Journal(dir_.path()));
  }
  EXPECT_EQ(Prompts(want), (std::vector<std::string>{"three", "four", "five"}));
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 8);  // the first change wrote the table

  const std::vector<std::string> leftovers = {
      journal + R"({"session":"s_1","add":{"id":"sq_9_9","prompt":"cut)",
      journal,
  };
  for (const std::string& left : leftovers) {
    auto back = Open();  // folds whatever journal there is into the table
    EXPECT_EQ(base::EncodeJson(queueToJson(back->listQueue("s_1"))),
              base::EncodeJson(queueToJson(want)));
    EXPECT_TRUE(back->listQueue("s_2").empty());
    EXPECT_FALSE(base::FileExists(Journal(dir_.path())));
    ASSERT_TRUE(base::WriteFileAtomic(Journal(dir_.path()), left));
  }
  auto last = Open();
  EXPECT_EQ(Prompts(last->listQueue("s_1")), Prompts(want));
  EXPECT_TRUE(Aside().empty());
}

// A prompt starts only once the file has let go of it: when that cannot be written, the prompt
// stays queued and nothing starts or is announced, so that no restart runs it a second time.
TEST_F(QueueFileTest, APopTheFileCannotRecordStartsNothing) {
  HubWatcher watch(bus_);
  auto reg = Open();
  ASSERT_TRUE(reg->tryRegisterRunOrEnqueue(newRun("s_1"), nullptr).first);
  for (const char* p : {"one", "two"}) {
    QueuedTurn t;
    t.Prompt = p;
    reg->tryRegisterRunOrEnqueue(newRun("s_1"), &t);
  }
  reg->unregisterRun(reg->getRun("s_1", ""));
  // Neither file can be written: a folder stands where each should be.
  std::filesystem::remove(File());
  std::filesystem::remove(Journal(dir_.path()));
  std::filesystem::create_directory(File());
  std::filesystem::create_directory(Journal(dir_.path()));
  const auto announced = [&watch] {
    const auto seen = watch.Drain();
    return std::count_if(seen.begin(), seen.end(),
                         [](const HubEvent& e) { return e.Type == "queue_changed"; });
  };
  const auto before = announced();
  const auto make = [](const QueuedTurn& t) { return newRun("s_1", "", t.Prompt); };
  auto popped = reg->tryPopQueueAndRegisterRun("s_1", "", make);
  EXPECT_FALSE(popped.popped);
  EXPECT_EQ(reg->getRun("s_1", ""), nullptr);
  EXPECT_EQ(announced(), before);
  EXPECT_EQ(Prompts(reg->listQueue("s_1")), (std::vector<std::string>{"one", "two"}));

  // Once the files can be written again, the prompt goes, once, and a restart knows it went.
  std::filesystem::remove(File());
  std::filesystem::remove(Journal(dir_.path()));
  popped = reg->tryPopQueueAndRegisterRun("s_1", "", make);
  ASSERT_TRUE(popped.popped);
  EXPECT_EQ(popped.turn.Prompt, "one");
  EXPECT_EQ(announced(), before + 1);  // published before the pop returns
  EXPECT_EQ(Prompts(Open()->listQueue("s_1")), (std::vector<std::string>{"two"}));
}

// Changes made at once from many threads are announced in the order they were made: the
// counts of one queue's announcements rise one by one.
TEST_F(QueueFileTest, QueueChangesAreAnnouncedInTheirOrder) {
  HubWatcher watch(bus_);
  auto reg = Open();
  ASSERT_TRUE(reg->tryRegisterRunOrEnqueue(newRun("s_1"), nullptr).first);
  constexpr int kThreads = 6;
  constexpr int kEach = 9;  // 54 announcements: within a listener's buffer
  std::vector<std::thread> senders;
  for (int s = 0; s < kThreads; ++s) {
    senders.emplace_back([&reg] {
      for (int i = 0; i < kEach; ++i) {
        QueuedTurn t;
        t.Prompt = "p";
        reg->tryRegisterRunOrEnqueue(newRun("s_1"), &t);
      }
    });
  }
  for (auto& t : senders) t.join();
  std::vector<int> counts;
  int64_t lastSeq = 0;
  for (const auto& e : watch.WaitFor("queue_changed", kThreads * kEach)) {
    counts.push_back(e.QueueCount);
    EXPECT_GT(e.Seq, lastSeq);
    lastSeq = e.Seq;
  }
  std::vector<int> want(kThreads * kEach);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(counts, want);
}

}  // namespace
}  // namespace quorvane::server
