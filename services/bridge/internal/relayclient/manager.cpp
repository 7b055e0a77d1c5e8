#include "relayclient/manager.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "httpx/server.h"
#include "httpx/tunnel_mark.h"
#include "relayclient/handshake.h"
#include "yamux/session.h"

namespace quorvane::relayclient {

base::Json Status::ToJson() const {
  base::Json out = base::Json::object();
  out["connected"] = Connected;
  if (!LastError.empty()) out["lastError"] = LastError;
  return out;
}

base::Duration NextBackoff(base::Duration previous) {
  const base::Duration limit = base::Timing().relayBackoffLimit;
  return previous < limit ? previous * 2 : previous;
}

std::string FormatBackoff(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  explicit Impl(httpx::Handler h) : http(std::move(h)) {}

  void runLoop(base::ContextPtr ctx, std::string url, std::string secret, std::string node);
  // Gives whether a multiplexed session was reached, and the error that ended the attempt.
  std::pair<bool, std::optional<base::Error>> connectAndServe(const base::ContextPtr& ctx,
                                                              const std::string& url,
                                                              const std::string& secret,
                                                              const std::string& node);
  // Joins loops that have ended; with `all`, waits for every loop.
  void reap(bool all);

  httpx::Server http;  // serves the streams of every session

  mutable std::shared_mutex mu;  // guards cancel, connected and lastErr
  base::CancelFunc cancel;       // of the running loop; empty when none runs
  bool connected = false;
  std::string lastErr;

  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex loopsMu;  // guards loops
  std::vector<Loop> loops;
};

void Manager::Impl::reap(bool all) {
  std::vector<Loop> done;
  {
    std::lock_guard lock(loopsMu);
    for (auto it = loops.begin(); it != loops.end();) {
      if (all || it->ended->load()) {
        done.push_back(std::move(*it));
        it = loops.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : done) {
    if (l.thread.get_id() == std::this_thread::get_id()) {
      l.thread.detach();
    } else {
      l.thread.join();
    }
  }
}

void Manager::Impl::runLoop(base::ContextPtr ctx, std::string url, std::string secret,
                            std::string node) {
  const base::Duration base = base::Timing().relayBackoffBase;
  base::Duration delay = base;
  while (!ctx->Done()) {
    auto [served, err] = connectAndServe(ctx, url, secret, node);
    std::string line;
    {
      std::unique_lock lock(mu);
      // A replaced loop leaves the status to its successor.
      if (ctx->Done()) return;
      connected = false;
      if (served) delay = base;
      if (err) {
        lastErr = err->Message();
        line = fmt::format("[relay] disconnected ({}), reconnecting in {}...", err->Message(),
                           FormatBackoff(delay));
      } else {
        lastErr = "tunnel closed";
        line = fmt::format("[relay] tunnel closed, reconnecting in {}...", FormatBackoff(delay));
      }
    }
    base::LogLine(line);
    if (ctx->WaitFor(delay)) return;
    delay = NextBackoff(delay);
  }
}

std::pair<bool, std::optional<base::Error>> Manager::Impl::connectAndServe(
    const base::ContextPtr& ctx, const std::string& url, const std::string& secret,
    const std::string& node) {
  const auto& timing = base::Timing();
  auto target = ParseTarget(url);
  if (!target) return {false, target.error()};

  auto dialed = Dial(ctx, *target, timing.relayConnectTimeout);
  if (!dialed) return {false, dialed.error()};
  // The cancel watcher: closing the connection ends the handshake or the session at once. It
  // runs on the cancelling thread, so it only closes, which never blocks; it keeps the
  // connection alive for as long as it is registered.
  std::shared_ptr<httpx::Conn> conn = std::move(*dialed);
  uint64_t watcher = ctx->OnDone([conn] { conn->Close(); });
  struct Unwatch {
    const base::ContextPtr& ctx;
    uint64_t id;
    ~Unwatch() {
      if (id != 0) ctx->RemoveOnDone(id);
    }
  } unwatch{ctx, watcher};

  auto pending = Upgrade(*conn, *target, node, secret, timing.relayDialTimeout);
  if (!pending) {
    conn->Close();
    return {false, pending.error()};
  }

  yamux::Config cfg;
  cfg.acceptBacklog = 256;
  cfg.enableKeepAlive = true;
  cfg.keepAliveInterval = timing.relayKeepAlive;
  cfg.connectionWriteTimeout = timing.relayWriteTimeout;
  cfg.maxStreamWindowSize = 256 * 1024;
  cfg.streamOpenTimeout = std::chrono::seconds(75);
  cfg.streamCloseTimeout = std::chrono::minutes(5);
  auto session = yamux::Session::Start(WithPending(conn, std::move(*pending)),
                                       yamux::Session::Role::kServer, cfg);
  if (!session) {
    conn->Close();
    return {false, session.error()};
  }

  {
    std::unique_lock lock(mu);
    if (!ctx->Done()) {
      connected = true;
      lastErr.clear();
    }
  }
  base::Logf("[relay] connected to {} as node '{}'", target->host, node);

  // Every stream is one HTTP/1.1 connection, marked as having come through the tunnel; its
  // peer address is the relay's.
  auto info = std::make_shared<httpx::ConnInfo>();
  info->remoteAddr = (*session)->RemoteAddr();
  info->localAddr = (*session)->LocalAddr();
  httpx::MarkTunnelled(*info);
  for (;;) {
    auto stream = (*session)->Accept();
    if (!stream) break;
    http.ServeConn(std::move(*stream), info);
  }
  std::optional<base::Error> err = (*session)->Err();
  (*session)->Close();
  return {true, std::move(err)};
}

Manager::Manager(httpx::Handler handler) : impl_(std::make_shared<Impl>(std::move(handler))) {}

Manager::~Manager() {
  Apply("", "", "");
  impl_->reap(true);
  impl_->http.Shutdown();
}

void Manager::Apply(std::string_view url, std::string_view secret, std::string_view nodeID) {
  impl_->reap(false);
  base::ContextPtr ctx;
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->cancel) {
      impl_->cancel();
      impl_->cancel = nullptr;
    }
    impl_->connected = false;
    impl_->lastErr.clear();
    if (base::TrimSpace(url).empty()) return;
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    impl_->cancel = cancel;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([impl = impl_, ctx, ended, u = std::string(base::TrimSpace(url)),
                   s = std::string(base::TrimSpace(secret)),
                   n = std::string(base::TrimSpace(nodeID))]() mutable {
      impl->runLoop(ctx, std::move(u), std::move(s), std::move(n));
      ended->store(true);
    });
    std::lock_guard lock(impl_->loopsMu);
    impl_->loops.push_back({std::move(t), ended});
  } catch (const std::exception& e) {
    base::Logf("[relay] cannot start the tunnel: {}", e.what());
    std::unique_lock lock(impl_->mu);
    impl_->lastErr = fmt::format("cannot start the tunnel: {}", e.what());
  }
}

relayclient::Status Manager::Status() const {
  std::shared_lock lock(impl_->mu);
  return {impl_->connected, impl_->lastErr};
}

}  // namespace quorvane::relayclient
