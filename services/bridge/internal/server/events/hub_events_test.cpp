#include "server/kit/reply.h"
#include "server/events/hub_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "server/testing/session_testing.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::Eventually;
using ::testing::ElementsAre;

HubEvent typed(const char* type) {
  HubEvent e;
  e.Type = type;
  return e;
}

TEST(EventBus, NumbersStampsAndDropsForAFullListener) {
  EventBus bus;
  auto [slow, unsubSlow] = bus.subscribe();
  HubEvent first = typed("session_created");
  first.Seq = 99;  // replaced by the bus
  bus.publish(first);
  HubEvent stamped = typed("sync_updated");
  stamped.Timestamp = 42;  // a caller's time stays
  bus.publish(stamped);
  for (int i = 0; i < 68; ++i) bus.publish(typed("queue_changed"));

  std::vector<HubEvent> got;
  while (auto e = slow->TryReceive()) got.push_back(**e);
  ASSERT_EQ(got.size(), 64u);  // 70 published, the last 6 missed
  EXPECT_EQ(got[0].Seq, 1);
  EXPECT_NE(got[0].Timestamp, 0);
  EXPECT_EQ(got[1].Seq, 2);
  EXPECT_EQ(got[1].Timestamp, 42);
  EXPECT_EQ(got[63].Seq, 64);
  bus.publish(typed("session_deleted"));  // after resuming, later events arrive
  EXPECT_EQ((*slow->TryReceive())->Seq, 71);

  auto [late, unsubLate] = bus.subscribe();
  EXPECT_FALSE(late->TryReceive());  // nothing is replayed
  unsubLate();
  unsubLate();
  EXPECT_TRUE(late->Closed());
  EXPECT_EQ(bus.listenerCount(), 1u);
  unsubSlow();
}

TEST(EventBus, ListenersShareOneCopyAndABigEventFillsAListenerEarly) {
  EventBus bus;
  auto [a, unsubA] = bus.subscribe();
  auto [b, unsubB] = bus.subscribe();
  HubEvent created = typed("session_created");
  created.SubjectID = "s_1";
  created.Title = "T";
  bus.publish(created);
  SharedEvent fromA = *a->TryReceive();
  SharedEvent fromB = *b->TryReceive();
  EXPECT_EQ(fromA.get(), fromB.get());  // one copy however many listeners
  EXPECT_EQ(fromA->json, base::EncodeJson(fromA->ToJson()));  // the text streams send
  EXPECT_EQ(fromA->Title, "T");

  // Events of 40 KiB titles: a few fill the listener's bytes long before its slots.
  HubEvent big = typed("session_created");
  big.Title.assign(40 * 1024, 't');
  for (int i = 0; i < 8; ++i) bus.publish(big);
  EXPECT_GT(a->Size(), 1u);
  EXPECT_LT(a->Size(), 8u);
  EXPECT_LE(a->Bytes(), kListenerBytes);
  EXPECT_EQ(a->Size(), b->Size());
  const size_t fitted = a->Size();
  std::vector<int64_t> seqs;
  while (auto e = a->TryReceive()) seqs.push_back((*e)->Seq);
  ASSERT_EQ(seqs.size(), fitted);
  EXPECT_EQ(seqs.front(), 2);  // the first ones fit, later ones were missed
  EXPECT_EQ(seqs.back(), static_cast<int64_t>(fitted) + 1);
  bus.publish(typed("queue_changed"));  // room again once read
  EXPECT_EQ((*a->TryReceive())->Seq, 10);
  unsubA();
  unsubB();
}

TEST(EventBus, JsonLeavesOutEmptyFields) {
  HubEvent e = typed("queue_changed");
  e.Seq = 3;
  e.SubjectID = "s_1";
  e.Timestamp = 7;
  EXPECT_EQ(base::EncodeJson(e.ToJson()),
            R"({"seq":3,"type":"queue_changed","sessionId":"s_1","ts":7})");
  e.Running = true;
  e.QueueCount = 2;
  e.Source = "mobile";
  e.Title = "<t>";
  EXPECT_EQ(base::EncodeJson(e.ToJson()),
            R"({"seq":3,"type":"queue_changed","sessionId":"s_1","running":true,"queueCount":2,)"
            R"("source":"mobile","title":"\u003ct\u003e","ts":7})");
}

class EventStreamTest : public sessiontest::SessionsFixture {};

TEST_F(EventStreamTest, DeviceAndConsoleStreamsCarryTheSameEvents) {
  base::TimingTable t = base::Timing();
  t.hubHeartbeat = 150ms;
  base::SetTiming(t);
  {
    HubEvent before = typed("session_created");
    srv_->busForTest().publish(before);  // published before any stream: nobody receives it
  }
  auto device = Stream("GET", "/api/v1/events");
  sessiontest::StreamCall console;
  console.call = device_.Request("GET", "/local/events");
  console.th = std::thread([&] { serveHubStream(console.w, console.call.req, srv_->busForTest(), Sealing::kPlain); });
  ASSERT_TRUE(Eventually("two bus listeners", [&] { return srv_->busForTest().listenerCount() == 2; }));

  HubEvent ev = typed("session_deleted");
  ev.SubjectID = "s_9";
  srv_->busForTest().publish(ev);
  ASSERT_TRUE(device->w.WaitFor("data: ", 3));  // connected, the event, a heartbeat
  ASSERT_TRUE(console.w.WaitFor("heartbeat"));
  device->call.leave();
  console.call.leave();
  device->Join();
  console.Join();
  EXPECT_EQ(srv_->busForTest().listenerCount(), 0u);  // both unsubscribed on the way out

  EXPECT_EQ(device->w.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(device->w.Header().Get("X-Accel-Buffering"), "no");
  auto frames = Frames(*device);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "connected");
  EXPECT_EQ(frames[0]["seq"], 0);
  // The event and the first heartbeat come in either order: on a busy machine the heartbeat's
  // ticker may fire before the stream has taken the event.
  const auto ofType = [&](std::string_view type) {
    auto it = std::find_if(frames.begin() + 1, frames.end(), [&](const auto& f) { return f.value("type", "") == type; });
    return it == frames.end() ? base::Json() : *it;
  };
  const base::Json deleted = ofType("session_deleted");
  EXPECT_EQ(deleted["seq"], 2) << deleted;
  EXPECT_EQ(deleted["sessionId"], "s_9") << deleted;
  EXPECT_EQ(ofType("heartbeat")["seq"], 0);
  EXPECT_EQ(device->w.Body().find("session_deleted"), std::string::npos);  // sealed

  // The console's frames are the events themselves.
  const std::string plain = console.w.Body();
  EXPECT_EQ(plain.rfind("data: {\"seq\":0,\"type\":\"connected\",\"ts\":", 0), 0u) << plain;
  EXPECT_NE(
      plain.find("data: {\"seq\":2,\"type\":\"session_deleted\",\"sessionId\":\"s_9\",\"ts\":"),
      std::string::npos);
}

TEST_F(EventStreamTest, HeartbeatsFollowTheirTickerAndAStreamNeedsFlushing) {
  base::TimingTable t = base::Timing();
  t.hubHeartbeat = 100ms;
  base::SetTiming(t);
  auto s = Stream("GET", "/api/v1/events");
  ASSERT_TRUE(s->w.WaitFor("data: ", 7));
  // Three more heartbeats take about three periods: not all at once, and not held back. Timed
  // by the stream's own writes, which a test thread that wakes late to see them does not
  // shift; a stream held up for a while (a busy machine) sends one late heartbeat, no burst.
  const auto took = *s->w.WrittenAt("data: ", 7) - *s->w.WrittenAt("data: ", 4);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 10s);
  s->call.leave();
  s->Join();
  EXPECT_THAT(sessiontest::types(Frames(*s)),
              ::testing::Each(::testing::AnyOf("connected", "heartbeat")));

  sessiontest::Recorder noFlush(false);
  auto c = device_.Request("GET", "/api/v1/events");
  serveHubStream(noFlush, c.req, srv_->busForTest(), Sealing::kSealed);
  EXPECT_EQ(noFlush.Status(), 500);
  EXPECT_EQ(noFlush.Body(), "{\"error\":\"streaming unsupported\"}\n");
  EXPECT_EQ(srv_->busForTest().listenerCount(), 0u);
}

}  // namespace
}  // namespace quorvane::server
