#include "provider/printmode/print_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/timing.h"
#include "provider/agents/agent_fixture_testing.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Collected {
  std::vector<std::string> lines;
  base::Status status;
};

Collected runScript(const std::string& script, const std::string& workdir = "",
                    std::vector<std::pair<std::string, std::string>> env = {},
                    base::ContextPtr ctx = base::Context::Background()) {
  Collected c;
  c.status = runStreamLinesWithEnv(ctx, "bash", {"-c", script}, workdir, env,
                                   [&c](std::string_view line) { c.lines.emplace_back(line); });
  return c;
}

bool alive(int pid) {
  if (kill(pid, 0) != 0) return false;
  // A killed process that nobody reaped yet is gone too.
  const std::string stat = testing::Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

int readPid(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = testing::Slurp(path);
    if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(PrintMode, LinesEnvironmentAndWorkdir) {
  setenv("QV_TEST_INHERITED", "bridge", 1);
  setenv("QV_TEST_KEPT", "kept", 1);
  const std::string dir = testing::FreshDir("workdir");
  Collected c = runScript(
      R"(printf '  first  \r\n\n \t \nsecond\n'; echo "$QV_TEST_INHERITED $QV_TEST_KEPT $QV_TEST_EXTRA"; pwd; printf 'last')",
      dir, {{"QV_TEST_INHERITED", "extra-wins"}, {"QV_TEST_EXTRA", "x"}});
  ASSERT_TRUE(c.status) << c.status.error().Message();
  EXPECT_THAT(c.lines, ElementsAre("first", "second", "extra-wins kept x", dir, "last"));

  // A workdir that does not exist, or is a file, fails before anything starts; the child never
  // runs where the bridge runs in its place.
  const std::string file = dir + "/plain-file";
  testing::WriteScript(file, "x");
  for (const std::string& bad : {testing::TestRoot() + "/no/such/dir", file}) {
    Collected here = runScript("pwd", bad);
    ASSERT_FALSE(here.status) << bad;
    EXPECT_EQ(here.status.error().Message(), "workdir \"" + bad + "\" is not an existing directory");
    EXPECT_THAT(here.lines, ElementsAre()) << bad;
  }
  unsetenv("QV_TEST_INHERITED");
  unsetenv("QV_TEST_KEPT");
}

TEST(PrintMode, ExitErrorsCarryTheTailOfStandardError) {
  Collected bare = runScript("echo out; exit 3");
  ASSERT_FALSE(bare.status);
  EXPECT_EQ(bare.status.error().Message(), "exit status 3");
  EXPECT_THAT(bare.lines, ElementsAre("out"));

  Collected with = runScript("echo '  it broke ' >&2; exit 4");
  ASSERT_FALSE(with.status);
  EXPECT_EQ(with.status.error().Message(), "exit status 4: it broke");

  // Only the newest bytes of a long standard error are kept.
  Collected chatty =
      runScript("head -c 100000 /dev/zero | tr '\\0' 'x' >&2; echo ' END' >&2; exit 1");
  ASSERT_FALSE(chatty.status);
  const std::string& msg = chatty.status.error().Message();
  EXPECT_THAT(msg, HasSubstr("xxx END"));
  EXPECT_LE(msg.size(), kTurnStderrTail + 32);

  Collected missing;
  missing.status = runStreamLinesWithEnv(base::Context::Background(), "qv-no-such-agent", {}, "",
                                         {}, [](std::string_view) {});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Kind(), base::ErrorKind::kNotFound);
}

TEST(PrintMode, OverlongLineEndsTheTurnPromptly) {
  // The child goes on writing after the long line; the call must not wait for it.
  const auto start = std::chrono::steady_clock::now();
  Collected c = runScript(
      "echo one; echo two; head -c 5242880 /dev/zero | tr '\\0' 'a'; echo; while :; do echo more; "
      "done");
  ASSERT_FALSE(c.status);
  EXPECT_THAT(c.status.error().Message(), HasSubstr("token too long"));
  EXPECT_EQ(c.status.error().Kind(), base::ErrorKind::kTooLarge);
  EXPECT_THAT(c.lines, ElementsAre("one", "two"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(PrintMode, CancelEndsTheWholeTreeAndTheRead) {
  const std::string dir = testing::FreshDir("cancel");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    readPid(dir + "/grandchild.pid");
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Collected c = runScript("sleep 300 & echo $! > grandchild.pid; echo started; wait", dir, {}, ctx);
  canceller.join();
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().Message(), "context canceled");
  EXPECT_EQ(c.status.error().Kind(), base::ErrorKind::kCanceled);
  EXPECT_THAT(c.lines, ElementsAre("started"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const int grandchild = readPid(dir + "/grandchild.pid");
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(PrintMode, ReadStopsAfterTheWaitDelayEvenWhenAnEscapedProcessHoldsTheOutput) {
  base::TimingTable saved = base::Timing();
  base::TimingTable t = saved;
  t.processWaitDelay = base::Millis(300);
  base::SetTiming(t);
  const std::string dir = testing::FreshDir("escaped");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 500ms);
  const auto start = std::chrono::steady_clock::now();
  // The daemon leaves the tree (new session, parent gone) but keeps standard output open.
  Collected c =
      runScript("(setsid bash -c 'echo $$ > daemon.pid; exec sleep 300' &); echo up; sleep 300",
                dir, {}, ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  base::SetTiming(saved);
  const int daemon = readPid(dir + "/daemon.pid");
  if (daemon > 0) kill(daemon, SIGKILL);
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().Kind(), base::ErrorKind::kDeadlineExceeded);
  EXPECT_THAT(c.lines, ElementsAre("up"));
  EXPECT_LT(took, 5s);
}

// Once the agent has exited, a process that holds its output and that nothing can find (no
// group, no parent, an empty environment) keeps the turn no longer than the wait delay: the
// turn gets every line the agent wrote, its unfinished last one too, and ends as the exit says.
TEST(PrintMode, TheTurnEndsAtTheAgentsExitThoughAnUnreachableProcessHoldsTheOutput) {
  base::TimingTable saved = base::Timing();
  base::TimingTable t = saved;
  t.processWaitDelay = base::Millis(300);
  base::SetTiming(t);
  const struct {
    int code;
    const char* error;  // empty: success
  } cases[] = {{0, ""}, {5, "exit status 5: oops"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string dir = testing::FreshDir("held-" + std::to_string(c.code));
    const auto start = std::chrono::steady_clock::now();
    Collected got = runScript(
        "(env -i setsid /bin/sh -c 'echo $$ > holder.pid; exec /bin/sleep 300' &); "
        "while [ ! -s holder.pid ]; do sleep 0.01; done; echo result; printf last; echo oops >&2; "
        "exit " + std::to_string(c.code),
        dir);
    const auto took = std::chrono::steady_clock::now() - start;
    const int holder = readPid(dir + "/holder.pid");
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(alive(holder)) << "the holder is out of every reach of the turn";
    kill(holder, SIGKILL);
    EXPECT_THAT(got.lines, ElementsAre("result", "last"));
    if (*c.error == '\0') {
      EXPECT_TRUE(got.status) << got.status.error().Message();
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_EQ(got.status.error().Message(), c.error);
    }
    EXPECT_LT(took, 5s);
  }
  base::SetTiming(saved);
}

}  // namespace
}  // namespace quorvane::provider
