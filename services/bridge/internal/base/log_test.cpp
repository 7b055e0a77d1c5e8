#include "base/log.h"

#include <regex>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogTest, LinesAndCapture) {
  SetLogCapture(2);
  LogLine("first");
  Logf("second {}", 2);
  LogLine("third\n");
  const std::string captured = CapturedLog();
  const std::regex shape(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second 2\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d third\n)");
  EXPECT_TRUE(std::regex_match(captured, shape)) << captured;
  SetLogCapture(0);
  LogLine("not kept");
  EXPECT_EQ(CapturedLog(), "");
}

TEST(LogTest, FileGetsLinesWithMicros) {
  char path[] = "/tmp/qv_base_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  SetLogFile(fd, true);
  LogLine("to the file");
  const std::string text = ReadAll(fd);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} to the file\n)")))
      << text;
  SetLogFile(-1, false);  // keeps the fd, drops the micros
  LogLine("plain");
  const std::string all = ReadAll(fd);
  EXPECT_TRUE(std::regex_search(all, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d plain\n$)")))
      << all;
  // The descriptor stays open: the logger keeps using it for the rest of the process.
}

TEST(LogDeathTest, FatalLineExits) {
  EXPECT_EXIT(FatalLine("fatal problem"), ::testing::ExitedWithCode(1), "fatal problem");
}

}  // namespace
}  // namespace quorvane::base
