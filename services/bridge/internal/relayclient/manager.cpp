#include "relayclient/manager.h"

#include <optional>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/task_group.h"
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

struct Manager::Impl {
  Impl(httpx::Handler h, base::ClockPtr c)
      : http(std::move(h)), clock(c ? std::move(c) : base::RealClock()) {}

  void runLoop(const base::ContextPtr& ctx, const std::string& url, const std::string& secret,
               const std::string& node);
  // Gives whether a multiplexed session was reached, and the error that ended the attempt.
  std::pair<bool, std::optional<base::Error>> connectAndServe(const base::ContextPtr& ctx,
                                                              const std::string& url,
                                                              const std::string& secret,
                                                              const std::string& node);
  // Ends the running loop, if any, and waits for it.
  void stopLoopLocked() REQUIRES(applyMu);

  httpx::Server http;  // serves the streams of every session
  const base::ClockPtr clock;
  // Connection attempts that a stopped loop gave up on finish here; joined at destruction.
  base::TaskGroup dials;

  base::Mutex applyMu ACQUIRED_BEFORE(mu);  // serialises Apply
  // the reconnect loop, null when none runs
  std::unique_ptr<base::TaskGroup> loop GUARDED_BY(applyMu);

  mutable base::SharedMutex mu;
  bool connected GUARDED_BY(mu) = false;
  std::string lastErr GUARDED_BY(mu);
};

void Manager::Impl::stopLoopLocked() {
  if (!loop) return;
  // Ends the loop's context, which closes its connection, and joins it.
  loop->Shutdown();
  loop.reset();
}

void Manager::Impl::runLoop(const base::ContextPtr& ctx, const std::string& url,
                            const std::string& secret, const std::string& node) {
  const base::Duration base = base::Timing().relayBackoffBase;
  base::Duration delay = base;
  while (!ctx->Done()) {
    auto [served, err] = connectAndServe(ctx, url, secret, node);
    std::string line;
    {
      base::WriterLock lock(mu);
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
    if (!clock->Sleep(delay, ctx)) return;
    delay = NextBackoff(delay);
  }
}

std::pair<bool, std::optional<base::Error>> Manager::Impl::connectAndServe(
    const base::ContextPtr& ctx, const std::string& url, const std::string& secret,
    const std::string& node) {
  const auto& timing = base::Timing();
  auto target = ParseTarget(url);
  if (!target) return {false, target.error()};
  // A secret or request that cannot be written is not worth a connection (a stored profile may
  // hold a secret that a save would refuse today).
  if (auto st = CheckSecret(secret); !st) return {false, st.error()};
  if (auto request = HandshakeRequest(*target, node, secret); !request) {
    return {false, request.error()};
  }

  auto dialed = Dial(ctx, *target, timing.relayConnectTimeout, dials);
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
    base::WriterLock lock(mu);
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

Manager::Manager(httpx::Handler handler, base::ClockPtr clock)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(clock))) {}

Manager::~Manager() {
  {
    base::MutexLock lock(impl_->applyMu);
    impl_->stopLoopLocked();
  }
  impl_->dials.Shutdown();
  impl_->http.Shutdown();
}

void Manager::Apply(std::string_view url, std::string_view secret, std::string_view nodeID) {
  base::MutexLock apply(impl_->applyMu);
  impl_->stopLoopLocked();
  {
    base::WriterLock lock(impl_->mu);
    impl_->connected = false;
    impl_->lastErr.clear();
  }
  if (base::TrimSpace(url).empty()) return;
  auto loop = std::make_unique<base::TaskGroup>();
  const bool started = loop->Go(
      [impl = impl_.get(), u = std::string(base::TrimSpace(url)),
       s = std::string(base::TrimSpace(secret)),
       n = std::string(base::TrimSpace(nodeID))](const base::ContextPtr& ctx) {
        impl->runLoop(ctx, u, s, n);
      });
  if (!started) {
    base::LogLine("[relay] cannot start the tunnel: no thread could be made");
    base::WriterLock lock(impl_->mu);
    impl_->lastErr = "cannot start the tunnel: no thread could be made";
    return;
  }
  impl_->loop = std::move(loop);
}

size_t Manager::Drain(base::Duration limit) { return impl_->http.Drain(limit); }

relayclient::Status Manager::Status() const {
  base::ReaderLock lock(impl_->mu);
  return {impl_->connected, impl_->lastErr};
}

}  // namespace quorvane::relayclient
