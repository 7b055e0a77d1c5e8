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

std::string portOf(const std::string& addr) {
  auto pos = addr.rfind(':');
  return pos == std::string::npos ? "7890" : addr.substr(pos + 1);
}

// Asks the running instance to show its window; the reply is not read.
void askRunningInstanceToShow(const std::string& listenAddr) {
  int port = std::atoi(portOf(listenAddr).c_str());
  auto conn = httpx::DialTCP("127.0.0.1", port, base::Timing().singleInstanceShow);
  if (!conn) return;
  (*conn)->SetWriteDeadline(base::SteadyClock::now() + base::Timing().singleInstanceShow);
  (*conn)->SetReadDeadline(base::SteadyClock::now() + base::Timing().singleInstanceShow);
  std::string req = fmt::format(
      "POST /local/window/show HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n",
      port);
  if ((*conn)->Write(req)) {
    char buf[256];
    (void)(*conn)->Read(buf, sizeof buf);
  }
  (*conn)->Close();
}

}  // namespace

bool acquireSingleInstance(const std::string& listenAddr) {
  std::string dir = platform::RuntimeDir();
  if (dir.empty()) return true;
  std::string path = base::JoinPath(dir, "quorvane-desktop.lock");
  // The descriptor stays open (and the lock held) for the life of the process.
  int fd = platform::OpenLockFile(path, 0600);
  if (fd < 0) return true;
  const char* env = std::getenv("QUORVANE_RESTARTING");
  bool restarting = env != nullptr && std::string_view(env) == "1";
  int tries = restarting ? 25 : 1;
  for (int i = 0; i < tries; ++i) {
    if (platform::TryLockExclusive(fd)) return true;
    if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  platform::CloseFd(fd);
  askRunningInstanceToShow(listenAddr);
  return false;
}

void runBridgeHost(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                   std::shared_ptr<server::Server> srv, bool headless) {
  if (!headless) {
    base::Logf("[bridge] desktop window not available in this build; serving without it");
  }
  if (!listener) {
    if (headless) {
      auto hp = listenAddr.rfind(':');
      auto l = httpx::ListenTCP(listenAddr.substr(0, hp), std::atoi(listenAddr.c_str() + hp + 1));
      if (!l) base::Fatalf("{}", l.error().Message());
      listener = std::move(*l);
    } else {
      // Without a listener and without a window there is nothing to serve; keep the process
      // (and its signal watcher) alive as the window would.
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lock(mu);
      cv.wait(lock, [] { return false; });
    }
  }
  httpx::Server http(srv->AsHandler());
  auto st = http.Serve(*listener);
  base::Fatalf("{}", st ? std::string("http server stopped") : st.error().Message());
}

base::Result<std::string> SelfUpdate(const std::string&, const std::string&, const std::string&) {
  return base::Fail("self-update is not available in this build");
}

}  // namespace quorvane::bridge
