#include "platform/signals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"

extern char** environ;

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

// SIGINT and SIGTERM are blocked before any test thread starts, as main does, so that a raised
// SIGTERM can only be taken by the watcher.
class BlockSignalsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { BlockShutdownSignals(); }
};
[[maybe_unused]] ::testing::Environment* const kBlockSignals =
    ::testing::AddGlobalTestEnvironment(new BlockSignalsEnvironment);

// Runs grep on its own /proc status to report the blocked and ignored signal masks it started
// with; `clean` applies ConfigureChildSignals. grep is run directly: a shell clears its signal
// mask when it starts and would hide what the child inherited.
std::string childSignalMasks(bool clean) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  std::string out;
  if (clean) {
    auto st = ConfigureChildSignals(&attr);
    if (!st) out = "configure failed: " + st.error().Message();
  }
  const char* argv[] = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status", nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "grep", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "spawn failed";
  }
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// The mask line's value as a number, e.g. "SigBlk:\t0000000000004002" -> 0x4002.
unsigned long long maskOf(const std::string& lines, const std::string& key) {
  auto at = lines.find(key + ":");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(lines.c_str() + at + key.size() + 1, nullptr, 16);
}

unsigned long long bit(int signo) { return 1ull << (signo - 1); }

// glibc's posix_spawn leaves its two internal signals (32 and 33) ignored in every child; no
// program can reset them, and glibc programs install their own handlers when they need them.
constexpr unsigned long long kGlibcInternal = (1ull << 31) | (1ull << 32);

TEST(ConfigureChildSignals, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  // Spawned from a thread that blocks SIGINT (inherited from the environment) and with SIGPIPE
  // ignored, as the bridge runs.
  struct sigaction oldPipe {};
  sigaction(SIGPIPE, nullptr, &oldPipe);
  IgnoreSigpipe();
  std::string inherited, clean;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    inherited = childSignalMasks(false);
    clean = childSignalMasks(true);
  }).join();
  sigaction(SIGPIPE, &oldPipe, nullptr);

  // Without the attributes the child keeps the bridge's state: the fixture is sound.
  EXPECT_NE(maskOf(inherited, "SigBlk") & bit(SIGINT), 0u) << inherited;
  EXPECT_NE(maskOf(inherited, "SigIgn") & bit(SIGPIPE), 0u) << inherited;
  EXPECT_EQ(maskOf(clean, "SigBlk"), 0u) << clean;
  EXPECT_EQ(maskOf(clean, "SigIgn") & ~kGlibcInternal, 0u) << clean;
}

TEST(ConfigureChildSignals, KeepsFlagsAlreadySet) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ASSERT_TRUE(ConfigureChildSignals(&attr).has_value());
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(flags, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

TEST(SignalWatcher, HandsOnlyTheFirstSignalToTheCallback) {
  std::atomic<int> calls{0};
  std::promise<int> first;
  auto watcher = StartSignalWatcher([&](int signo) {
    if (calls.fetch_add(1) == 0) first.set_value(signo);
  });
  ASSERT_TRUE(watcher.has_value()) << watcher.error().Message();

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  auto got = first.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), SIGTERM);

  // A second signal is taken (the process lives on) but not handed on.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  auto pendingSigint = [] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGINT) == 1;
  };
  for (int i = 0; i < 100 && pendingSigint(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pendingSigint());
  watcher->Stop();
  EXPECT_EQ(calls.load(), 1);
}

// With a second callback, every signal after the first reaches it (a second Ctrl-C that must
// end the process while the first one's shutdown runs).
TEST(SignalWatcher, HandsLaterSignalsToTheRepeatCallback) {
  std::promise<int> first;
  struct Repeats {
    base::Mutex mu;
    base::CondVar cv;
    std::vector<int> got GUARDED_BY(mu);
  } repeats;
  auto watcher = StartSignalWatcher([&](int signo) { first.set_value(signo); },
                                    [&](int signo) {
                                      base::MutexLock l(repeats.mu);
                                      repeats.got.push_back(signo);
                                      repeats.cv.NotifyAll();
                                    });
  ASSERT_TRUE(watcher.has_value()) << watcher.error().Message();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  auto got = first.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), SIGTERM);
  size_t want = 0;
  for (int signo : {SIGINT, SIGTERM}) {
    // One at a time: two pending signals of one kind would merge into one.
    ++want;
    ASSERT_EQ(kill(getpid(), signo), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    base::MutexLock l(repeats.mu);
    while (repeats.got.size() != want) {
      ASSERT_TRUE(repeats.cv.WaitUntil(repeats.mu, deadline)) << "repeat signal " << want;
    }
  }
  watcher->Stop();
  base::MutexLock l(repeats.mu);
  EXPECT_EQ(repeats.got, (std::vector<int>{SIGINT, SIGTERM}));
}

TEST(SignalWatcher, StopsPromptlyAlsoFromItsOwnCallback) {
  std::atomic<int> calls{0};
  auto idle = StartSignalWatcher([&](int) { calls++; });
  ASSERT_TRUE(idle.has_value());
  auto start = std::chrono::steady_clock::now();
  idle->Stop();
  idle->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(calls.load(), 0);

  // A shutdown path may stop the watcher from the callback; that must not deadlock.
  // Shared with the callback's thread, which still releases the lock after the test saw it
  // finish.
  struct Shared {
    std::optional<SignalWatcher> self;
    std::promise<void> done;
    std::mutex mu;  // guards self: the callback may run before it is stored
  };
  auto shared = std::make_shared<Shared>();
  std::future<void> finished = shared->done.get_future();
  std::unique_lock lock(shared->mu);
  auto started = StartSignalWatcher([shared](int) {
    std::lock_guard l(shared->mu);
    shared->self->Stop();
    shared->self.reset();
    shared->done.set_value();
  });
  ASSERT_TRUE(started.has_value());
  shared->self.emplace(std::move(*started));
  lock.unlock();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
}

// The entry starts the watcher and drops the handle; the watcher must still take the signal.
// Run in a child process, since a watcher left running would take later tests' signals.
TEST(SignalWatcherDeathTest, KeepsWatchingAfterTheHandleIsDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockShutdownSignals();
        (void)StartSignalWatcher([](int signo) { _exit(signo == SIGTERM ? 7 : 8); });
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(5s);
        _exit(9);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace quorvane::platform
