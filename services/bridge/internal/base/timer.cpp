#include "base/timer.h"

#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"

namespace quorvane::base {
namespace {

// The timer thread is detached and its state is leaked on purpose: nothing has to be torn down at
// process exit, so no static destructor can wait for (or race with) the thread.
struct TimerState {
  Mutex mu;
  CondVar wake;     // the earliest timer changed
  CondVar runDone;  // a running timer finished
  // Ordered by (time, id): the first entry is the next to run.
  std::map<std::pair<SteadyClock::time_point, uint64_t>, std::function<void()>> queue GUARDED_BY(mu);
  std::unordered_map<uint64_t, SteadyClock::time_point> pending GUARDED_BY(mu);  // id -> time in `queue`
  uint64_t nextId GUARDED_BY(mu) = 1;
  uint64_t running GUARDED_BY(mu) = 0;  // id of the timer running now, 0 if none
  bool started GUARDED_BY(mu) = false;
  std::thread::id thread GUARDED_BY(mu);
};

TimerState& State() {
  static TimerState* state = new TimerState;
  return *state;
}

// Never waits longer than this in one go, so that far-away times (time_point::max) cannot
// overflow inside the condition variable.
constexpr auto kMaxSleep = std::chrono::hours(1);

void Loop(TimerState* s) {
  MutexLock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      s->wake.Wait(s->mu);
      continue;
    }
    auto it = s->queue.begin();
    const SteadyClock::time_point when = it->first.first;
    const SteadyClock::time_point now = SteadyClock::now();
    if (when > now) {
      s->wake.WaitUntil(s->mu, when - now > kMaxSleep ? now + kMaxSleep : when);
      continue;
    }
    const uint64_t id = it->first.second;
    std::function<void()> fn = std::move(it->second);
    s->queue.erase(it);
    s->pending.erase(id);
    s->running = id;
    lock.Unlock();
    fn();
    fn = nullptr;  // captured state is released before the timer counts as finished
    lock.Lock();
    s->running = 0;
    s->runDone.NotifyAll();
  }
}

}  // namespace

uint64_t ScheduleAt(SteadyClock::time_point when, std::function<void()> fn) {
  TimerState& s = State();
  MutexLock lock(s.mu);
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
  if (it == s.queue.begin()) s.wake.NotifyOne();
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
  MutexLock lock(s.mu);
  auto p = s.pending.find(id);
  if (p != s.pending.end()) {
    auto it = s.queue.find(std::make_pair(p->second, id));
    dropped = std::move(it->second);
    s.queue.erase(it);
    s.pending.erase(p);
    lock.Unlock();
    return true;
  }
  if (s.running == id && std::this_thread::get_id() != s.thread) {
    while (s.running == id) s.runDone.Wait(s.mu);
  }
  return false;
}

}  // namespace quorvane::base
