#include "logging.h"

#include "base/files.h"
#include "base/log.h"
#include "platform/crash.h"
#include "platform/file_lock.h"

namespace quorvane::bridge {

int openRotatedLog(const std::string& path) {
  int fd = platform::OpenAppendOnly(path, 0600);
  if (fd < 0) return -1;
  // An exclusive lock succeeds only when no other instance has the file open as its log: only
  // then may the file be moved aside.
  if (platform::TryLockExclusive(fd)) {
    if (platform::FileSize(fd) > kLogRotateBytes) {
      if (platform::RenameFile(path, path + ".old")) {
        platform::CloseFd(fd);
        fd = platform::OpenAppendOnly(path, 0600);
        if (fd < 0) return -1;
        (void)platform::TryLockExclusive(fd);
      }
    }
  }
  platform::LockShared(fd);
  return fd;
}

void setupBridgeLogging(const std::string& dataDir) {
  if (dataDir.empty()) return;
  (void)base::MakeDirs(dataDir, 0700);
  int logFd = openRotatedLog(base::JoinPath(dataDir, "bridge.log"));
  if (logFd >= 0) base::SetLogFile(logFd, true);
  int crashFd = openRotatedLog(base::JoinPath(dataDir, "bridge_crash.log"));
  if (crashFd >= 0) platform::InstallCrashReporter(crashFd);
}

}  // namespace quorvane::bridge
