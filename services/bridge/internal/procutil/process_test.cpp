#include "procutil/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/child_registry.h"
#include "procutil/proc_scan.h"

namespace quorvane::procutil {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The test binary is the child subreaper of what it starts, as the bridge is.
class AdoptOrphansEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(platform::AdoptOrphans()); }
};
[[maybe_unused]] ::testing::Environment* const kAdoptOrphans =
    ::testing::AddGlobalTestEnvironment(new AdoptOrphansEnvironment);

Command sh(std::string script) {
  Command c;
  c.program = "bash";
  c.args = {"-c", std::move(script)};
  return c;
}

bool alive(int pid) {
  for (const auto& p : ScanProcesses()) {
    if (p.pid == pid) return p.state != 'Z';
  }
  return false;
}

// Reads pids that a script prints, one per line, from its standard output.
std::vector<int> readPids(PipeReader* r, size_t n) {
  std::vector<int> pids;
  while (pids.size() < n) {
    auto line = r->ReadLine();
    if (!line || !*line) break;
    pids.push_back(std::atoi((*line)->c_str()));
  }
  return pids;
}

TEST(ProcessTest, ExitOutcomes) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
    int code;
  } cases[] = {
      {"exit 0", "", 0},
      {"exit 3", "exit status 3", 3},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -KILL $$", "signal: killed", -1},
  };
  for (const auto& c : cases) {
    RunResult r = procutil::Run(sh(c.script));
    ASSERT_TRUE(r.started) << c.script;
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.has_value()) << c.script;
    } else {
      ASSERT_FALSE(r.status.has_value()) << c.script;
      EXPECT_EQ(r.status.error().Message(), c.error);
      EXPECT_EQ(r.status.error().Kind(), base::ErrorKind::kExited) << c.script;
    }
    EXPECT_EQ(r.exitCode, c.code) << c.script;
  }
}

TEST(ProcessTest, StartFailures) {
  Command missing;
  missing.program = "quorvane-no-such-program";
  RunResult r = procutil::Run(missing);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.status.error().Message(),
            "exec: \"quorvane-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(r.status.error().Kind(), base::ErrorKind::kNotFound);

  Command badDir = sh("true");
  badDir.dir = "/nonexistent/quorvane";
  r = procutil::Run(badDir);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.status.error().Message(), "chdir /nonexistent/quorvane: no such file or directory");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Command late = sh("true");
  late.ctx = ctx;
  r = procutil::Run(late);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.status.error().Message(), "context canceled");
}

// Both streams are read at once (a child that fills stderr while we read stdout must not
// stall), and Run keeps only the bytes it was asked for while draining the rest.
TEST(ProcessTest, ConcurrentStreamsAndBoundedCapture) {
  RunResult r = procutil::Run(sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; echo -n tail"));
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  EXPECT_EQ(r.stdoutText.size(), 1048576u + 4);
  EXPECT_EQ(r.stderrText.size(), 1048576u);

  r = procutil::Run(sh("head -c 1048576 /dev/zero; echo done >&2"), 1000);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.stdoutText.size(), 1000u);
  EXPECT_TRUE(r.stdoutTruncated);
  EXPECT_EQ(r.stderrText, "done\n");
  EXPECT_FALSE(r.stderrTruncated);

  Command merged = sh("echo out; echo err >&2");
  merged.mergeStderr = true;
  r = procutil::Run(merged);
  EXPECT_EQ(r.stdoutText, "out\nerr\n");
  EXPECT_EQ(r.stderrText, "");

  r = procutil::Run(sh("tr a-z A-Z"), 1 << 20, std::string(200000, 'a'));
  EXPECT_EQ(r.stdoutText, std::string(200000, 'A'));
}

TEST(ProcessTest, EnvironmentAndWorkingFolder) {
  setenv(kRelaySecretEnv, "relay-secret-value", 1);
  setenv("QV_TEST_INHERITED", "yes", 1);
  setenv("QV_TEST_REMOVED", "yes", 1);
  Command c = sh(
      "echo \"secret=${QUORVANE_RELAY_SECRET-unset} inherited=$QV_TEST_INHERITED "
      "removed=${QV_TEST_REMOVED-unset} over=$QV_TEST_OVER\"; echo \"$PATH\"; pwd");
  c.env = {{"QV_TEST_OVER", "first"}, {"QV_TEST_OVER", "second"},
           {kRelaySecretEnv, "smuggled"}};
  c.unsetEnv = {"QV_TEST_REMOVED"};
  c.dir = "/usr";
  RunResult r = procutil::Run(c);
  unsetenv(kRelaySecretEnv);
  ASSERT_TRUE(r.status.has_value()) << r.stderrText;
  EXPECT_EQ(r.stdoutText, "secret=unset inherited=yes removed=unset over=second\n" +
                              SearchPath() + "\n/usr\n");
}

// The child starts clean: no blocked or ignored signals (the bridge ignores SIGPIPE and
// blocks SIGINT/SIGTERM), no descriptor beyond 0-2 even when the parent leaked one, its own
// process group.
TEST(ProcessTest, CleanChildState) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  Command status;
  status.program = "grep";
  status.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  RunResult sig = procutil::Run(status);
  Command fds;
  fds.program = "ls";
  fds.args = {"/proc/self/fd"};
  RunResult fd = procutil::Run(fds);
  RunResult r = procutil::Run(
      sh("read -r _ _ _ _ pgrp _ < /proc/$$/stat; [ \"$pgrp\" = $$ ] && echo own-group"));
  close(leaked);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  // Signals 32 and 33 belong to the C library, which keeps them out of every signal set.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(sig.stdoutText.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked,
                        &ignored),
            2)
      << sig.stdoutText;
  EXPECT_EQ(blocked & ~0x180000000ull, 0u);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u);
  // ls holds one more descriptor for the directory it lists.
  EXPECT_EQ(fd.stdoutText, "0\n1\n2\n3\n");
  EXPECT_EQ(r.stdoutText, "own-group\n");
}

// Cancelling ends the whole tree: a grandchild that ignores SIGTERM, and one that moved to a
// session of its own, both end; Wait reports the context's end.
TEST(ProcessTest, CancelEndsWholeTree) {
  struct Case {
    const char* name;
    bool timeout;
    std::string error;
  } cases[] = {{"cancel", false, "context canceled"},
               {"deadline", true, "context deadline exceeded"}};
  // Long enough that a busy machine's shell has printed its pids before the deadline ends it.
  constexpr auto kDeadline = 3s;
  for (const auto& c : cases) {
    auto made = std::chrono::steady_clock::now();
    auto [ctx, cancel] = c.timeout ? base::Context::WithTimeout(base::Context::Background(), kDeadline)
                                   : base::Context::WithCancel(base::Context::Background());
    Command cmd = sh(
        "trap '' TERM; sleep 300 & echo $!; setsid sleep 300 & echo $!; "
        "bash -c 'trap \"\" TERM; sleep 300' & echo $!; echo $$; wait");
    cmd.ctx = ctx;
    cmd.stdoutMode = Output::kPipe;
    PrepareProcessTree(&cmd);
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::vector<int> pids = readPids((*p)->Stdout(), 4);
    ASSERT_EQ(pids.size(), 4u);
    for (int pid : pids) EXPECT_TRUE(alive(pid)) << pid;
    // From the cancel, or from the moment the deadline passes.
    auto started = c.timeout ? made + kDeadline : std::chrono::steady_clock::now();
    if (!c.timeout) cancel();
    base::Status st = (*p)->Wait();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    // A killed process may still be a zombie of init for a moment.
    for (int i = 0; i < 100; ++i) {
      bool any = false;
      for (int pid : pids) any = any || alive(pid);
      if (!any) break;
      std::this_thread::sleep_for(20ms);
    }
    for (int pid : pids) EXPECT_FALSE(alive(pid)) << c.name << " pid " << pid;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    cancel();
  }
}

// A background grandchild that keeps stdout open must not keep Wait (and the readers) waiting
// beyond the wait delay after the child exited; the exit status is the child's.
TEST(ProcessTest, GrandchildHoldingPipeReleasedAfterWaitDelay) {
  std::string out;
  Command cmd = sh("sleep 30 & echo started; exit 4");
  cmd.stdoutMode = Output::kCallback;
  cmd.onStdout = [&](std::string_view s) { out += s; };
  cmd.waitDelay = 300ms;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value());
  auto started = std::chrono::steady_clock::now();
  base::Status st = (*p)->Wait();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(st.error().Message(), "exit status 4");
  EXPECT_EQ((*p)->ExitCode(), 4);
  EXPECT_EQ(out, "started\n");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // Clean up the sleeper through its group (the shell's group lives on in it).
  KillProcessTree((*p)->Pid());
}

// What a child wrote before it exited is read whole, however long after the wait delay its
// reader gets to it: on a busy machine the reader (or the callback it feeds) can lag behind the
// exit by more than the delay, and only a pipe that a descendant keeps open is cut short.
TEST(ProcessTest, OutputWrittenBeforeTheExitOutlivesTheWaitDelay) {
  constexpr int kLines = 5000;  // about 24 KiB: all of it fits in the pipe when the child exits
  const std::string script = "seq 1 " + std::to_string(kLines);
  {
    Command cmd = sh(script);
    cmd.stdoutMode = Output::kPipe;
    cmd.waitDelay = 100ms;
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE((*p)->Wait().has_value());
    std::this_thread::sleep_for(400ms);  // a reader that comes to the pipe late
    int lines = 0;
    std::string last;
    while (auto line = (*p)->Stdout()->ReadLine()) {
      if (!*line) break;
      ++lines;
      last = **line;
    }
    EXPECT_EQ(lines, kLines) << "the pipe the caller reads";
    EXPECT_EQ(last, std::to_string(kLines));
  }
  {
    std::string out;
    bool first = true;
    Command cmd = sh(script);
    cmd.stdoutMode = Output::kCallback;
    cmd.onStdout = [&](std::string_view s) {
      if (first) std::this_thread::sleep_for(400ms);  // a callback that is slow to return
      first = false;
      out += s;
    };
    cmd.waitDelay = 100ms;
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE((*p)->Wait().has_value());
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kLines) << "the callback stream";
    EXPECT_TRUE(out.ends_with("\n" + std::to_string(kLines) + "\n"));
  }
  {
    // A grandchild holds both streams open: Wait ends the callback stream after the delay, and
    // the stream the caller reads after Wait still gives what the child wrote, then its end.
    std::string out;
    Command cmd = sh("sleep 30 & echo out; seq 1 " + std::to_string(kLines) + " >&2; exit 0");
    cmd.stdoutMode = Output::kCallback;
    cmd.onStdout = [&](std::string_view s) { out += s; };
    cmd.stderrMode = Output::kPipe;
    cmd.waitDelay = 100ms;
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*p)->Wait().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(out, "out\n");
    std::this_thread::sleep_for(400ms);
    int lines = 0;
    while (auto line = (*p)->Stderr()->ReadLine()) {
      if (!*line) break;
      ++lines;
    }
    EXPECT_EQ(lines, kLines) << "the pipe the caller reads after Wait";
    KillProcessTree((*p)->Pid());
  }
}

// A reader that has not called Wait is not held by a descendant that keeps the pipe open past
// the child's exit: once the wait delay has passed and what the child wrote has been read, the
// pipe reads as ended, its unfinished last line included.
TEST(ProcessTest, APipeHeldPastTheExitEndsWithoutWait) {
  Command cmd = sh("echo first; printf last; sleep 30 & exit 3");
  cmd.stdoutMode = Output::kPipe;
  cmd.waitDelay = 200ms;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value());
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  for (;;) {
    auto line = (*p)->Stdout()->ReadLine();
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THAT(lines, ::testing::ElementsAre("first", "last"));
  EXPECT_EQ((*p)->Wait().error().Message(), "exit status 3");
  KillProcessTree((*p)->Pid());  // the sleeper, through the group it still keeps
}

// With endDescendantsWithChild, what the child started ends with it: at its own exit, at
// KillTree and at the end of its context. That includes a grandchild that made a session of its
// own and lost its parent, which only the child's mark finds.
TEST(ProcessTest, DescendantsEndWithTheChild) {
  enum class End { kExit, kKillTree, kCancel };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"exit", End::kExit}, {"KillTree", End::kKillTree}, {"cancel", End::kCancel}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The last one leaves every trace behind: a double fork, a session of its own and an empty
    // environment (no mark).
    Command cmd = sh(
        "echo $$; sleep 300 & echo $!; (setsid sh -c 'echo $$; exec sleep 300' &); "
        "(setsid env -i /bin/sh -c 'echo $$; exec sleep 300' &); read -r line; exit 0");
    cmd.pipeStdin = true;
    cmd.stdoutMode = Output::kPipe;
    cmd.ctx = ctx;
    PrepareProcessTree(&cmd);
    cmd.endDescendantsWithChild = true;
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::vector<int> pids = readPids((*p)->Stdout(), 4);
    ASSERT_EQ(pids.size(), 4u) << c.name;
    for (int pid : pids) EXPECT_TRUE(alive(pid)) << c.name << " pid " << pid;
    switch (c.end) {
      case End::kExit:
        ASSERT_TRUE((*p)->Stdin()->Write("go\n").has_value());
        break;
      case End::kKillTree:
        EXPECT_TRUE((*p)->KillTree().has_value());
        break;
      case End::kCancel:
        cancel();
        break;
    }
    (void)(*p)->Wait();
    // A killed process may still be a zombie of init for a moment.
    const auto until = std::chrono::steady_clock::now() + 10s;
    const auto anyAlive = [&] {
      return std::any_of(pids.begin(), pids.end(), [](int pid) { return alive(pid); });
    };
    while (anyAlive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    for (int pid : pids) EXPECT_FALSE(alive(pid)) << c.name << " pid " << pid;
    // Its stdout reached its end with the descendants that held it.
    auto rest = (*p)->Stdout()->ReadLine();
    ASSERT_TRUE(rest.has_value()) << c.name;
    EXPECT_FALSE(rest->has_value()) << c.name;
    for (int pid : pids) kill(pid, SIGKILL);
    cancel();
  }
}

// What is left of a child's tree at its exit reaches this process and follows the child's rule:
// the daemon of a plain child is kept and ends with the bridge's end; the daemon of a child that
// was let go is let go as well.
TEST(ProcessTest, OrphansOfAnEndedChildFollowItsRule) {
  struct Daemon {
    int pid = 0;
    char state() const {
      ProcEntry e;
      return platform::ReadProcEntry(pid, &e) ? e.state : 0;
    }
  } kept, released;
  for (auto [letGo, daemon] : {std::pair{false, &kept}, std::pair{true, &released}}) {
    Command cmd = sh(
        "(setsid env -i /bin/sh -c 'echo $$; exec sleep 300 >/dev/null' &); read -r line; "
        "exit 0");
    cmd.pipeStdin = true;
    cmd.stdoutMode = Output::kPipe;
    cmd.letGo = letGo;
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::vector<int> pids = readPids((*p)->Stdout(), 1);
    ASSERT_EQ(pids.size(), 1u);
    daemon->pid = pids[0];
    ASSERT_TRUE((*p)->Stdin()->Write("go\n").has_value());
    EXPECT_TRUE((*p)->Wait().has_value());
    ProcEntry e;
    ASSERT_TRUE(platform::ReadProcEntry(daemon->pid, &e));
    EXPECT_EQ(e.ppid, getpid()) << "letGo " << letGo;
  }
  platform::EndAdoptedOrphans();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (alive(kept.pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(alive(kept.pid));
  // Both were dealt with in the one call above.
  EXPECT_EQ(released.state(), 'S');
  kill(released.pid, SIGKILL);
  kill(kept.pid, SIGKILL);
}

TEST(ProcessTest, PipesForTheCaller) {
  Command cmd;
  cmd.program = "cat";
  cmd.pipeStdin = true;
  cmd.stdoutMode = Output::kPipe;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Stdin()->Write("one\ntwo\r\nlast").has_value());
  (*p)->Stdin()->Close();
  std::vector<std::string> lines;
  while (auto line = (*p)->Stdout()->ReadLine()) {
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("one", "two\r", "last"));
  EXPECT_TRUE((*p)->Wait().has_value());
  EXPECT_EQ((*p)->Stderr(), nullptr);

  // Writing to a child that is gone fails instead of raising SIGPIPE.
  Command gone = sh("exit 0");
  gone.pipeStdin = true;
  auto g = Process::Start(gone);
  ASSERT_TRUE(g.has_value());
  std::this_thread::sleep_for(100ms);
  base::Status w = (*g)->Stdin()->Write(std::string(1 << 20, 'x'));
  EXPECT_FALSE(w.has_value());
  (*g)->Wait();
}

// A child let go keeps running without its owner and is reaped, not left a zombie, once it
// exits. Dropping it instead would have ended it before the drop returned.
TEST(ProcessTest, LetGoKeepsTheChildAndReapsItsExit) {
  Command cmd = sh("read line");
  cmd.pipeStdin = true;
  cmd.letGo = true;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const int pid = (*p)->Pid();
  PipeWriter* in = (*p)->Stdin();  // stays valid while the child runs
  LetGo(std::move(*p));
  EXPECT_TRUE(alive(pid));
  in->Close();  // the child reads the end of its input and exits
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(::kill(pid, 0) != 0 && errno == ESRCH) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the child let go was not reaped within 30 s of its exit";
}

// Closing a reader from another thread releases a read blocked on a pipe that never ends.
TEST(ProcessTest, ReaderCloseReleasesBlockedRead) {
  Command cmd = sh("sleep 30");
  cmd.stdoutMode = Output::kPipe;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.has_value());
  PipeReader* r = (*p)->Stdout();
  std::thread closer([r] {
    std::this_thread::sleep_for(100ms);
    r->Close();
  });
  char buf[16];
  auto n = r->Read(buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Kind(), base::ErrorKind::kClosed);
  // Dropping the process without Wait ends it.
  int pid = (*p)->Pid();
  p->reset();
  EXPECT_FALSE(alive(pid));
}

TEST(ProcessTest, KillProcessTreeBarePids) {
  EXPECT_TRUE(KillProcessTree(0).has_value());
  EXPECT_TRUE(KillProcessTree(-5).has_value());
  RunResult r = procutil::Run(sh("echo $$"));
  int gone = std::atoi(r.stdoutText.c_str());
  ASSERT_GT(gone, 0);
  EXPECT_THAT(KillProcessTree(gone).error().Message(), HasSubstr("no such process"));
  // Killing after the exit (the hook's fallback path) still reports success through Wait's
  // normal outcome.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Command quick = sh("exit 0");
  quick.ctx = ctx;
  PrepareProcessTree(&quick);
  auto p = Process::Start(quick);
  ASSERT_TRUE(p.has_value());
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!(*p)->Exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE((*p)->Exited()) << "the quick command's exit, within 30 s";
  cancel();
  EXPECT_TRUE((*p)->Wait().has_value());
}

TEST(ProcessTest, HelpersOnNullAndFlags) {
  HideWindow(nullptr);
  PrepareProcessTree(nullptr);
  Command c;
  HideWindow(&c);
  EXPECT_TRUE(c.hideWindow);
  Command t;
  PrepareProcessTree(&t);
  EXPECT_TRUE(t.hideWindow);
  EXPECT_EQ(t.waitDelay, std::chrono::milliseconds(2000));
  EXPECT_TRUE(static_cast<bool>(t.cancel));
  EXPECT_TRUE(t.cancel(0).has_value());
}

}  // namespace
}  // namespace quorvane::procutil
