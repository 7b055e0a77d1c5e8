#include "server/pairing/pairing.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "discovery/device_lookup.h"
#include "httpx/request.h"
#include "security/auth_manager.h"
#include "security/paired_device.h"
#include "security/rate_limiter.h"
#include "server/gate/client_address.h"
#include "server/gate/device_requests.h"
#include "server/events/hub_events.h"
#include "server/kit/body.h"
#include "server/kit/reply.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

constexpr size_t kPairBodyLimit = 1024 * 1024;

struct PairRequest {
  std::string deviceId;
  std::string deviceName;
  std::string clientPub;
  std::string pairCode;
  std::string proof;
  security::DeviceMeta meta;
};

// Absent and null keys read as empty; other keys are ignored; a key of the wrong type fails.
base::Result<PairRequest> decodePairRequest(std::string_view body) {
  auto json = base::ParseJson(body);
  if (!json) return std::unexpected(json.error());
  PairRequest req;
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

std::pair<std::string, base::TimePoint> Pairing::refreshPairURI(const std::string& mode) {
  Code issued;
  Link link;
  {
    base::MutexLock refresh(refreshMu_);
    link = linkLocked(mode, /*renew=*/true, &issued);
  }
  announce(issued);
  return {link.uri, link.expiry};
}

Pairing::Link Pairing::current() {
  Code issued;
  Link link;
  {
    base::MutexLock refresh(refreshMu_);
    link = linkLocked("", /*renew=*/false, &issued);
  }
  announce(issued);
  return link;
}

Pairing::Link Pairing::linkLocked(const std::string& mode, bool renew, Code* issued) {
  if (!deps_.builder) return {};
  const Settings::Relay relay = deps_.settings.relay();
  std::string stored, uri;
  Code code;
  {
    base::MutexLock lock(mu_);
    stored = mode_;
    code = code_;
    uri = uri_;
  }
  // The code in force is ours while no other code was issued and no pairing or expiry cleared
  // it since; a link of a void code is never given again.
  const bool live = code.gen != 0 && code.gen == deps_.auth->PairCodeGeneration() &&
                    base::Now() < code.expiry;
  if (!renew && live && !uri.empty()) return {uri, code.expiry};

  std::string m = (mode == "lan" || mode == "relay") ? mode : stored;
  if (m.empty()) m = relay.url.empty() ? "lan" : "relay";
  if (m == "relay" && relay.url.empty()) m = "lan";

  if (renew || !live) {
    auto fresh = deps_.auth->IssuePairCode(base::Timing().pairCodeLifetime);
    code = fresh ? Code{fresh->code, fresh->expiry, fresh->generation} : Code{};
    if (!fresh) base::Logf("[pair] no pair code: {}", fresh.error().Message());
    *issued = code;
  }
  uri = code.gen != 0 ? deps_.builder(m, relay.url, relay.nodeID, code.code) : std::string();
  {
    base::MutexLock lock(mu_);
    mode_ = m;
    code_ = code;
    uri_ = uri;
  }
  return {uri, code.expiry};
}

void Pairing::showCodesIn(PairCodeShow show) {
  {
    base::MutexLock lock(showMu_);
    show_ = std::move(show);
    shownGen_ = 0;
  }
  Code inForce, issued;
  {
    base::MutexLock refresh(refreshMu_);
    (void)linkLocked("", /*renew=*/false, &issued);
    base::MutexLock lock(mu_);
    inForce = code_;
  }
  announce(inForce);
}

void Pairing::announce(const Code& code) {
  if (code.gen == 0) return;
  base::MutexLock lock(showMu_);
  // Announced outside the look-up's lock, so two of them may arrive out of order: an older code
  // than the one shown is void already.
  if (!show_ || code.gen <= shownGen_) return;
  shownGen_ = code.gen;
  show_(code.code, code.expiry);
}

void Pairing::resetForRelayChange(const std::string& mode) {
  // Waits for a link being built, so that no link of the old target is cached afterwards.
  base::MutexLock refresh(refreshMu_);
  base::MutexLock lock(mu_);
  mode_ = mode;
  uri_.clear();
}

std::string Pairing::mode() {
  base::MutexLock lock(mu_);
  return mode_;
}

base::TimePoint Pairing::expiry() {
  base::MutexLock lock(mu_);
  return code_.expiry;
}

HandlerResult Pairing::handlePair(httpx::Request& r) {
  const std::string clientAddr = clientIP(r);
  auto body = r.ReadBody(kPairBodyLimit);
  base::Result<PairRequest> req =
      body ? decodePairRequest(*body) : base::Result<PairRequest>(std::unexpected(body.error()));
  if (!req) {
    deps_.limiter.RecordFailure(clientAddr);
    return HttpFail(400, "invalid json");
  }

  auto device = deps_.auth->CompletePairing(req->deviceId, req->deviceName, req->clientPub,
                                            req->pairCode, req->proof);
  if (!device) {
    // A refused request counts towards the lockout; a device that could not be stored is the
    // bridge's failure, not the client's.
    if (device.error().Kind() != base::ErrorKind::kInvalid) return HttpFail(500, device.error());
    deps_.limiter.RecordFailure(clientAddr);
    return HttpFail(401, device.error());
  }

  security::DeviceMeta meta = req->meta;
  meta.LastIP = clientAddr;
  // A reported hardware address is kept; else the ARP table's, which may be empty.
  if (meta.MAC.empty()) meta.MAC = discovery::LookupMACByIP(clientAddr);
  deps_.auth->UpdateDeviceMeta(device->ID, req->deviceName, meta);
  deps_.limiter.Reset(clientAddr);
  base::Logf("[pair] device paired: id={} from {}", device->ID, clientAddr);
  HubEvent paired;
  paired.Type = "device_paired";
  paired.SubjectID = device->ID;
  for (const auto& d : deps_.auth->ListDevices()) {
    if (d.ID == device->ID) paired.Title = d.Name;
  }
  deps_.bus.publish(std::move(paired));

  base::Json reply = base::Json::object();
  reply["paired"] = true;
  reply["deviceId"] = device->ID;
  reply["bridgeName"] = deps_.deviceName;
  reply["version"] = deps_.version;
  return Reply::JSON(std::move(reply));
}

HandlerResult Pairing::handleReportDeviceMeta(httpx::Request& r) {
  const std::string deviceID = requestDeviceID(r);
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  std::string name;
  security::DeviceMeta meta;
  if (!body->is_null()) {
    if (!body->is_object()) return HttpFail(400, "device report is not an object");
    if (auto ok = Fields(*body).Text("name", &name).Check(); !ok)
      return std::unexpected(ok.error());
    if (base::JsonHas(*body, "meta")) {
      auto m = security::DeviceMetaFromJson((*body)["meta"]);
      if (!m) return HttpFail(400, m.error());
      meta = std::move(*m);
    }
  }
  meta.LastIP = clientIP(r);
  // A reported hardware address is kept; else the ARP table's, which may be empty.
  if (meta.MAC.empty()) meta.MAC = discovery::LookupMACByIP(meta.LastIP);
  deps_.auth->UpdateDeviceMeta(deviceID, name, meta);
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  return Reply::JSON(std::move(reply));
}

base::Status Pairing::revokeDevice(const std::string& id, DeviceRequests& open) {
  if (id.empty() || !deps_.auth) return base::Ok();
  auto revoked = deps_.auth->RevokeDevice(id);
  // Its open encrypted requests (streams included) end with it, saved or not.
  if (!revoked || *revoked) open.endAll(id);
  if (!revoked) return base::Fail("could not save the paired devices: " + revoked.error().Message());
  return base::Ok();
}

}  // namespace quorvane::server
