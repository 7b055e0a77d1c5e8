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
  const std::string logPath = base::JoinPath(dataDir, "bridge.log");
  int logFd = openRotatedLog(logPath);
  if (logFd >= 0) {
    base::SetLogFile(logFd, true);
  } else {
    base::Logf("[bridge] {} cannot be opened as a regular file for writing; the log goes to "
               "standard error only",
               logPath);
  }
  int crashFd = openRotatedLog(base::JoinPath(dataDir, "bridge_crash.log"));
  if (crashFd >= 0) platform::InstallCrashReporter(crashFd);
}

}  // namespace quorvane::bridge
