#include "platform/spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

#include "base/log.h"
#include "base/mutex.h"
#include "platform/child_registry.h"
#include "platform/process_tree.h"

namespace quorvane::platform {
namespace {

constexpr const char* kMarkName = "QUORVANE_BRIDGE_OWNER";

// The keeper: its standard input reaches its end once nothing holds the pipe's other end, which
// only this process does (close-on-exec, and no child keeps a descriptor of the bridge). Until
// then it reads one line per process to watch, "<pid> <start time> [<group>]": each child with
// its process group, and each orphan that the bridge kept. Then it waits (up to 2 s) for the
// bridge to have ended, not only closed its descriptors: a stopped process group that the
// bridge's end leaves without a parent in the session gets SIGHUP, which would end a child
// before its tree is ended. Then, first, the whole tree by parent links of every watched
// process that is still the one that started then is ended (a child has no parent-death signal
// while the keeper runs, so that it lives on, the child subreaper of all it started, until this
// point; each one found is stopped, so that none forks away meanwhile); then every process that
// carries the mark ($1), and every live process of a kept group in this session (one that
// started with an environment of its own carries no mark). A few rounds catch one that forked
// while the last round ran. Hang-ups and interrupts of a terminal do not end it early.
constexpr const char* kKeeperScript =
    "trap '' HUP INT\n"
    "mark=$1\n"
    "read -r s < /proc/$$/stat; s=${s##*) }; set -- $s; owner=$2; sid=$4\n"
    "groups=; roots=\n"
    "while read -r p st g; do\n"
    "  keep=\n"
    "  for h in $groups $g; do kill -0 -\"$h\" 2>/dev/null && keep=\"$keep $h\"; done\n"
    "  groups=$keep; keep=\n"
    "  for r in $roots $p:$st; do kill -0 \"${r%:*}\" 2>/dev/null && keep=\"$keep $r\"; done\n"
    "  roots=$keep\n"
    "done\n"
    "w=0\n"
    "while [ $w -lt 100 ]; do\n"
    "  read -r s < /proc/$$/stat; s=${s##*) }; set -- $s\n"
    "  [ \"$2\" = \"$owner\" ] || break\n"
    "  w=$((w+1)); sleep 0.02\n"
    "done\n"
    "n=0\n"
    "while [ $n -lt 5 ]; do\n"
    "  n=$((n+1)); hit=\n"
    "  tree=\n"
    "  for r in $roots; do\n"
    "    read -r s 2>/dev/null < /proc/${r%:*}/stat || continue\n"
    "    s=${s##*) }; set -- $s\n"
    "    [ \"$1\" != Z ] && [ \"${20}\" = \"${r#*:}\" ] && kill -STOP \"${r%:*}\" 2>/dev/null &&\n"
    "      tree=\"$tree ${r%:*} \"\n"
    "  done\n"
    "  grew=$tree\n"
    "  while [ -n \"$grew\" ]; do\n"
    "    grew=\n"
    "    for f in /proc/[0-9]*/stat; do\n"
    "      read -r s 2>/dev/null < \"$f\" || continue\n"
    "      p=${s%% *}; s=${s##*) }; set -- $s\n"
    "      [ \"$1\" = Z ] && continue\n"
    "      case \"$tree\" in *\" $p \"*) continue ;; esac\n"
    "      case \"$tree\" in *\" $2 \"*)\n"
    "        kill -STOP \"$p\" 2>/dev/null; tree=\"$tree $p \"; grew=1 ;;\n"
    "      esac\n"
    "    done\n"
    "  done\n"
    "  for p in $tree; do kill -KILL \"$p\" 2>/dev/null && hit=1; done\n"
    "  for f in $(grep -lsxzF -e \"$mark\" /proc/[0-9]*/environ); do\n"
    "    p=${f#/proc/}; p=${p%/environ}\n"
    "    kill -KILL \"$p\" 2>/dev/null && hit=1\n"
    "  done\n"
    "  alt=; for h in $groups; do alt=\"$alt${alt:+|}$h\"; done\n"
    "  [ -n \"$alt\" ] && for f in $(grep -lsE \"^[0-9]+ [(].*[)] [^Z] [0-9]+ ($alt) $sid \" "
    "/proc/[0-9]*/stat); do\n"
    "    p=${f#/proc/}; p=${p%/stat}\n"
    "    kill -KILL \"$p\" 2>/dev/null && hit=1\n"
    "  done\n"
    "  [ -n \"$hit\" ] || break\n"
    "done\n";

// What the child does between fork and exec, prepared beforehand: the child only makes system
// calls (it shares the memory of a process with many threads, so no lock or allocation is safe
// there).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr keeps the working directory
  int fds[3] = {-1, -1, -1};  // all above 2
  int reportFd = -1;          // the write end of the failure report, above 2
  bool endWithParent = true;
  // With endWithParent: the parent-death signal, or 0 for none (the keeper ends the child).
  int deathSignal = SIGKILL;
  // The program becomes the child subreaper of what it starts (see child_registry.h).
  bool holdDescendants = true;
  pid_t parent = 0;
};

// The child's failure report: which step failed and its errno.
enum Step : int32_t { kStepSetup = 1, kStepChdir = 2, kStepExec = 3 };
struct Report {
  int32_t step = 0;
  int32_t err = 0;
};

[[noreturn]] void childFail(int fd, Step step, int err) {
  Report r{step, err};
  ssize_t n;
  do {
    n = write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

[[noreturn]] void runChild(const ChildPlan& c) {
  if (c.endWithParent) {
    if (c.deathSignal != 0 && prctl(PR_SET_PDEATHSIG, c.deathSignal) != 0) {
      childFail(c.reportFd, kStepSetup, errno);
    }
    // The parent may have ended before the signal was asked for: then it never comes.
    if (getppid() != c.parent) _exit(127);
  }
  if (c.holdDescendants && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    childFail(c.reportFd, kStepSetup, errno);
  }
  if (setpgid(0, 0) != 0) childFail(c.reportFd, kStepSetup, errno);
  for (int i = 0; i < 3; ++i) {
    if (dup2(c.fds[i], i) < 0) childFail(c.reportFd, kStepSetup, errno);
  }
  if (c.dir != nullptr && chdir(c.dir) != 0) childFail(c.reportFd, kStepChdir, errno);
  // Nothing but the three standard streams reaches the program, even a descriptor that some
  // library opened without close-on-exec. The report pipe closes with the exec itself.
  const unsigned report = static_cast<unsigned>(c.reportFd);
  if (report > 3) syscall(SYS_close_range, 3u, report - 1, 0u);
  syscall(SYS_close_range, report + 1, ~0u, 0u);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse: fine
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(c.path, c.argv, c.envp);
  childFail(c.reportFd, kStepExec, errno);
}

// Starts a child that runs the plan. Gives the pid, or the failed step and errno.
struct ForkResult {
  pid_t pid = -1;
  Step step = kStepSetup;
  int err = 0;
};

ForkResult forkExec(ChildPlan plan) {
  ForkResult out;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    out.err = errno;
    return out;
  }
  // Both ends above the standard streams, so that the child's dup2 never overwrites them.
  for (int& fd : report) {
    if (fd > 2) continue;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  if (report[0] < 0 || report[1] < 0) {
    out.err = errno;
    for (int fd : report) {
      if (fd >= 0) close(fd);
    }
    return out;
  }
  plan.reportFd = report[1];
  plan.parent = getpid();
  // vfork: the parent's pages are not copied (a fork of a large bridge costs milliseconds per
  // child); the child borrows them, and this thread waits, until the exec. The child only reads
  // the plan and makes system calls, and every signal is blocked on this thread, so no handler
  // of the bridge can run in it.
  pid_t pid = vfork();
  if (pid == 0) runChild(plan);
  const int forkErr = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    out.err = forkErr;
    return out;
  }
  Report r;
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = read(report[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(report[0]);
  if (got == sizeof r) {
    // The child failed before its program ran: collect it.
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.step = static_cast<Step>(r.step);
    out.err = r.err;
    return out;
  }
  out.pid = pid;
  return out;
}

std::string markEntry() {
  uint64_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    nonce = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format("{}={}-{:016x}", kMarkName, getpid(), nonce);
}

// One request to the spawner thread.
struct Job {
  ChildPlan plan;
  Descendants rule = Descendants::kKeep;
  // Both under the spawner's mu_ (a lock of another class, which the analysis cannot name here).
  bool done = false;
  ForkResult result;
};

// The spawner: one thread for the life of the process, which makes every child, and the
// keeper it starts.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: the thread outlives every user
    return *s;
  }

  const std::string& mark() const { return mark_; }
  void watch(int pid, uint64_t start) { tellKeeper(pid, start, /*group=*/false); }

  // Runs the job on the spawner thread and waits for it. False when the thread cannot run.
  bool run(Job& job) {
    base::MutexLock lock(mu_);
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { loop(); }).detach();
        running_ = true;
      } catch (const std::system_error& e) {
        base::Logf("[platform] spawner thread: {}", e.what());
      }
    }
    if (!running_) return false;
    queue_.push_back(&job);
    cv_.NotifyAll();
    while (!job.done) cv_.Wait(mu_);
    return true;
  }

 private:
  Spawner() : mark_(markEntry()) {}

  void loop() {
    // No signal is ever taken here; children start from a clean state anyway.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job;
      {
        base::MutexLock lock(mu_);
        while (queue_.empty()) cv_.Wait(mu_);
        job = queue_.front();
        queue_.pop_front();
      }
      if (job->plan.endWithParent) {
        // A child that the keeper watches is left to it: a parent-death signal would end the
        // child first, and what the child holds as its subreaper would go to init with it.
        job->plan.deathSignal = ensureKeeper() ? 0 : SIGKILL;
      }
      ForkResult r;
      (void)ForkRegistered([&] { return (r = forkExec(job->plan)).pid; }, job->rule);
      if (job->plan.endWithParent && r.pid > 0) {
        ProcEntry e;
        tellKeeper(r.pid, ReadProcEntry(r.pid, &e) ? e.start : 0, /*group=*/true);
      }
      {
        base::MutexLock lock(mu_);
        job->result = r;
        job->done = true;
      }
      cv_.NotifyAll();
    }
  }

  // Hands the keeper a process to watch: a child, with its process group (its pid: the child
  // leads a group of its own), or a kept orphan. The pipe never blocks the caller: a keeper
  // that stopped reading misses the process.
  void tellKeeper(int pid, uint64_t start, bool group) {
    base::MutexLock lock(keeperMu_);
    if (keeperFd_ < 0) return;
    const std::string line =
        group ? fmt::format("{} {} {}\n", pid, start, pid) : fmt::format("{} {}\n", pid, start);
    ssize_t n;
    do {
      n = write(keeperFd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
  }

  // Starts the keeper when none runs (the first time, or after someone ended it); true when one
  // runs. Spawner thread only.
  bool ensureKeeper() {
    if (keeperPid_ > 0) {
      if (!ReapIfExited(keeperPid_)) return true;  // still running
      keeperPid_ = -1;
      base::MutexLock lock(keeperMu_);
      if (keeperFd_ >= 0) close(keeperFd_);
      keeperFd_ = -1;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      base::Logf("[platform] child keeper: pipe: {}", std::strerror(errno));
      return false;
    }
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int fds[3] = {p[0], devNull, devNull};
    int lifted[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
      if (fds[i] >= 0 && fds[i] <= 2) fds[i] = lifted[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    }
    std::string script = kKeeperScript;
    std::string shName = "sh";
    std::string markArg = mark_;
    char* argv[] = {shName.data(), const_cast<char*>("-c"), script.data(), shName.data(),
                    markArg.data(), nullptr};
    std::string pathEnv = "PATH=/usr/bin:/bin";
    std::string langEnv = "LC_ALL=C";
    char* envp[] = {pathEnv.data(), langEnv.data(), nullptr};
    ChildPlan plan;
    plan.path = "/bin/sh";
    plan.argv = argv;
    plan.envp = envp;
    plan.endWithParent = false;
    plan.holdDescendants = false;
    bool ok = devNull >= 0;
    for (int i = 0; i < 3; ++i) {
      plan.fds[i] = fds[i];
      ok = ok && fds[i] > 2;
    }
    ForkResult r;
    if (ok) (void)ForkRegistered([&] { return (r = forkExec(plan)).pid; }, Descendants::kLetGo);
    for (int fd : lifted) {
      if (fd >= 0) close(fd);
    }
    if (devNull >= 0) close(devNull);
    close(p[0]);
    if (r.pid < 0) {
      close(p[1]);
      base::Logf("[platform] child keeper: {}", std::strerror(r.err));
      return false;
    }
    keeperPid_ = r.pid;
    (void)fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    base::MutexLock lock(keeperMu_);
    keeperFd_ = p[1];
    return true;
  }

  const std::string mark_;
  base::Mutex mu_;  // also guards each queued job's done and result
  base::CondVar cv_;  // a job was queued or done
  std::deque<Job*> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  pid_t keeperPid_ = -1;  // the spawner thread's own
  // Taken after the registry's lock, never before it.
  base::Mutex keeperMu_;
  // the pipe end whose closing tells the keeper that the bridge ended
  int keeperFd_ GUARDED_BY(keeperMu_) = -1;
};

std::string reasonOf(int err) {
  if (err == ENOENT) return "no such file or directory";
  return std::strerror(err);
}

}  // namespace

std::string BridgeChildMark() { return Spawner::Get().mark(); }

void WatchAfterBridge(int pid, uint64_t start) { Spawner::Get().watch(pid, start); }

base::Result<int> Spawn(const SpawnRequest& request) {
  Spawner& spawner = Spawner::Get();
  const std::string markPrefix = std::string(kMarkName) + "=";

  // Everything the child needs is built here, before the fork.
  std::vector<std::string> argvStore = request.argv;
  if (argvStore.empty()) argvStore.push_back(request.path);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  envStore.reserve(request.env.size() + 1);
  for (const auto& e : request.env) {
    if (e.compare(0, markPrefix.size(), markPrefix) != 0) envStore.push_back(e);
  }
  if (request.endWithBridge) envStore.push_back(spawner.mark());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The standard streams' descriptors, each above 2 (a copy where needed), so that placing
  // one never overwrites another.
  std::vector<int> owned;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{owned};
  int devNull = -1;
  int fds[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
  for (int& fd : fds) {
    if (fd < 0) {
      if (devNull < 0) {
        devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0) return base::Failf("open /dev/null: {}", std::strerror(errno));
        owned.push_back(devNull);
      }
      fd = devNull;
    }
    if (fd <= 2) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return base::Failf("fork/exec {}: {}", request.path, std::strerror(errno));
      owned.push_back(moved);
      fd = moved;
    }
  }

  Job job;
  job.plan.path = request.path.c_str();
  job.plan.argv = argv.data();
  job.plan.envp = envp.data();
  job.plan.dir = request.dir.empty() ? nullptr : request.dir.c_str();
  for (int i = 0; i < 3; ++i) job.plan.fds[i] = fds[i];
  job.plan.endWithParent = request.endWithBridge;
  job.rule = !request.endWithBridge    ? Descendants::kLetGo
             : request.endDescendants ? Descendants::kEnd
                                      : Descendants::kKeep;
  if (!spawner.run(job)) return base::Failf("fork/exec {}: no spawner thread", request.path);
  if (job.result.pid > 0) return static_cast<int>(job.result.pid);
  if (job.result.step == kStepChdir) {
    return base::Failf("chdir {}: {}", request.dir, reasonOf(job.result.err));
  }
  return base::Failf("fork/exec {}: {}", request.path, std::strerror(job.result.err));
}

}  // namespace quorvane::platform
