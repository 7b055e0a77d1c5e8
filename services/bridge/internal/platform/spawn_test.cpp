#include "platform/spawn.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_marks.h"

extern char** environ;

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTestMark = "QV_SPAWN_TEST";

std::string freshValue(const char* what) {
  uint64_t n = 0;
  (void)getrandom(&n, sizeof n, 0);
  return fmt::format("{}-{}-{:x}", what, getpid(), n);
}

std::vector<std::string> environment(const std::string& extra = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (!extra.empty()) env.push_back(extra);
  return env;
}

SpawnRequest bash(const std::string& script, std::vector<std::string> env) {
  SpawnRequest r;
  r.path = "/bin/bash";
  r.argv = {"bash", "-c", script};
  r.env = std::move(env);
  return r;
}

// Waits until `pred` holds or `limit` has passed; gives the last value of pred.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool running(int pid) {
  char state = 0;
  std::string path = fmt::format("/proc/{}/stat", pid);
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');
  if (n == 0 || close == nullptr) return false;
  std::sscanf(close + 1, " %c", &state);
  return state != 'Z';
}

// Runs the request with standard output in a pipe and gives what it wrote and its exit code.
std::pair<std::string, int> output(SpawnRequest r) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  r.stdoutFd = p[1];
  auto pid = Spawn(r);
  close(p[1]);
  std::string out;
  if (pid) {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  if (!pid) return {"spawn failed: " + pid.error().Message(), -1};
  int status = 0;
  waitpid(*pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Spawn, FailuresNameTheirStep) {
  SpawnRequest missingDir = bash("true", environment());
  missingDir.dir = "/nonexistent/quorvane";
  auto a = Spawn(missingDir);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "chdir /nonexistent/quorvane: no such file or directory");

  SpawnRequest missingProgram = bash("true", environment());
  missingProgram.path = "/nonexistent/quorvane-tool";
  auto b = Spawn(missingProgram);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "fork/exec /nonexistent/quorvane-tool: No such file or directory");
}

// An owned child carries this process's mark; a child let go does not, also when the environment
// it was given held the mark of another process.
TEST(Spawn, MarkOnlyForOwnedChildren) {
  const std::string mark = BridgeChildMark();
  ASSERT_THAT(mark, HasSubstr(fmt::format("={}-", getpid())));
  const std::string inherited = "QUORVANE_BRIDGE_OWNER=1-feedfacefeedface";
  const std::string script = "env | grep '^QUORVANE_BRIDGE_OWNER=' || echo none";
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned ? "owned" : "let go");
    SpawnRequest r = bash(script, environment(inherited));
    r.endWithBridge = owned;
    auto [out, code] = output(r);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, owned ? mark + "\n" : "none\n");
  }
}

// The parent-death signal comes with the end of the thread that made the child: a child asked
// for by a thread that ends at once (a request's thread) keeps running.
TEST(Spawn, ChildOutlivesTheThreadThatAskedForIt) {
  const std::string value = freshValue("outlives");
  int pid = -1;
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    auto r = Spawn(bash("exec sleep 300", environment(std::string(kTestMark) + "=" + value)));
    if (r) pid = *r;
  }).join();
  ASSERT_GT(pid, 0);
  // Gone from the task list only after the kernel sent what the thread's end sends.
  const std::string task = fmt::format("/proc/self/task/{}", tid);
  ASSERT_TRUE(waitFor([&] {
    struct stat st {};
    return stat(task.c_str(), &st) != 0;
  })) << "the asking thread's task entry to go";
  std::this_thread::sleep_for(100ms);  // a signal sent at the thread's end would have landed
  EXPECT_TRUE(running(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The process that started them ends (here: a death-test child that exits at once): its owned
// children end, and so do their own children; children let go stay.
TEST(SpawnDeathTest, OwnedTreesEndWithTheProcessLetGoChildrenStay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the values the parent chose.
  if (std::getenv("QV_SPAWN_TEST_RUN") == nullptr) {
    setenv("QV_SPAWN_TEST_RUN", freshValue("run").c_str(), 1);
  }
  const std::string run = std::getenv("QV_SPAWN_TEST_RUN");
  const std::string owned = run + "-owned";
  const std::string letGo = run + "-letgo";
  // bash forks both sleeps (a command list is not executed in place).
  const std::string tree = "sleep 300 & sleep 300; :";
  EXPECT_EXIT(
      {
        std::thread([&] {
          (void)Spawn(bash(tree, environment(std::string(kTestMark) + "=" + owned)));
        }).join();
        SpawnRequest free = bash(tree, environment(std::string(kTestMark) + "=" + letGo));
        free.endWithBridge = false;
        (void)Spawn(free);
        bool ready = waitFor([&] {
          return ProcessesMarked(kTestMark, owned).size() == 3 &&
                 ProcessesMarked(kTestMark, letGo).size() == 3;
        });
        _exit(ready ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(waitFor([&] { return ProcessesMarked(kTestMark, owned).empty(); }))
      << ProcessesMarked(kTestMark, owned).size() << " owned processes left";
  EXPECT_EQ(ProcessesMarked(kTestMark, letGo).size(), 3u);
  KillMarkedProcesses(kTestMark, letGo);
  KillMarkedProcesses(kTestMark, owned);
}

// A daemon that leaves every trace of its owner behind (a double fork, a session of its own, an
// empty environment) still ends when the process that started its owner ends without a word
// (here: the death-test child exits at once, as a bridge under kill -9 does).
TEST(SpawnDeathTest, AnUntracedDaemonEndsWithTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (std::getenv("QV_SPAWN_TEST_DAEMON") == nullptr) {
    setenv("QV_SPAWN_TEST_DAEMON", ("/tmp/" + freshValue("qv-daemon")).c_str(), 1);
  }
  const std::string pidFile = std::getenv("QV_SPAWN_TEST_DAEMON");
  EXPECT_EXIT(
      {
        (void)Spawn(bash("(setsid env -i /bin/sh -c 'echo $$ >" + pidFile +
                             ".tmp; mv " + pidFile + ".tmp " + pidFile +
                             "; exec sleep 300' </dev/null >/dev/null 2>&1 &); sleep 300",
                         environment()));
        _exit(waitFor([&] { return access(pidFile.c_str(), F_OK) == 0; }) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(pidFile);
  int daemon = 0;
  in >> daemon;
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(waitFor([&] { return !running(daemon); })) << "daemon " << daemon << " left running";
  kill(daemon, SIGKILL);
  unlink(pidFile.c_str());
}

}  // namespace
}  // namespace quorvane::platform
