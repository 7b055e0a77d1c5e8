#include "logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace quorvane::bridge {
namespace {

long long sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(LogRotationTest, MovesAsideOnlyFilesOverTheLimit) {
  const testing::TempDir tmp("qv-logging-sizes");
  const std::string dir = tmp.path();
  std::string big = dir + "/big.log", exact = dir + "/exact.log";
  ASSERT_TRUE(base::WriteFileInPlace(big, std::string(3 << 20, 'x'), 0644));
  ASSERT_TRUE(base::WriteFileInPlace(exact, std::string(kLogRotateBytes, 'y')));
  int a = openRotatedLog(big);
  int b = openRotatedLog(exact);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(sizeOf(big), 0);
  EXPECT_EQ(sizeOf(big + ".old"), 3 << 20);
  EXPECT_EQ(sizeOf(exact), kLogRotateBytes);
  EXPECT_EQ(sizeOf(exact + ".old"), -1);
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(a);
  ::close(b);
}

TEST(LogRotationTest, NeverMovesALogThatAnotherInstanceWrites) {
  const testing::TempDir tmp("qv-logging-busy");
  const std::string dir = tmp.path();
  std::string path = dir + "/bridge.log";
  ASSERT_TRUE(base::WriteFileInPlace(path, std::string(3 << 20, 'x')));
  // The running instance: it rotated the old log away and writes to the new one. (File locks
  // belong to each open of the file, so a second open in this process stands for a second
  // process.)
  int running = openRotatedLog(path);
  ASSERT_GE(running, 0);
  std::string more(3 << 20, 'z');
  ASSERT_EQ(::write(running, more.data(), more.size()), static_cast<ssize_t>(more.size()));

  int second = openRotatedLog(path);
  ASSERT_GE(second, 0);
  EXPECT_EQ(sizeOf(path), 3 << 20);           // still the running instance's file
  EXPECT_EQ(sizeOf(path + ".old"), 3 << 20);  // and the old one was not replaced by it
  ::close(running);
  ::close(second);

  // Once nobody holds it, the next start rotates it.
  int third = openRotatedLog(path);
  ASSERT_GE(third, 0);
  EXPECT_EQ(sizeOf(path), 0);
  ::close(third);
}

}  // namespace
}  // namespace quorvane::bridge
