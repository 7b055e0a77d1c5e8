#include "provider/core/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/timing.h"
#include "testing/wait.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;

// A client whose calls are recorded.
class FakeClient : public SupervisedClient {
 public:
  FakeClient(std::string provider, bool running, int64_t pid)
      : provider_(std::move(provider)), running_(running), pid_(pid) {}
  std::string providerID() const override { return provider_; }
  std::pair<bool, int64_t> runningProcess() const override {
    std::lock_guard lock(mu_);
    return {running_, running_ ? pid_ : 0};
  }
  void shutdown() override {
    std::lock_guard lock(mu_);
    running_ = false;
    ++shutdowns_;
  }
  void reapIfIdle(base::Duration idle) override {
    std::lock_guard lock(mu_);
    ++reaps_;
    lastIdle_ = idle;
  }
  int shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }
  int reaps() const {
    std::lock_guard lock(mu_);
    return reaps_;
  }
  base::Duration lastIdle() const {
    std::lock_guard lock(mu_);
    return lastIdle_;
  }

 private:
  const std::string provider_;
  mutable std::mutex mu_;  // guards the fields below
  bool running_;
  int64_t pid_;
  int shutdowns_ = 0;
  int reaps_ = 0;
  base::Duration lastIdle_{};
};

std::shared_ptr<FakeClient> add(Supervisor& supervisor, const std::string& key,
                                std::string provider, bool running, int64_t pid) {
  auto made = std::make_shared<FakeClient>(std::move(provider), running, pid);
  auto got = supervisor.getACPClient(key, [&] { return made; });
  EXPECT_EQ(got, made) << key;
  return made;
}

using quorvane::testing::Eventually;

using base::ms;

TEST(Supervisor, RuntimeStatusAndStoppingActOnEveryClientOfTheAgent) {
  Supervisor supervisor;
  auto normal = add(supervisor, "qv-agy|/bin/agy|d", "qv-agy", false, 0);
  auto readonly = add(supervisor, "qv-agy-ro|/bin/agy|d", "qv-agy", true, 4242);
  auto other = add(supervisor, "qv-other|/bin/x", "qv-other", true, 77);
  // The same key gives the client made first; a null record is not kept.
  EXPECT_EQ(supervisor.getACPClient("qv-agy|/bin/agy|d",
                                    [] { return std::make_shared<FakeClient>("x", true, 1); }),
            normal);
  EXPECT_EQ(supervisor.getACPClient("qv-null", [] { return nullptr; }), nullptr);
  auto late = std::make_shared<FakeClient>("qv-null", true, 5);
  EXPECT_EQ(supervisor.getACPClient("qv-null", [&] { return late; }), late);

  EXPECT_EQ(supervisor.acpRuntimeStatus("qv-agy"), (std::pair<bool, int64_t>{true, 4242}));
  EXPECT_EQ(supervisor.acpRuntimeStatus("qv-nobody"), (std::pair<bool, int64_t>{false, 0}));
  // Clients are the supervisor's own: another one knows none of them.
  EXPECT_EQ(Supervisor().acpRuntimeStatus("qv-agy"), (std::pair<bool, int64_t>{false, 0}));

  EXPECT_TRUE(supervisor.stopACPClientByProvider("qv-agy"));
  EXPECT_EQ(normal->shutdowns(), 1);
  EXPECT_EQ(readonly->shutdowns(), 1);
  EXPECT_EQ(other->shutdowns(), 0);
  EXPECT_EQ(supervisor.acpRuntimeStatus("qv-agy"), (std::pair<bool, int64_t>{false, 0}));
  EXPECT_FALSE(supervisor.stopACPClientByProvider("qv-agy"));
  EXPECT_FALSE(supervisor.stopACPClientByProvider("qv-nobody"));

  // Shutting down shuts every client down, once.
  const int before = normal->shutdowns();
  supervisor.shutdown();
  supervisor.shutdown();
  EXPECT_EQ(normal->shutdowns(), before + 1);
  EXPECT_EQ(other->shutdowns(), 1);
  EXPECT_EQ(late->shutdowns(), 1);
}

TEST(Supervisor, TicksOnItsClockReapIdleClientsAndCodexThreadsUntilStopped) {
  auto clock = std::make_shared<base::TestClock>();
  Supervisor supervisor(clock);
  auto client = add(supervisor, "qv-tick|/bin/t", "qv-tick", true, 9);
  std::atomic<int> codexReaps{0};
  std::atomic<int64_t> codexIdleMs{0};
  supervisor.setCodexThreadReaper([&](base::Duration idle) {
    codexIdleMs = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
    ++codexReaps;
  });
  const base::Duration tickEvery = ms(base::Timing().supervisorTick);
  // One tick: the clock moves a whole tick on while the task sleeps; it reaps once and goes
  // back to sleep.
  auto tickOnce = [&](int want) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(tickEvery);
    ASSERT_TRUE(Eventually("the reaps of both clients",
        [&] { return client->reaps() == want && codexReaps == want; }));
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(client->reaps(), want);
    EXPECT_EQ(codexReaps.load(), want);
  };

  // Started twice, only one task runs.
  EXPECT_TRUE(supervisor.start());
  EXPECT_FALSE(supervisor.start());
  // Short of a tick, nothing is reaped; the task is asleep, so nothing is on its way.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(tickEvery - 1ns);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(client->reaps(), 0);
  clock->Advance(1ns);
  ASSERT_TRUE(Eventually("one reap of each client",
      [&] { return client->reaps() == 1 && codexReaps == 1; }));
  tickOnce(2);
  tickOnce(3);
  EXPECT_EQ(client->lastIdle(), std::chrono::minutes(15));
  EXPECT_EQ(codexIdleMs.load(), 5 * 60'000);

  // Stopped: the task has ended when stop returns, so no time that passes reaps.
  supervisor.stop();
  EXPECT_EQ(clock->Sleepers(), 0u);
  clock->Advance(10 * tickEvery);
  EXPECT_EQ(client->reaps(), 3);

  // A new start ticks again; after shutdown nothing starts.
  EXPECT_TRUE(supervisor.start());
  tickOnce(4);
  supervisor.setCodexThreadReaper(nullptr);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(tickEvery);
  ASSERT_TRUE(Eventually("five reaps", [&] { return client->reaps() == 5; }));
  EXPECT_EQ(codexReaps.load(), 4);
  supervisor.shutdown();
  EXPECT_EQ(clock->Sleepers(), 0u);
  EXPECT_FALSE(supervisor.start());
  EXPECT_EQ(clock->Sleepers(), 0u);
  EXPECT_EQ(client->shutdowns(), 1);
}

}  // namespace
}  // namespace quorvane::provider
