#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "base/mutex.h"

namespace quorvane::platform {
namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// How often the watcher looks at its stop flag while no signal arrives.
constexpr long kStopPollNanos = 100'000'000;

}  // namespace

struct SignalWatcher::State {
  std::function<void(int)> onSignal;
  std::function<void(int)> onRepeat;
  std::atomic<bool> stop{false};
  base::Mutex threadMu;
  std::thread thread GUARDED_BY(threadMu);  // stored by StartSignalWatcher, taken out by Stop
};

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void BlockShutdownSignals() {
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

SignalWatcher::~SignalWatcher() {
  if (!state_) return;  // moved from
  base::MutexLock lock(state_->threadMu);
  // The thread keeps its own reference to the state and runs on.
  if (state_->thread.joinable()) state_->thread.detach();
}

void SignalWatcher::Stop() {
  if (!state_) return;
  state_->stop.store(true);
  std::thread thread;
  {
    base::MutexLock lock(state_->threadMu);
    thread = std::move(state_->thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Called from the callback: the thread ends by itself after it returns, and it holds its
    // own reference to the state.
    thread.detach();
  } else {
    thread.join();
  }
}

base::Result<SignalWatcher> StartSignalWatcher(std::function<void(int signo)> onSignal,
                                               std::function<void(int signo)> onRepeat) {
  auto state = std::make_shared<SignalWatcher::State>();
  state->onSignal = std::move(onSignal);
  state->onRepeat = std::move(onRepeat);
  // The thread holds a strong reference, so its state outlives the handle.
  auto run = [state] {
    sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    bool fired = false;
    while (!state->stop.load()) {
      struct timespec wait {0, kStopPollNanos};
      int signo = sigtimedwait(&set, nullptr, &wait);
      if (signo < 0) continue;  // time-out or interrupted
      if (fired) {
        if (state->onRepeat) state->onRepeat(signo);
        continue;
      }
      fired = true;
      if (state->onSignal) state->onSignal(signo);
    }
  };
  try {
    // Held while the thread is stored, so that a Stop from an early callback sees it.
    base::MutexLock lock(state->threadMu);
    state->thread = std::thread(run);
  } catch (const std::system_error& e) {
    return base::Failf("signal watcher: {}", e.what());
  }
  return SignalWatcher(std::move(state));
}

base::Status ConfigureChildSignals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigmask(attr, &none); rc != 0) {
    return base::Failf("posix_spawnattr_setsigmask: {}", std::strerror(rc));
  }
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (int rc = posix_spawnattr_setsigdefault(attr, &all); rc != 0) {
    return base::Failf("posix_spawnattr_setsigdefault: {}", std::strerror(rc));
  }
  short flags = 0;
  if (int rc = posix_spawnattr_getflags(attr, &flags); rc != 0) {
    return base::Failf("posix_spawnattr_getflags: {}", std::strerror(rc));
  }
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = posix_spawnattr_setflags(attr, flags); rc != 0) {
    return base::Failf("posix_spawnattr_setflags: {}", std::strerror(rc));
  }
  return base::Ok();
}

}  // namespace quorvane::platform
