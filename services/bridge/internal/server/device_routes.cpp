// Device routes of the pairing area: health with the reachability lists, the provider list and
// the device's report about itself.

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpx/request.h"
#include "platform/netif.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "security/paired_device.h"
#include "server/lan.h"
#include "server/pairing.h"
#include "server/server.h"
#include "store/relay_store.h"

namespace quorvane::server {
namespace {

constexpr int kDefaultPort = 7890;
constexpr size_t kMaxLanEndpoints = 3;
constexpr size_t kMaxRelayEndpoints = 4;

std::optional<std::array<uint8_t, 4>> usableV4(const platform::IPAddr& ip) {
  if (ip.IsLoopback() || !ip.IsV4()) return std::nullopt;
  auto b = ip.V4Bytes();
  if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return std::nullopt;
  if (b[0] == 169 && b[1] == 254) return std::nullopt;
  return b;
}

std::string trimURL(std::string_view url) {
  std::string u(base::TrimSpace(url));
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

base::Json providersJson(const provider::Registry* registry) {
  base::Json list = base::Json::array();
  if (registry != nullptr) {
    for (const auto& info : registry->ListInfo()) list.push_back(info.ToJson());
  }
  return list;
}

}  // namespace

std::vector<std::string> lanEndpointsFrom(const std::vector<platform::NetInterface>& interfaces,
                                          int port) {
  std::vector<std::string> home, other, seen;
  for (const auto& nif : interfaces) {
    if (!isLanInterface(nif)) continue;
    for (const auto& ip : nif.addrs) {
      auto b = usableV4(ip);
      if (!b) continue;
      std::string url = fmt::format("http://{}:{}", platform::CanonicalIP(ip), port);
      if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
      seen.push_back(url);
      if ((*b)[0] == 192 && (*b)[1] == 168) {
        home.push_back(std::move(url));
      } else if ((*b)[0] == 10 || ((*b)[0] == 172 && (*b)[1] >= 16 && (*b)[1] <= 31)) {
        other.push_back(std::move(url));
      }
    }
  }
  home.insert(home.end(), other.begin(), other.end());
  if (home.size() > kMaxLanEndpoints) home.resize(kMaxLanEndpoints);
  return home;
}

std::vector<std::string> relayEndpointsFrom(const std::string& url, const std::string& node,
                                            const std::vector<relayProfileRef>& profiles) {
  std::vector<std::string> out;
  auto offer = [&](std::string_view u, std::string_view n) {
    std::string base = trimURL(u);
    std::string id(base::TrimSpace(n));
    if (base.empty() || id.empty()) return;
    std::string endpoint = base + "/r/" + id;
    if (std::find(out.begin(), out.end(), endpoint) != out.end()) return;
    out.push_back(std::move(endpoint));
  };
  offer(url, node);
  for (const auto& p : profiles) {
    std::string_view n = base::TrimSpace(p.node);
    offer(p.url, n.empty() ? std::string_view(node) : n);
  }
  if (out.size() > kMaxRelayEndpoints) out.resize(kMaxRelayEndpoints);
  return out;
}

std::vector<std::string> Server::detectLANEndpoints() const {
  int port = ListenPort();
  if (port <= 0) port = kDefaultPort;
  auto interfaces = platform::ListInterfaces();
  if (!interfaces) return {};
  return lanEndpointsFrom(*interfaces, port);
}

std::string Server::currentRelayEndpoint() const {
  std::string url, node;
  {
    std::shared_lock lock(mu_);
    url = trimURL(relayURL_);
    node = std::string(base::TrimSpace(nodeID_));
  }
  if (url.empty() || node.empty()) return "";
  return url + "/r/" + node;
}

std::vector<std::string> Server::allRelayEndpoints() const {
  std::string url, node;
  std::shared_ptr<store::RelayStore> relays;
  {
    std::shared_lock lock(mu_);
    url = relayURL_;
    node = nodeID_;
    relays = relayStore_;
  }
  // The store has a lock of its own: it is read after the server lock is released.
  std::vector<relayProfileRef> profiles;
  if (relays) {
    for (const auto& p : relays->List().second) profiles.push_back({p.URL, p.NodeID});
  }
  return relayEndpointsFrom(url, node, profiles);
}

void Server::handleHealth(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::vector<std::string> dirs = getAllowedDirs();
  base::Json reply = base::Json::object();
  reply["status"] = "ok";
  reply["e2ee"] = true;
  reply["deviceName"] = deviceName_;
  reply["defaultWorkdir"] = dirs.empty() ? std::string() : dirs.front();
  reply["allowedDirs"] = dirs;
  reply["version"] = version_;
  reply["providers"] = providersJson(registry_.get());
  if (auto lan = detectLANEndpoints(); !lan.empty()) reply["lanEndpoints"] = lan;
  if (auto relay = currentRelayEndpoint(); !relay.empty()) reply["relayEndpoint"] = relay;
  if (auto relays = allRelayEndpoints(); !relays.empty()) reply["relayEndpoints"] = relays;
  writeEncryptedJSON(w, r, 200, reply);
}

void Server::handleProviders(httpx::ResponseWriter& w, httpx::Request& r) {
  base::Json reply = base::Json::object();
  reply["providers"] = providersJson(registry_.get());
  writeEncryptedJSON(w, r, 200, reply);
}

void Server::handleReportDeviceMeta(httpx::ResponseWriter& w, httpx::Request& r) {
  const auto* idValue = r.Value<std::string>(static_cast<int>(ctxKey::kDeviceID));
  const std::string deviceID = idValue ? *idValue : std::string();

  auto body = readEncryptedJSON(r);
  if (!body) {
    writePlainError(w, 400, body.error().Message());
    return;
  }
  std::string name;
  security::DeviceMeta meta;
  if (!body->is_null()) {
    if (!body->is_object()) {
      writePlainError(w, 400, "device report is not an object");
      return;
    }
    auto n = base::JsonString(*body, "name");
    if (!n) {
      writePlainError(w, 400, n.error().Message());
      return;
    }
    name = std::move(*n);
    if (base::JsonHas(*body, "meta")) {
      auto m = security::DeviceMetaFromJson((*body)["meta"]);
      if (!m) {
        writePlainError(w, 400, m.error().Message());
        return;
      }
      meta = std::move(*m);
    }
  }
  meta.LastIP = clientIP(r);
  // The hardware address from the ARP table joins here once the device look-ups are built; a
  // reported one is kept.
  auth_->UpdateDeviceMeta(deviceID, name, meta);
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  writeEncryptedJSON(w, r, 200, reply);
}

void Server::routesDevice() {
  auto self = this;  // the Server outlives its router
  mux_.Handle("GET /health", [self](httpx::ResponseWriter& w, httpx::Request& r) {
    self->handleHealth(w, r);
  });
  mux_.Handle("GET /api/v1/providers", [self](httpx::ResponseWriter& w, httpx::Request& r) {
    self->handleProviders(w, r);
  });
  mux_.Handle("POST /api/v1/device/meta", [self](httpx::ResponseWriter& w, httpx::Request& r) {
    self->handleReportDeviceMeta(w, r);
  });
}

}  // namespace quorvane::server
