#include "provider/install/install_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/timing.h"

#include "provider/agents/agent_fixture_testing.h"
#include "provider/install/runtime_install.h"
#include "testing/process.h"

namespace quorvane::provider {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Hands out `input` at most `chunk` bytes per read; then the end, or `failAtEnd`.
ReadFunc reader(const std::string& input, size_t chunk, bool failAtEnd = false) {
  auto pos = std::make_shared<size_t>(0);
  return [input, chunk, failAtEnd, pos](char* buf, size_t len) -> base::Result<size_t> {
    if (*pos >= input.size()) {
      if (failAtEnd) return base::Fail("read |0: broken", base::ErrorKind::kClosed);
      return size_t{0};
    }
    size_t n = std::min({len, chunk, input.size() - *pos});
    std::memcpy(buf, input.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<std::string> readAll(const std::string& input, size_t chunk, InstallLineOptions opts,
                                 base::Status* status = nullptr) {
  std::vector<std::string> lines;
  base::Status st = readInstallLines(reader(input, chunk), [&](std::string_view l) {
    lines.emplace_back(l);
  }, opts);
  if (status != nullptr) *status = st;
  return lines;
}

TEST(InstallLinesTest, SplitsCutsAndReplaces) {
  const std::string big(600 << 10, 'x');
  const std::string limit(512 << 10, 'y');
  struct Case {
    const char* name;
    std::string input;
    bool trimBoth;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"crlf", "a\r\nb\r\n", false, {"a", "b"}},
      {"blank lines dropped, last line without feed kept", "a\n\n  \n\r\n\tb", false, {"a", "\tb"}},
      {"leading blanks kept, trailing CR cut", "  added 3 packages \r\r\n", false,
       {"  added 3 packages "}},
      {"trimmed both ends", "  added 3 packages \r\n\t\n", true, {"added 3 packages"}},
      {"a 600 KiB line is dropped whole, later lines delivered",
       "first\n" + big + "\nlast\n", false, {"first", "last"}},
      {"a line of exactly the limit is delivered", limit + "\nend", false, {limit, "end"}},
      {"a long last line without feed is dropped", "first\n" + big, false, {"first"}},
      {"bad UTF-8 becomes U+FFFD", "ok \xff end\n\xe4\xb8\n", false,
       {"ok \xEF\xBF\xBD end", "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{3}, size_t{64 << 10}}) {
      InstallLineOptions opts;
      opts.trimBoth = c.trimBoth;
      base::Status st;
      auto got = readAll(c.input, chunk, opts, &st);
      EXPECT_TRUE(st.has_value()) << c.name;
      EXPECT_THAT(got, ElementsAreArray(c.want)) << c.name << " (reads of " << chunk << ")";
    }
  }
}

TEST(InstallLinesTest, ReturnsTheReadErrorAfterTheLinesBefore) {
  std::vector<std::string> lines;
  base::Status st = readInstallLines(reader("one\ntwo", 4, /*failAtEnd=*/true),
                                     [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kClosed));
  EXPECT_THAT(lines, ElementsAre("one", "two"));
}

TEST(StreamExecLinesTest, MergedTrimmedLinesAndTheExitError) {
  procutil::Command cmd;
  cmd.program = "/bin/bash";
  cmd.args = {"-c", "echo '  out one  '; echo 'err one' >&2; printf '\\r\\n\\n'; "
                    "head -c 700000 /dev/zero | tr '\\0' x; echo; echo last; exit 3"};
  std::vector<std::string> lines;
  base::Status st = streamExecLines(cmd, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "exit status 3");
  EXPECT_THAT(lines, ElementsAre("out one", "err one", "last"));

  procutil::Command missing;
  missing.program = testing::TestRoot() + "/no-such-program";
  EXPECT_FALSE(streamExecLines(missing, [](std::string_view) {}).has_value());
}

using quorvane::testing::PidFileProcessExited;

TEST(StreamExecLinesTest, AConsumerSlowerThanTheProcessStillGetsEveryLine) {
  using namespace std::chrono_literals;
  // The pipe is closed this long after the process's exit; the consumer is held well past it. The
  // reader itself must still drain the pipe within it, also in a sanitizer build on a busy
  // machine, so it is not cut to the bone.
  const base::TimingTable saved = base::Timing();
  base::TimingTable t = saved;
  t.processWaitDelay = base::Millis(500);
  base::SetTiming(t);
  const std::string pidFile = testing::FreshDir("slow-consumer") + "/cmd.pid";
  procutil::Command cmd;
  cmd.program = "/bin/sh";
  // About 49 KB: more than one read, less than a pipe holds, so the process exits at once.
  cmd.args = {"-c", "echo $$ > " + pidFile + "; seq 1 5000 | sed 's/^/line /'"};

  std::mutex mu;  // guards open
  std::condition_variable gate;
  bool open = false;
  std::vector<std::string> lines;
  base::Status st;
  std::thread run([&] {
    st = streamExecLines(cmd, [&](std::string_view l) {
      std::unique_lock lock(mu);
      gate.wait(lock, [&] { return open; });
      lines.emplace_back(l);
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool gone = false;
  while (!(gone = PidFileProcessExited(pidFile)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The pipe's close is a timer of 500 ms after the exit: give it its due before letting go.
  std::this_thread::sleep_for(1200ms);
  {
    std::lock_guard lock(mu);
    open = true;
    gate.notify_all();
  }
  run.join();
  base::SetTiming(saved);
  ASSERT_TRUE(gone) << "the command did not exit";
  EXPECT_TRUE(st.has_value());
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 5000");
}

}  // namespace
}  // namespace quorvane::provider
