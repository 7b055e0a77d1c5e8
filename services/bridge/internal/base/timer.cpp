#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace quorvane::base {
namespace {

// The timer thread is detached and its state is leaked on purpose: nothing has to be torn down at
// process exit, so no static destructor can wait for (or race with) the thread.
struct TimerState {
  std::mutex mu;
  std::condition_variable wake;     // the earliest timer changed
  std::condition_variable runDone;  // a running timer finished
  // Ordered by (time, id): the first entry is the next to run.
  std::map<std::pair<SteadyClock::time_point, uint64_t>, std::function<void()>> queue;
  std::unordered_map<uint64_t, SteadyClock::time_point> pending;  // id -> time in `queue`
  uint64_t nextId = 1;
  uint64_t running = 0;  // id of the timer running now, 0 if none
  bool started = false;
  std::thread::id thread;
};

TimerState& State() {
  static TimerState* state = new TimerState;
  return *state;
}

// Never waits longer than this in one go, so that far-away times (time_point::max) cannot
// overflow inside the condition variable.
constexpr auto kMaxSleep = std::chrono::hours(1);

void Loop(TimerState* s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      s->wake.wait(lock);
      continue;
    }
    auto it = s->queue.begin();
    const SteadyClock::time_point when = it->first.first;
    const SteadyClock::time_point now = SteadyClock::now();
    if (when > now) {
      s->wake.wait_until(lock, when - now > kMaxSleep ? now + kMaxSleep : when);
      continue;
    }
    const uint64_t id = it->first.second;
    std::function<void()> fn = std::move(it->second);
    s->queue.erase(it);
    s->pending.erase(id);
    s->running = id;
    lock.unlock();
    fn();
    fn = nullptr;  // captured state is released before the timer counts as finished
    lock.lock();
    s->running = 0;
    s->runDone.notify_all();
  }
}

}  // namespace

uint64_t ScheduleAt(SteadyClock::time_point when, std::function<void()> fn) {
  TimerState& s = State();
  std::lock_guard lock(s.mu);
  if (!s.started) {
    s.started = true;
    std::thread t(Loop, &s);
    s.thread = t.get_id();
    t.detach();
  }
  const uint64_t id = s.nextId++;
  auto [it, inserted] = s.queue.emplace(std::make_pair(when, id), std::move(fn));
  (void)inserted;
  s.pending.emplace(id, when);
  if (it == s.queue.begin()) s.wake.notify_one();
  return id;
}

uint64_t ScheduleAfter(Duration delay, std::function<void()> fn) {
  const SteadyClock::time_point now = SteadyClock::now();
  // Saturate instead of overflowing for huge delays.
  const SteadyClock::time_point when =
      delay > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + delay;
  return ScheduleAt(when, std::move(fn));
}

bool CancelTimer(uint64_t id) {
  if (id == 0) return false;
  TimerState& s = State();
  std::function<void()> dropped;  // destroyed after the lock is released
  std::unique_lock lock(s.mu);
  auto p = s.pending.find(id);
  if (p != s.pending.end()) {
    auto it = s.queue.find(std::make_pair(p->second, id));
    dropped = std::move(it->second);
    s.queue.erase(it);
    s.pending.erase(p);
    lock.unlock();
    return true;
  }
  if (s.running == id && std::this_thread::get_id() != s.thread) {
    s.runDone.wait(lock, [&] { return s.running != id; });
  }
  return false;
}

}  // namespace quorvane::base
