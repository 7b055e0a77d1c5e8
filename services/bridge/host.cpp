#include "host.h"

#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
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
std::mutex gLockMu;
int gLockFd = -1;  // guarded by gLockMu

}  // namespace

bool acquireSingleInstance(const std::string& listenAddr) {
  std::string dir = platform::RuntimeDir();
  if (dir.empty()) return true;
  // The file is never removed: a removed file would let a later start lock a fresh inode while
  // this process still holds the old one.
  std::string path = base::JoinPath(dir, kSingleInstanceLockName);
  int fd = platform::OpenLockFile(path, 0600);
  if (fd < 0) return true;  // no lock can be made: run without it
  const char* env = std::getenv("QUORVANE_RESTARTING");
  bool restarting = env != nullptr && std::string_view(env) == "1";
  int tries = restarting ? 25 : 1;
  for (int i = 0; i < tries; ++i) {
    if (platform::TryLockExclusive(fd)) {
      int old;
      {
        std::lock_guard lock(gLockMu);
        old = gLockFd;
        gLockFd = fd;
      }
      platform::CloseFd(old);
      return true;
    }
    if (i + 1 < tries) {
      // Before the log is set up this reaches standard error only.
      if (i == 0) base::Logf("[bridge] restart: waiting for the previous instance to let go");
      std::this_thread::sleep_for(base::Timing().singleInstanceRetryPause);
    }
  }
  platform::CloseFd(fd);
  askRunningInstanceToShow(listenAddr);
  return false;
}

void releaseSingleInstance() {
  int fd;
  {
    std::lock_guard lock(gLockMu);
    fd = gLockFd;
    gLockFd = -1;
  }
  // Closing the only descriptor of the open file gives the flock up.
  platform::CloseFd(fd);
}

void runBridgeHost(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                   std::shared_ptr<server::Server> srv, const DesktopWindow* window) {
  if (window != nullptr && window->run) {
    window->run(listenAddr, std::move(listener), std::move(srv));
    return;
  }
  if (!listener) {
    // Start-up ends a headless run without a listener, so this is a windowed run without a
    // window: there is nothing to serve; keep the process (and its signal watcher) alive as
    // the window would.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  httpx::Server http(srv->AsHandler());
  auto st = http.Serve(*listener);
  base::Fatalf("{}", st ? std::string("http server stopped") : st.error().Message());
}

}  // namespace quorvane::bridge
