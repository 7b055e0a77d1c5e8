#pragma once
// Process signals: SIGPIPE ignored, SIGINT/SIGTERM taken by one watcher thread, and child
// processes started with a clean signal state.

#include <functional>
#include <memory>

#include <spawn.h>

#include "base/error.h"

namespace quorvane::platform {

// Writes to a closed pipe or socket then fail with EPIPE instead of ending the process.
void IgnoreSigpipe();

// Blocks SIGINT and SIGTERM in the calling thread. Call it in main before any thread starts,
// so that every thread inherits the mask and only the signal watcher receives them.
void BlockShutdownSignals();

// A thread that waits for SIGINT or SIGTERM and hands the first one to its callback, and every
// later one to the second callback (a second Ctrl-C while the first one's shutdown runs), or
// drops it when there is none. The handle only controls the thread: dropping it leaves the
// watcher running for the life of the process.
class SignalWatcher {
 public:
  struct State;
  explicit SignalWatcher(std::shared_ptr<State> state);
  ~SignalWatcher();
  SignalWatcher(SignalWatcher&&) noexcept = default;
  SignalWatcher& operator=(SignalWatcher&&) noexcept = default;

  // Ends the thread (within a fraction of a second) and waits for it; from inside the callback
  // it only asks the thread to end after the callback returns. A second call does nothing.
  void Stop();

 private:
  std::shared_ptr<State> state_;
};

// Starts the watcher. BlockShutdownSignals must have run before any other thread started;
// otherwise a signal may reach a thread that does not block it and end the process.
// The callbacks run on the watcher thread, onSignal at most once; both should return soon, as
// no signal is taken while one runs.
base::Result<SignalWatcher> StartSignalWatcher(std::function<void(int signo)> onSignal,
                                               std::function<void(int signo)> onRepeat = {});

// Makes a child start with an empty signal mask and the default disposition of every
// catchable signal (POSIX_SPAWN_SETSIGMASK and POSIX_SPAWN_SETSIGDEF added to the flags).
base::Status ConfigureChildSignals(posix_spawnattr_t* attr);

}  // namespace quorvane::platform
