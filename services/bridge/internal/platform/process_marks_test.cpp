#include "platform/process_marks.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

// Starts `bash -c script` with one extra environment entry.
pid_t spawnWith(const std::string& entry, const std::string& script) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(entry);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bash = "/bin/bash", c = "-c", s = script;
  char* argv[] = {bash.data(), c.data(), s.data(), nullptr};
  // Output to /dev/null: a process left behind by a failed check must not hold the test
  // runner's pipes open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(ProcessMarks, FindsAndEndsEveryMarkedProcessAlsoOrphansInTheirOwnSession) {
  const std::string mark = "qv-mark-" + std::to_string(getpid());
  // The child leaves an orphan behind in a session of its own, then waits.
  pid_t child =
      spawnWith("QV_TEST_MARK=" + mark, "(setsid tail -f /dev/null &) ; exec tail -f /dev/null");
  pid_t other = spawnWith("QV_TEST_MARK=" + mark + "-other", "exec tail -f /dev/null");
  // Whatever fails below, nothing of this test outlives it.
  struct Cleanup {
    std::string mark;
    pid_t child, other;
    ~Cleanup() {
      KillMarkedProcesses("QV_TEST_MARK", mark);
      KillMarkedProcesses("QV_TEST_MARK", mark + "-other");
      for (pid_t p : {child, other}) {
        if (p > 0 && kill(p, SIGKILL) == 0) waitpid(p, nullptr, 0);
      }
    }
  } cleanup{mark, child, other};
  std::vector<int> found;
  // A loaded machine may take a while to start the orphan, and on the way there the subshell
  // and setsid show as marked processes of their own for a moment: wait until the two marked
  // processes are the two tails.
  auto isTail = [](int pid) {
    return base::TrimSpace(base::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or("")) ==
           "tail";
  };
  auto settled = [&] {
    return found.size() == 2 && std::all_of(found.begin(), found.end(), isTail);
  };
  for (int i = 0; i < 1000 && !settled(); ++i) {
    std::this_thread::sleep_for(10ms);
    found = ProcessesMarked("QV_TEST_MARK", mark);
  }
  ASSERT_TRUE(settled()) << found.size() << " marked processes";
  EXPECT_EQ(ProcessesMarked("QV_TEST_MARK", "qv-mark"), std::vector<int>{});

  EXPECT_EQ(KillMarkedProcesses("QV_TEST_MARK", mark), 2);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  cleanup.child = 0;  // reaped: its pid may be reused
  EXPECT_TRUE(WIFSIGNALED(status));
  for (int i = 0; i < 1000 && !ProcessesMarked("QV_TEST_MARK", mark).empty(); ++i) {
    std::this_thread::sleep_for(10ms);  // the orphan is reaped by whoever adopted it
  }
  EXPECT_EQ(ProcessesMarked("QV_TEST_MARK", mark), std::vector<int>{});
  EXPECT_EQ(ProcessesMarked("QV_TEST_MARK", mark + "-other").size(), 1u);

}

}  // namespace
}  // namespace quorvane::platform
