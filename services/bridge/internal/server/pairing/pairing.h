#pragma once
// Pairing: the pairing link that the console shows (cached while it lasts and its code is the
// newest), the unsigned pairing route, and the device's report about itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/time.h"
#include "server/route_table.h"

namespace quorvane::security {
class AuthManager;
class RateLimiter;
}

namespace quorvane::server {

class EventBus;
class Settings;

// Builds a pairing link for (mode, relay URL, node id): (link, expiry).
using PairURIBuilder =
    std::function<std::pair<std::string, base::TimePoint>(const std::string& mode,
                                                          const std::string& relayURL,
                                                          const std::string& nodeID)>;

class Pairing {
 public:
  struct Deps {
    std::shared_ptr<security::AuthManager> auth;
    security::RateLimiter& limiter;
    const Settings& settings;  // the relay target
    EventBus& bus;
    std::string deviceName;
    std::string version;
    PairURIBuilder builder;  // empty: no link is issued
  };
  explicit Pairing(Deps deps) : deps_(std::move(deps)) {}

  // The link the console shows: cached while it lasts, else fresh.
  std::string currentPairURI();
  // A fresh link for "lan" or "relay" (another mode keeps the last one).
  std::pair<std::string, base::TimePoint> refreshPairURI(const std::string& mode);

  // After a change of the relay target: the cached link is dropped and `mode` ("lan" or
  // "relay") is the mode in force, so that the next link is built afresh in it.
  void resetForRelayChange(const std::string& mode);

  // The pairing mode in force ("lan", "relay", or empty before the first link) and the cached
  // link's expiry.
  std::string mode();
  base::TimePoint expiry();

  // POST /api/v1/pair: completes a pairing; its refusals count towards the lockout.
  HandlerResult handlePair(httpx::Request& r);
  // POST /api/v1/device/meta: the signed device's name and report about itself.
  HandlerResult handleReportDeviceMeta(httpx::Request& r);

 private:
  // refreshPairURI's work; the caller holds refreshMu_.
  std::pair<std::string, base::TimePoint> refreshLocked(const std::string& mode);

  Deps deps_;
  // Serialises refreshPairURI and currentPairURI, so that a code is issued and its link cached
  // one at a time; taken before mu_.
  std::mutex refreshMu_;
  std::mutex mu_;  // guards the four fields below
  std::string mode_;
  std::string uri_;
  base::TimePoint exp_{};
  // The pair-code generation (AuthManager::PairCodeGeneration) of uri_; a newer generation
  // means the cached link's code is void.
  uint64_t gen_ = 0;
};

void AddPairingRoutes(RouteTable& table, Pairing& pairing);

}  // namespace quorvane::server
