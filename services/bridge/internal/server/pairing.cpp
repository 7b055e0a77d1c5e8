// Pairing: the cached pairing link of the console and the unsigned pairing route.

#include "server/pairing.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "httpx/request.h"
#include "security/auth_manager.h"
#include "security/paired_device.h"
#include "security/rate_limiter.h"
#include "server/hub_events.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

constexpr size_t kPairBodyLimit = 1024 * 1024;

struct pairRequest {
  std::string deviceId;
  std::string deviceName;
  std::string clientPub;
  std::string pairCode;
  std::string proof;
  security::DeviceMeta meta;
};

// Absent and null keys read as empty; other keys are ignored; a key of the wrong type fails.
base::Result<pairRequest> decodePairRequest(std::string_view body) {
  auto json = base::ParseJson(body);
  if (!json) return std::unexpected(json.error());
  pairRequest req;
  if (json->is_null()) return req;
  if (!json->is_object()) return base::Fail("pair request is not an object");
  const std::pair<const char*, std::string*> fields[] = {{"deviceId", &req.deviceId},
                                                         {"deviceName", &req.deviceName},
                                                         {"clientPub", &req.clientPub},
                                                         {"pairCode", &req.pairCode},
                                                         {"proof", &req.proof}};
  for (auto [key, field] : fields) {
    auto v = base::JsonString(*json, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  if (base::JsonHas(*json, "meta")) {
    auto meta = security::DeviceMetaFromJson((*json)["meta"]);
    if (!meta) return std::unexpected(meta.error());
    req.meta = std::move(*meta);
  }
  return req;
}

}  // namespace

std::pair<std::string, base::TimePoint> Server::refreshPairURI(const std::string& mode) {
  std::lock_guard refresh(pairRefreshMu_);
  return refreshPairURILocked(mode);
}

std::pair<std::string, base::TimePoint> Server::refreshPairURILocked(const std::string& mode) {
  if (!pairBuilder_) return {"", base::TimePoint{}};
  std::string relay, node, stored;
  {
    std::shared_lock lock(mu_);
    relay = relayURL_;
    node = nodeID_;
    stored = pairMode_;
  }
  std::string m = (mode == "lan" || mode == "relay") ? mode : stored;
  if (m.empty()) m = relay.empty() ? "lan" : "relay";
  if (m == "relay" && relay.empty()) m = "lan";

  const uint64_t before = auth_->PairCodeGeneration();
  auto [link, exp] = pairBuilder_(m, relay, node);
  const uint64_t after = auth_->PairCodeGeneration();
  // Exactly one new code means it is this link's. When another builder (the standard-input
  // refresher) issued one meanwhile, the link may already be void: it is handed out but not
  // kept, so the next look at the cache makes a fresh one.
  const uint64_t gen = (!link.empty() && after == before + 1) ? after : 0;
  {
    std::unique_lock lock(mu_);
    pairMode_ = m;
    pairURI_ = link;
    pairExp_ = exp;
    pairGen_ = gen;
  }
  return {link, exp};
}

std::string Server::currentPairURI() {
  std::lock_guard refresh(pairRefreshMu_);
  std::string uri, mode;
  base::TimePoint exp;
  uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    uri = pairURI_;
    exp = pairExp_;
    mode = pairMode_;
    gen = pairGen_;
  }
  // A link whose code a newer code voided, or that a pairing used up, is never served again.
  if (!uri.empty() && base::Now() < exp && gen != 0 && gen == auth_->PairCodeGeneration()) {
    return uri;
  }
  return refreshPairURILocked(mode).first;
}

void Server::handlePair(httpx::ResponseWriter& w, httpx::Request& r, const std::string& clientAddr) {
  auto body = r.ReadBody(kPairBodyLimit);
  base::Result<pairRequest> req =
      body ? decodePairRequest(*body) : base::Result<pairRequest>(std::unexpected(body.error()));
  if (!req) {
    limiter_->RecordFailure(clientAddr);
    writePlainError(w, 400, "invalid json");
    return;
  }

  auto device = auth_->CompletePairing(req->deviceId, req->deviceName, req->clientPub,
                                       req->pairCode, req->proof);
  if (!device) {
    limiter_->RecordFailure(clientAddr);
    writePlainError(w, 401, device.error().Message());
    return;
  }

  security::DeviceMeta meta = req->meta;
  meta.LastIP = clientAddr;
  // The hardware address from the ARP table joins here once the device look-ups are built; a
  // reported one is kept.
  auth_->UpdateDeviceMeta(device->ID, req->deviceName, meta);
  limiter_->Reset(clientAddr);
  base::Logf("[pair] device paired: id={} from {}", device->ID, clientAddr);
  HubEvent paired;
  paired.Type = "device_paired";
  paired.SessionID = device->ID;
  for (const auto& d : auth_->ListDevices()) {
    if (d.ID == device->ID) paired.Title = d.Name;
  }
  emitHubEvent(std::move(paired));

  base::Json reply = base::Json::object();
  reply["paired"] = true;
  reply["deviceId"] = device->ID;
  reply["bridgeName"] = deviceName_;
  reply["version"] = version_;
  writePlainJSON(w, 200, reply);
}

}  // namespace quorvane::server
