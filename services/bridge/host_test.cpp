#include "host.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "testing/temp_dir.h"

namespace quorvane::bridge {
namespace {

namespace fs = std::filesystem;

// The descriptor of this process that has `path` open, -1 when none.
int openDescriptorOf(const std::string& path) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == path) return std::stoi(e.path().filename());
  }
  return -1;
}

// A second open of the lock file, as another process would make: it can lock only when the
// holder let go (flock locks belong to the open file, not the process).
bool lockableFromOutside(const std::string& path) {
  int fd = platform::OpenLockFile(path, 0600);
  if (fd < 0) return false;
  bool ok = platform::TryLockExclusive(fd);
  platform::CloseFd(fd);
  return ok;
}

TEST(SingleInstanceTest, HeldCloseOnExecAndReleasedOnceFromManyThreads) {
  const testing::TempDir tmp("qv-lock");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  unsetenv("QUORVANE_RESTARTING");
  const std::string path = dir + "/" + kSingleInstanceLockName;

  ASSERT_TRUE(acquireSingleInstance("127.0.0.1:1"));
  EXPECT_FALSE(lockableFromOutside(path));
  // The descriptor goes with an exec (a restart in place must not keep its own lock).
  int fd = openDescriptorOf(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // The quit path, the before-close handler and the restart task may all release at once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { releaseSingleInstance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(openDescriptorOf(path), -1);
  EXPECT_TRUE(lockableFromOutside(path));
  releaseSingleInstance();
  // The file itself stays.
  EXPECT_TRUE(fs::exists(path));

  if (old) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::bridge
