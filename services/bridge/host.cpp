#include "host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/timing.h"
#include "httpx/server.h"
#include "platform/dirs.h"
#include "platform/file_lock.h"
#include "server/server.h"

namespace quorvane::bridge {

namespace {

// The port of the show request: the text after the last ':' of the address, "7890" when the
// address has no ':' or nothing after it.
std::string portOf(const std::string& addr) {
  auto pos = addr.rfind(':');
  if (pos == std::string::npos || pos + 1 == addr.size()) return "7890";
  return addr.substr(pos + 1);
}

// Asks the running instance to show its window: one POST with an empty JSON body, 2 s for the
// whole exchange. The reply's head is read and dropped; every failure is ignored.
void askRunningInstanceToShow(const std::string& listenAddr) {
  std::string portText = portOf(listenAddr);
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || port > 65535) return;
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return;
  const auto limit = base::Timing().singleInstanceShow;
  const auto deadline = base::SteadyClock::now() + limit;
  auto conn = httpx::DialTCP("127.0.0.1", port, limit);
  if (!conn) return;
  (*conn)->SetWriteDeadline(deadline);
  (*conn)->SetReadDeadline(deadline);
  std::string req = fmt::format(
      "POST /local/window/show HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
      "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      port);
  if ((*conn)->Write(req)) {
    char buf[256];
    (void)(*conn)->Read(buf, sizeof buf);
  }
  (*conn)->Close();
}

// The descriptor of the held lock file, -1 when the lock is not held.
base::Mutex gLockMu;
int gLockFd GUARDED_BY(gLockMu) = -1;

// The data folder's lock: its descriptor (-1 when not held) and the pid line written into it.
base::Mutex gDataLockMu;
int gDataLockFd GUARDED_BY(gDataLockMu) = -1;

bool restarting() {
  const char* env = std::getenv("QUORVANE_RESTARTING");
  return env != nullptr && std::string_view(env) == "1";
}

// Tries the exclusive lock on `fd`, 25 times a pause apart after a restart, else once.
bool lockWithRetries(int fd) {
  const int tries = restarting() ? 25 : 1;
  for (int i = 0; i < tries; ++i) {
    if (platform::TryLockExclusive(fd)) return true;
    if (i + 1 < tries) {
      // Before the log is set up this reaches standard error only.
      if (i == 0) base::Logf("[bridge] restart: waiting for the previous instance to let go");
      std::this_thread::sleep_for(base::Timing().singleInstanceRetryPause);
    }
  }
  return false;
}

// The most bytes of a held lock file that are read for its holder: its two lines take a few
// dozen; whatever else a file in its place holds is never read.
constexpr size_t kLockHolderBytes = 256;

// "pid 123, port 7890" from the head of the holder's lock file, as far as it says them; empty
// when it says neither.
std::string holderOf(int fd) {
  const std::string text = platform::ReadHead(fd, kLockHolderBytes);
  std::string pid, port;
  for (const auto& line : base::Split(text, '\n')) {
    std::string_view l = base::TrimSpace(line);
    auto digits = [](std::string_view v) {
      return !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (l.starts_with("pid=") && digits(l.substr(4))) pid = std::string(l.substr(4));
    if (l.starts_with("port=") && digits(l.substr(5))) port = std::string(l.substr(5));
  }
  std::string out;
  if (!pid.empty()) out = "pid " + pid;
  if (!port.empty()) out += (out.empty() ? "" : ", ") + std::string("port ") + port;
  return out;
}

// The refusal to serve when the lock file itself is unusable.
base::Error unusableLock(const std::string& path, std::string_view why) {
  return base::Error(fmt::format(
      "the data folder's lock {} cannot be taken ({}); a bridge serves a data folder only while "
      "it holds its lock: remove {} or make it a regular file that this user can read and write",
      path, why, path));
}

}  // namespace

base::Status acquireDataDirLock(const std::string& dataDir) {
  if (dataDir.empty()) return {};
  (void)base::MakeDirs(dataDir, 0700);
  const std::string path = base::JoinPath(dataDir, kDataDirLockName);
  int fd = platform::OpenLockFile(path, 0600);
  if (fd < 0) {
    const int err = errno;
    return base::Fail(unusableLock(path, err == ELOOP ? "it is a symbolic link" : std::strerror(err)));
  }
  // A FIFO, device or socket would take the lock and hang the reader of its holder.
  if (!platform::IsRegularFile(fd)) {
    platform::CloseFd(fd);
    return base::Fail(unusableLock(path, "it is not a regular file"));
  }
  if (!lockWithRetries(fd)) {
    const std::string holder = holderOf(fd);
    platform::CloseFd(fd);
    return base::Fail(base::Error(fmt::format(
        "another bridge is already serving the data folder {}{}; stop it before starting this "
        "one (two bridges on one data folder would overwrite each other's sessions, devices and "
        "settings)",
        dataDir, holder.empty() ? "" : " (" + holder + ")")));
  }
  (void)platform::ReplaceContents(fd, fmt::format("pid={}\n", static_cast<long>(::getpid())));
  int old;
  {
    base::MutexLock lock(gDataLockMu);
    old = gDataLockFd;
    gDataLockFd = fd;
  }
  platform::CloseFd(old);
  return {};
}

void noteDataDirPort(int port) {
  base::MutexLock lock(gDataLockMu);
  if (gDataLockFd < 0) return;
  (void)platform::ReplaceContents(
      gDataLockFd, fmt::format("pid={}\nport={}\n", static_cast<long>(::getpid()), port));
}

void releaseDataDirLock() {
  int fd;
  {
    base::MutexLock lock(gDataLockMu);
    fd = gDataLockFd;
    gDataLockFd = -1;
  }
  platform::CloseFd(fd);
}

bool acquireSingleInstance(const std::string& listenAddr) {
  std::string dir = platform::RuntimeDir();
  if (dir.empty()) return true;
  // The file is never removed: a removed file would let a later start lock a fresh inode while
  // this process still holds the old one.
  std::string path = base::JoinPath(dir, kSingleInstanceLockName);
  int fd = platform::OpenLockFile(path, 0600);
  if (fd < 0) return true;  // no lock can be made: run without it
  if (lockWithRetries(fd)) {
    int old;
    {
      base::MutexLock lock(gLockMu);
      old = gLockFd;
      gLockFd = fd;
    }
    platform::CloseFd(old);
    return true;
  }
  platform::CloseFd(fd);
  askRunningInstanceToShow(listenAddr);
  return false;
}

void releaseSingleInstance() {
  int fd;
  {
    base::MutexLock lock(gLockMu);
    fd = gLockFd;
    gLockFd = -1;
  }
  // Closing the only descriptor of the open file gives the flock up.
  platform::CloseFd(fd);
}

void EndRequest::Request(int status) {
  {
    base::MutexLock lock(mu_);
    if (status_) return;
    status_ = status;
  }
  cv_.NotifyAll();
}

int EndRequest::Wait() {
  base::MutexLock lock(mu_);
  while (!status_) cv_.Wait(mu_);
  return *status_;
}

int runBridgeHost(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                  std::shared_ptr<server::Server> srv, std::shared_ptr<httpx::Server> http,
                  const DesktopWindow* window, EndRequest& end,
                  const std::function<void()>& shutdown) {
  if (window != nullptr && window->run) {
    window->run(listenAddr, std::move(listener), std::move(srv), std::move(http));
    end.Request(0);
    const int status = end.Wait();
    shutdown();
    return status;
  }
  // Without a listener this is a windowed run without a window (a headless run without one
  // ends at start-up): there is nothing to serve, and the process waits for its end as the
  // window would. The serving task is never joined: the shutdown's drain ends it, or the exit.
  auto* serving = new base::TaskGroup;  // ends with the process
  if (listener) {
    std::shared_ptr<httpx::Listener> held(std::move(listener));
    const bool started = serving->Go([http, held, &end] {
      auto st = http->Serve(*held);
      // The shutdown's drain closes the listener: that end needs no word.
      if (!st && !st.error().Is(base::ErrorKind::kClosed)) {
        base::Logf("[bridge] http server stopped: {}", st.error().Message());
      }
      end.Request(1);
    });
    if (!started) {
      base::Logf("[bridge] http server not started: no thread for it");
      end.Request(1);
    }
  }
  const int status = end.Wait();
  shutdown();
  return status;
}

}  // namespace quorvane::bridge
