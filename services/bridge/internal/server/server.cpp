#include "server/server.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpx/request.h"
#include "platform/netif.h"
#include "security/auth_manager.h"
#include "security/rate_limiter.h"
#include "security/replay_guard.h"
#include "server/launch_config.h"
#include "store/session_store.h"

namespace quorvane::server {

std::string generateLocalToken() {
  auto bytes = base::RandomBytes(32);
  // Without a secure random source nothing about this process can be trusted; stop here.
  if (!bytes) std::abort();
  return base::HexEncode(*bytes);
}

std::shared_ptr<Server> Server::New(std::string deviceName, std::vector<std::string> allowedDirs,
                                    std::string version,
                                    std::shared_ptr<security::AuthManager> auth,
                                    std::shared_ptr<provider::Registry> registry,
                                    std::shared_ptr<store::SessionStore> store) {
  auto s = std::make_shared<Server>(Private{});
  s->deviceName_ = std::move(deviceName);
  s->allowedDirs_ = std::move(allowedDirs);
  s->version_ = std::move(version);
  s->auth_ = std::move(auth);
  s->registry_ = std::move(registry);
  s->replay_ = std::make_shared<security::ReplayGuard>();
  s->limiter_ = std::make_shared<security::RateLimiter>();
  // Without a store file (tests of other areas) sessions live in memory only.
  s->store_ = store ? std::move(store) : *store::SessionStore::NewSessionStore("");
  s->events_ = std::make_shared<eventBus>();
  s->approvalHub_ = std::make_shared<approvalBroker>();
  s->localToken_ = generateLocalToken();
  // Agent adapters reach the approval broker through the process-wide slot.
  std::weak_ptr<Server> weak = s;
  provider::ApprovalHandler viaBroker = [weak](const base::ContextPtr& ctx,
                                               const provider::ApprovalPrompt& prompt)
      -> base::Result<bool> {
    auto srv = weak.lock();
    if (!srv) return base::Fail("approval broker is gone");
    return srv->requestApproval(ctx, prompt);
  };
  provider::SetACPApprovalHandler(viaBroker);
  // Risky terminal commands wait for the user's decision through the same broker.
  s->terminalApprover_ = viaBroker;
  s->routes();
  return s;
}

httpx::Handler Server::AsHandler() {
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak](httpx::ResponseWriter& w, httpx::Request& r) {
    if (auto s = weak.lock()) s->ServeHTTP(w, r);
  };
}

void Server::ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r) {
  if (handleLocalRequest(w, r)) return;

  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Headers",
        "Content-Type, X-Quorvane-Device, X-Quorvane-Ts, X-Quorvane-Nonce, X-Quorvane-Sig, "
        "X-Quorvane-Sig-Ver");
  h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }

  const std::string client = clientIP(r);
  if (limiter_->IsBlocked(client)) {
    writePlainError(w, 429, "too many failed attempts, try later");
    return;
  }
  if (r.method == "POST" && r.path == "/api/v1/pair") {
    handlePair(w, r, client);
    return;
  }
  if (auto st = authenticate(r); !st) {
    limiter_->RecordFailure(client);
    writePlainError(w, 401, st.error().Message());
    return;
  }
  limiter_->Reset(client);
  mux_.ServeHTTP(w, r);
}

std::string Server::clientIP(const httpx::Request& r) const {
  bool tunnelled = r.conn && r.conn->attributes.count(kTunnelAttribute) != 0;
  if (tunnelled && base::EqualFoldASCII(r.host, kRelayMarkerHost)) {
    if (auto ip = platform::ParseIP(base::TrimSpace(r.header.Get("X-Real-IP")))) {
      return platform::CanonicalIP(*ip);
    }
    std::string fwdHeader = r.header.Get("X-Forwarded-For");
    std::string_view fwd = base::TrimSpace(fwdHeader);
    if (!fwd.empty()) {
      auto parts = base::Split(fwd, ',');
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (auto ip = platform::ParseIP(base::TrimSpace(*it))) return platform::CanonicalIP(*ip);
      }
    }
  }
  auto hp = httpx::SplitHostPort(r.remoteAddr);
  if (!hp) return r.remoteAddr;
  return hp->first;
}

std::vector<std::string> Server::getAllowedDirs() const {
  std::shared_lock lock(mu_);
  return allowedDirs_;
}

bool Server::addAllowedDir(const std::string& dir) {
  {
    std::unique_lock lock(mu_);
    // Linux file names are case-sensitive: directories are compared exactly.
    for (const auto& d : allowedDirs_) {
      if (d == dir) return false;
    }
    allowedDirs_.push_back(dir);
  }
  persistLaunchConfig();
  return true;
}

bool Server::removeAllowedDir(const std::string& dir) {
  {
    std::unique_lock lock(mu_);
    if (allowedDirs_.size() < 2) return false;
    std::vector<std::string> kept;
    for (const auto& d : allowedDirs_) {
      if (d != dir) kept.push_back(d);
    }
    if (kept.size() == allowedDirs_.size() || kept.empty()) return false;
    allowedDirs_ = std::move(kept);
  }
  persistLaunchConfig();
  return true;
}

void Server::persistLaunchConfig() {
  std::string path, relay, secret, node, dirs;
  {
    std::shared_lock lock(mu_);
    path = launchCfgPath_;
    relay = relayURL_;
    secret = relaySecret_;
    node = nodeID_;
    dirs = base::Join(allowedDirs_, ",");
  }
  if (path.empty()) return;
  (void)mergeLaunchConfig(path, [&](base::Json& doc) {
    doc["relay"] = relay;
    doc["secret"] = secret;
    doc["allowDir"] = dirs;
    doc["node"] = node;
  });
}

void Server::SetListenPort(int port) {
  if (port < 1 || port > 65535) return;
  std::unique_lock lock(mu_);
  listenPort_ = port;
}

void Server::SetPortNotice(const std::string& notice) {
  std::unique_lock lock(mu_);
  portNotice_ = std::string(base::TrimSpace(notice));
}

int Server::ListenPort() const {
  std::shared_lock lock(mu_);
  return listenPort_;
}

std::string Server::PortNotice() const {
  std::shared_lock lock(mu_);
  return portNotice_;
}

void Server::SetCustomACPPath(const std::string& path) {
  std::unique_lock lock(mu_);
  customACPPath_ = std::string(base::TrimSpace(path));
}

void Server::SetGatewayDataDir(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return;
  // The gateway's key and sessions and the sync store are set up with the console; for now the
  // folder is only remembered.
  std::unique_lock lock(mu_);
  gwDataDir_ = dir;
}

namespace {
std::string trimRelayURL(const std::string& url) {
  std::string u(base::TrimSpace(url));
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}
}  // namespace

void Server::SetRelayConfig(const std::string& relayURL, const std::string& secret) {
  std::unique_lock lock(mu_);
  relayURL_ = trimRelayURL(relayURL);
  relaySecret_ = std::string(base::TrimSpace(secret));
}

void Server::SetRelayManager(std::shared_ptr<relayclient::Manager> manager,
                             std::shared_ptr<store::RelayStore> relays, const std::string& nodeID,
                             const std::string& launchCfgPath) {
  std::unique_lock lock(mu_);
  relayMgr_ = std::move(manager);
  relayStore_ = std::move(relays);
  nodeID_ = std::string(base::TrimSpace(nodeID));
  launchCfgPath_ = launchCfgPath;
}

void Server::SetPairURIBuilder(PairURIBuilder builder) { pairBuilder_ = std::move(builder); }

void Server::SetUpdatePrefix(const std::string& prefix) {
  if (base::TrimSpace(prefix).empty()) return;
  std::unique_lock lock(mu_);
  updatePrefix_ = std::string(base::TrimSpace(prefix));
}

void Server::SetShowWindowHandler(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  onShowWindow_ = std::move(fn);
}

void Server::SetBeforeRestartHandler(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  onBeforeRestart_ = std::move(fn);
}

void writePlainJSON(httpx::ResponseWriter& w, int status, const base::Json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(base::EncodeJson(value) + "\n");
}

void writePlainError(httpx::ResponseWriter& w, int status, const std::string& message) {
  base::Json body = base::Json::object();
  body["error"] = message;
  writePlainJSON(w, status, body);
}

}  // namespace quorvane::server
