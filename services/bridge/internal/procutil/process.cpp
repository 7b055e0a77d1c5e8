#include "procutil/process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>  // std::call_once
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

#include "base/ids.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "base/strings.h"
#include "base/timing.h"
#include "platform/child_registry.h"
#include "platform/process_marks.h"
#include "platform/signals.h"
#include "platform/spawn.h"
#include "procutil/environment.h"
#include "procutil/pipe_state.h"

namespace quorvane::procutil {
namespace {

// How often a pipe whose reader lags behind the child's exit is looked at again.
constexpr base::Duration kDrainRecheck = std::chrono::milliseconds(50);

std::string signalText(int sig) {
  const char* s = strsignal(sig);
  std::string t = s != nullptr ? s : fmt::format("signal {}", sig);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return "signal: " + t;
}

// Ends the pipe at `at`, or later once its reader has read what the child wrote: a descendant
// that still holds it open cannot keep its reader waiting.
void closeWhenDrained(std::weak_ptr<PipeEnd> weakPipe, base::SteadyClock::time_point at) {
  base::ScheduleAt(at, [weakPipe] {
    auto p = weakPipe.lock();
    if (!p) return;
    if (p->Drained()) {
      p->CloseAsEnd();
    } else {
      closeWhenDrained(weakPipe, base::SteadyClock::now() + kDrainRecheck);
    }
  });
}

// Closes the descriptors it holds when it goes out of scope (the parent's copies of the
// child's pipe ends, /dev/null).
struct FdCloser {
  std::vector<int> fds;
  ~FdCloser() {
    for (int fd : fds) close(fd);
  }
};

}  // namespace

struct Process::State : std::enable_shared_from_this<Process::State> {
  // Set before the reaper or the context hook can reach the state; never changed afterwards.
  int pid = 0;
  base::ContextPtr ctx;
  std::function<base::Status(int)> cancel;
  base::Duration waitDelay{};
  std::string treeMark;  // the value of kProcessTreeMarkEnv; empty unless endDescendantsWithChild
  std::shared_ptr<PipeEnd> in, out, err;  // null for streams that are not pipes
  std::unique_ptr<PipeWriter> inHandle;
  std::unique_ptr<PipeReader> outHandle, errHandle;

  // Held while the child is signalled, so that the reaper thread cannot reap it (and the
  // kernel hand its pid to another process) in the meantime. The pipes' own locks are taken
  // under it; a pipe calls its end hook (streamEnded) holding none of them.
  base::Mutex mu;
  base::CondVar cv;  // the child was reaped, a stream ended, or the cancel hook ran
  bool exited GUARDED_BY(mu) = false;  // reaped; rawStatus is valid
  int rawStatus GUARDED_BY(mu) = 0;
  base::SteadyClock::time_point exitTime GUARDED_BY(mu){};
  // ctx ended while the child ran and the cancel hook ran
  bool cancelRan GUARDED_BY(mu) = false;
  base::SteadyClock::time_point cancelTime GUARDED_BY(mu){};
  bool directKilled GUARDED_BY(mu) = false;
  // callback streams that have not reached their end yet
  int streamsOpen GUARDED_BY(mu) = 0;

  // Serialises Wait and the destructor's clean-up.
  base::Mutex waitMu ACQUIRED_BEFORE(mu);
  std::optional<base::Status> outcome GUARDED_BY(waitMu);
  std::thread reaper GUARDED_BY(waitMu);
  std::vector<std::thread> readers GUARDED_BY(waitMu);
  uint64_t ctxHook GUARDED_BY(waitMu) = 0;

  void reap() {
    siginfo_t info{};
    int rc;
    // Wait for the exit without reaping: the pid stays ours until the lock below is taken.
    do {
      rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    // What the child's tree left when it ended has reached the bridge by now: it follows the
    // child's rule.
    if (rc == 0) platform::ChildExited(pid);
    // Until it is reaped the child's pid and process group cannot go to another process, so
    // its group can still be ended here.
    if (rc == 0 && !treeMark.empty()) {
      (void)KillProcessTree(pid);
      endMarked();
    }
    {
      base::MutexLock lock(mu);
      const int status = platform::ReapChild(pid);
      exited = true;
      // Without a status (someone else reaped it) the child counts as ended by a signal.
      rawStatus = status >= 0 ? status : SIGKILL;
      exitTime = base::SteadyClock::now();
      // What the child wrote is in its pipes now; their readers get all of it, however late.
      for (auto* p : {&out, &err}) {
        if (*p) (*p)->NoteWriterGone();
      }
    }
    cv.NotifyAll();
    // A pipe the caller reads that a descendant holds open ends after the wait delay, whether
    // the caller waits for the child or reads the pipe first.
    const auto closeAt = base::SteadyClock::now() + waitDelay;
    for (const auto& pipe : {outHandle ? out : nullptr, errHandle ? err : nullptr}) {
      if (pipe) closeWhenDrained(pipe, closeAt);
    }
  }

  // Ends every process that carries the child's mark.
  void endMarked() const {
    if (!treeMark.empty()) (void)platform::KillMarkedProcesses(kProcessTreeMarkEnv, treeMark);
  }

  void onContextDone() {
    {
      base::MutexLock lock(mu);
      if (exited || cancelRan) return;
      cancelRan = true;
      cancelTime = base::SteadyClock::now();
      base::Status st = cancel ? cancel(pid) : defaultCancelLocked();
      if (!st) base::Logf("[procutil] cancel of process {}: {}", pid, st.error().Message());
    }
    endMarked();
    cv.NotifyAll();
  }

  // KillProcessTree, falling back to killing the direct child.
  base::Status defaultCancelLocked() REQUIRES(mu) {
    if (exited) return base::Ok();
    if (!KillProcessTree(pid)) kill(pid, SIGKILL);
    return base::Ok();
  }

  // The callback streams hold nothing more of what the child wrote before its exit. (A pipe the
  // caller reads is left out: the caller may read it only after Wait.)
  bool streamsDrained() const {
    if (out && !outHandle && !out->Drained()) return false;
    if (err && !errHandle && !err->Drained()) return false;
    return true;
  }

  void closeCallbackStreams() {
    if (out && !outHandle) out->Close();
    if (err && !errHandle) err->Close();
  }

  void closeStreams() {
    for (auto* p : {&in, &out, &err}) {
      if (*p) (*p)->Close();
    }
  }

  void streamEnded() {
    {
      base::MutexLock lock(mu);
      --streamsOpen;
    }
    cv.NotifyAll();
  }
};

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() {
  if (!state_) return;
  bool waited;
  {
    base::MutexLock lock(state_->waitMu);
    waited = state_->outcome.has_value();
  }
  if (!waited) {
    KillTree();
    state_->closeStreams();
    Wait();
  }
}

int Process::Pid() const { return state_->pid; }
PipeWriter* Process::Stdin() { return state_->inHandle.get(); }
PipeReader* Process::Stdout() { return state_->outHandle.get(); }
PipeReader* Process::Stderr() { return state_->errHandle.get(); }

int Process::ExitCode() const {
  base::MutexLock lock(state_->mu);
  if (!state_->exited) return -1;
  return WIFEXITED(state_->rawStatus) ? WEXITSTATUS(state_->rawStatus) : -1;
}

base::Status Process::KillTree() {
  base::Status killed = base::Ok();
  {
    base::MutexLock lock(state_->mu);
    if (!state_->exited) killed = KillProcessTree(state_->pid);
  }
  state_->endMarked();
  return killed;
}

bool Process::Exited() const {
  base::MutexLock lock(state_->mu);
  return state_->exited;
}

namespace {

// The children let go and not yet seen to exit. One for the process: such a child belongs to
// no owner of the bridge's and may outlive all of them.
class ReleasedChildren {
 public:
  static ReleasedChildren& Get() {
    // Never destroyed: at exit a child still running is neither ended nor waited for, and its
    // reaper thread, blocked on it, ends with the process instead of being joined.
    static ReleasedChildren* r = new ReleasedChildren();
    return *r;
  }

  void add(std::unique_ptr<Process> proc) {
    std::vector<std::unique_ptr<Process>> exited;
    {
      base::MutexLock lock(mu_);
      takeExitedLocked(exited);
      held_.push_back(std::move(proc));
    }
    // Dropped outside the lock: each joins its threads, which have returned or soon will.
    exited.clear();
  }

  // Frees the children that have exited (their threads are joined); the others stay held.
  void sweep() {
    std::vector<std::unique_ptr<Process>> exited;
    {
      base::MutexLock lock(mu_);
      takeExitedLocked(exited);
    }
    exited.clear();
  }

 private:
  void takeExitedLocked(std::vector<std::unique_ptr<Process>>& out) REQUIRES(mu_) {
    for (auto it = held_.begin(); it != held_.end();) {
      if ((*it)->Exited()) {
        out.push_back(std::move(*it));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

  ReleasedChildren() = default;
  base::Mutex mu_;
  std::vector<std::unique_ptr<Process>> held_ GUARDED_BY(mu_);
};

// At exit the children that have exited by then are freed, so that no finished thread is left
// unjoined; one still running stays as it is.
struct ReleasedChildrenExitSweep {
  ~ReleasedChildrenExitSweep() { ReleasedChildren::Get().sweep(); }
} releasedChildrenExitSweep;

}  // namespace

void LetGo(std::unique_ptr<Process> proc) {
  if (proc) ReleasedChildren::Get().add(std::move(proc));
}

base::Status Process::Wait() {
  State& s = *state_;
  base::MutexLock wlock(s.waitMu);
  if (s.outcome) return *s.outcome;
  {
    base::MutexLock lock(s.mu);
    for (;;) {
      if (s.exited && s.streamsOpen <= 0) break;
      std::optional<base::SteadyClock::time_point> deadline;
      if (s.exited) deadline = s.exitTime + s.waitDelay;
      if (s.cancelRan) {
        auto d = s.cancelTime + s.waitDelay;
        deadline = deadline ? std::min(*deadline, d) : d;
      }
      if (deadline && base::SteadyClock::now() >= *deadline) {
        if (!s.exited) {
          // The cancel hook did not end it in time: kill the child itself and wait for it.
          if (!s.directKilled) {
            kill(s.pid, SIGKILL);
            s.directKilled = true;
          }
          s.cv.WaitUntil(s.mu, base::DeadlineAfter(std::chrono::milliseconds(50)));
          continue;
        }
        // A reader that lags behind the exit still gets what the child wrote.
        if (!s.streamsDrained()) {
          s.cv.WaitUntil(s.mu, base::DeadlineAfter(kDrainRecheck));
          continue;
        }
        // A descendant still holds an output pipe open: stop reading it. The pipes the caller
        // reads are closed after Wait, once the caller has read what the child wrote.
        lock.Unlock();
        s.closeCallbackStreams();
        lock.Lock();
        continue;
      }
      if (deadline) {
        s.cv.WaitUntil(s.mu, *deadline);
      } else {
        s.cv.Wait(s.mu);
      }
    }
  }
  for (auto& t : s.readers) {
    if (t.joinable()) t.join();
  }
  if (s.reaper.joinable()) s.reaper.join();
  if (s.ctx && s.ctxHook != 0) s.ctx->RemoveOnDone(s.ctxHook);
  s.ctxHook = 0;
  base::Status result = base::Ok();
  base::MutexLock lock(s.mu);
  // Stdin is done. Pipes the caller reads keep what the child wrote; a pipe that a descendant
  // still holds open is closed once the wait delay has passed and the caller has read what the
  // child wrote, so its reader is released.
  if (s.in) s.in->Close();
  auto closeAt = s.exitTime + s.waitDelay;
  if (s.cancelRan) closeAt = std::min(closeAt, s.cancelTime + s.waitDelay);
  for (const auto& pipe : {s.outHandle ? s.out : nullptr, s.errHandle ? s.err : nullptr}) {
    if (!pipe || pipe->Ended()) continue;
    closeWhenDrained(pipe, closeAt);
  }
  if (s.cancelRan) {
    auto err = s.ctx->Err();
    result = base::Fail(err ? *err : base::Error::Canceled());
  } else if (WIFEXITED(s.rawStatus)) {
    int code = WEXITSTATUS(s.rawStatus);
    if (code != 0) result = base::Fail(fmt::format("exit status {}", code), base::ErrorKind::kExited);
  } else if (WIFSIGNALED(s.rawStatus)) {
    result = base::Fail(signalText(WTERMSIG(s.rawStatus)), base::ErrorKind::kExited);
  }
  s.outcome = result;
  return result;
}

namespace {

// A command that may start: its context has not ended and it names a program.
base::Status checkStartable(const Command& cmd) {
  if (cmd.ctx && cmd.ctx->Done()) {
    auto err = cmd.ctx->Err();
    return base::Fail(err ? *err : base::Error::Canceled());
  }
  if (cmd.program.empty()) return base::Fail("exec: no command", base::ErrorKind::kInvalid);
  return base::Ok();
}

// The program's full path, looked up in the search path the child gets.
base::Result<std::string> programPath(const Command& cmd, const std::vector<std::string>& env) {
  std::string childPath;
  for (const auto& e : env) {
    if (base::StartsWith(e, "PATH=")) childPath = e.substr(5);
  }
  return LookPathIn(cmd.program, childPath);
}

// An empty folder (the bridge's own) or one that exists.
base::Status checkWorkdir(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return base::Failf("chdir {}: {}", dir,
                       errno == ENOENT ? "no such file or directory" : std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Failf("chdir {}: not a directory", dir);
  return base::Ok();
}

// The descriptors of a child's standard streams: /dev/null for each stream the command does
// not pipe. The child's ends are closed in the parent when this goes out of scope, after the
// child started; the parent's ends are handed on, and those left are closed first.
struct ChildStreams {
  FdCloser childEnds;
  int parentEnds[3] = {-1, -1, -1};
  int childFd[3] = {-1, -1, -1};

  ChildStreams() = default;
  ChildStreams(const ChildStreams&) = delete;
  ChildStreams& operator=(const ChildStreams&) = delete;
  ~ChildStreams() { closeParentEnds(); }

  void closeParentEnds() {
    for (int& fd : parentEnds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  base::Status prepare(const Command& cmd) {
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return base::Failf("open /dev/null: {}", std::strerror(errno));
    childEnds.fds.push_back(devNull);
    for (int& fd : childFd) fd = devNull;
    if (cmd.pipeStdin) {
      if (auto st = makePipe(0); !st) return st;
    }
    if (cmd.stdoutMode != Output::kNull) {
      if (auto st = makePipe(1); !st) return st;
    }
    if (cmd.mergeStderr) {
      childFd[2] = childFd[1];
    } else if (cmd.stderrMode != Output::kNull) {
      if (auto st = makePipe(2); !st) return st;
    }
    return base::Ok();
  }

  base::Status makePipe(int stream) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
    int childEnd = stream == 0 ? p[0] : p[1];
    parentEnds[stream] = stream == 0 ? p[1] : p[0];
    childEnds.fds.push_back(childEnd);
    childFd[stream] = childEnd;
    return base::Ok();
  }
};

base::Result<int> spawnChild(Command& cmd, std::string path, std::vector<std::string> env,
                             const ChildStreams& streams) {
  platform::SpawnRequest spawn;
  spawn.path = std::move(path);
  spawn.argv.reserve(cmd.args.size() + 1);
  spawn.argv.push_back(cmd.program);
  for (auto& a : cmd.args) spawn.argv.push_back(std::move(a));
  spawn.env = std::move(env);
  spawn.dir = cmd.dir;
  spawn.stdinFd = streams.childFd[0];
  spawn.stdoutFd = streams.childFd[1];
  spawn.stderrFd = streams.childFd[2];
  spawn.endWithBridge = !cmd.letGo;
  spawn.endDescendants = cmd.endDescendantsWithChild;
  return platform::Spawn(spawn);
}

std::shared_ptr<Process::State> newState(Command& cmd, int pid, std::string treeMark) {
  auto state = std::make_shared<Process::State>();
  state->pid = pid;
  state->ctx = cmd.ctx;
  state->cancel = std::move(cmd.cancel);
  state->waitDelay = cmd.waitDelay.value_or(
      std::chrono::duration_cast<base::Duration>(base::Timing().processWaitDelay));
  state->treeMark = std::move(treeMark);
  return state;
}

// The parent's pipe ends become the state's pipes; a callback stream counts as open until
// its end.
base::Status adoptPipes(const std::shared_ptr<Process::State>& state, ChildStreams& streams,
                        const Command& cmd) {
  std::weak_ptr<Process::State> weak = state;
  const auto adopt = [&](int stream, std::shared_ptr<PipeEnd>& slot) -> base::Status {
    if (streams.parentEnds[stream] < 0) return base::Ok();
    auto end = PipeEnd::Make(streams.parentEnds[stream]);
    streams.parentEnds[stream] = -1;
    if (!end) return base::Fail(end.error());
    slot = *end;
    if (stream != 0 && (stream == 1 ? cmd.stdoutMode : cmd.stderrMode) == Output::kCallback) {
      {
        base::MutexLock lock(state->mu);
        ++state->streamsOpen;
      }
      slot->SetOnEnd([weak] {
        if (auto s = weak.lock()) s->streamEnded();
      });
    }
    return base::Ok();
  };
  base::Status adopted = adopt(0, state->in);
  if (adopted) adopted = adopt(1, state->out);
  if (adopted) adopted = adopt(2, state->err);
  streams.closeParentEnds();
  if (state->in) {
    state->inHandle = std::make_unique<PipeWriter>(
        std::make_shared<PipeWriter::State>(PipeWriter::State{state->in}));
  }
  return adopted;
}

// The handle of a pipe the caller reads, or the thread that hands a callback stream's chunks
// to its callback.
base::Status startReader(Process::State& state, const std::shared_ptr<PipeEnd>& end, Output mode,
                         std::function<void(std::string_view)> cb, size_t readChunk,
                         std::unique_ptr<PipeReader>& handle) {
  if (!end) return base::Ok();
  if (mode == Output::kPipe) {
    handle =
        std::make_unique<PipeReader>(std::make_shared<PipeReader::State>(PipeReader::State{end}));
    return base::Ok();
  }
  size_t chunk = std::max<size_t>(readChunk, 1);
  base::MutexLock lock(state.waitMu);
  try {
    state.readers.emplace_back([end, cb = std::move(cb), chunk] {
      std::string buf(chunk, '\0');
      for (;;) {
        auto n = end->Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        if (cb) cb(std::string_view(buf.data(), *n));
      }
    });
  } catch (const std::system_error& e) {
    return base::Failf("start output reader: {}", e.what());
  }
  return base::Ok();
}

base::Status startReaper(const std::shared_ptr<Process::State>& state) {
  base::MutexLock lock(state->waitMu);
  try {
    state->reaper = std::thread([state] { state->reap(); });
  } catch (const std::system_error& e) {
    // Without the reaper nobody would collect the child: do it here.
    KillProcessTree(state->pid);
    (void)platform::ReapChild(state->pid);
    {
      base::MutexLock exitLock(state->mu);
      state->exited = true;
    }
    state->closeStreams();
    for (auto& t : state->readers) t.join();
    return base::Failf("start process reaper: {}", e.what());
  }
  return base::Ok();
}

// The end of the command's context ends the child.
void watchContext(const std::shared_ptr<Process::State>& state) {
  if (!state->ctx) return;
  std::weak_ptr<Process::State> weak = state;
  uint64_t hook = state->ctx->OnDone([weak] {
    if (auto s = weak.lock()) s->onContextDone();
  });
  base::MutexLock lock(state->waitMu);
  state->ctxHook = hook;
}

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(Command cmd) {
  static std::once_flag sigpipeOnce;
  std::call_once(sigpipeOnce, [] { platform::IgnoreSigpipe(); });

  if (auto st = checkStartable(cmd); !st) return base::Fail(st.error());
  // 128 random bits: no other child, of this bridge or another, carries the same mark.
  std::string treeMark;
  if (cmd.endDescendantsWithChild) {
    auto mark = base::RandomHex(16);
    if (!mark) {
      return base::Fail(base::Wrapf(mark.error(), "process mark: {}", mark.error().Message()));
    }
    treeMark = std::move(*mark);
    cmd.env.emplace_back(kProcessTreeMarkEnv, treeMark);
  }
  std::vector<std::string> env = BuildChildEnvironment(cmd.env, cmd.unsetEnv);
  auto path = programPath(cmd, env);
  if (!path) return base::Fail(path.error());
  if (auto st = checkWorkdir(cmd.dir); !st) return base::Fail(st.error());

  ChildStreams streams;
  if (auto st = streams.prepare(cmd); !st) return base::Fail(st.error());
  auto spawned = spawnChild(cmd, std::move(*path), std::move(env), streams);
  if (!spawned) return base::Fail(spawned.error());

  auto state = newState(cmd, *spawned, std::move(treeMark));
  base::Status setup = adoptPipes(state, streams, cmd);
  if (setup) {
    setup = startReader(*state, state->out, cmd.stdoutMode, std::move(cmd.onStdout),
                        cmd.readChunk, state->outHandle);
  }
  if (setup) {
    setup = startReader(*state, state->err, cmd.stderrMode, std::move(cmd.onStderr),
                        cmd.readChunk, state->errHandle);
  }
  if (auto reaper = startReaper(state); !reaper) return base::Fail(reaper.error());

  auto proc = std::unique_ptr<Process>(new Process(state));
  if (!setup) {
    // ~Process kills the tree, closes the pipes and reaps the child.
    return base::Fail(setup.error());
  }
  watchContext(state);
  return proc;
}

}  // namespace quorvane::procutil
