#pragma once
// Pairing: the one pair code in force and the links that show it (the console's, cached while the
// code lasts, and the terminal's), the unsigned pairing route, and the device's report about
// itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "server/pairing/pair_uri.h"
#include "server/routing/route_table.h"

namespace quorvane::security {
class AuthManager;
class RateLimiter;
}

namespace quorvane::server {

class DeviceRequests;
class EventBus;
class Settings;

// Shows a pair code on a surface of its own (the terminal): the code and its expiry.
using PairCodeShow = std::function<void(const std::string& code, base::TimePoint expiry)>;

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

  // The console's link of the code in force; a new code when none is (never issued, run out,
  // used by a pairing, or voided by a code issued elsewhere).
  struct Link {
    std::string uri;  // empty: no link (no builder, or no code could be made)
    base::TimePoint expiry{};
  };
  Link current();
  std::string currentPairURI() { return current().uri; }
  // A new code, with its link for "lan" or "relay" (another mode keeps the last one).
  std::pair<std::string, base::TimePoint> refreshPairURI(const std::string& mode);

  // From now on every new code is also given to `show`, newest last, starting with the code in
  // force (issued now when there is none). One surface at a time: a later call replaces it.
  void showCodesIn(PairCodeShow show);

  // After a change of the relay target: the cached link is dropped and `mode` ("lan" or
  // "relay") is the mode in force, so that the next link is built afresh in it. The code in
  // force stays: a link the terminal printed keeps its word.
  void resetForRelayChange(const std::string& mode);

  // The pairing mode in force ("lan", "relay", or empty before the first link) and the code's
  // expiry.
  std::string mode();
  base::TimePoint expiry();

  // Whether devices can pair at all (there is an authority).
  bool acceptsPairing() const { return deps_.auth != nullptr; }
  // Revokes the paired device `id` and ends its open requests in `open`, even when the list of
  // paired devices could not be saved (reported then). An empty id, or no authority: nothing.
  base::Status revokeDevice(const std::string& id, DeviceRequests& open);

  // POST /api/v1/pair: completes a pairing; its refusals count towards the lockout.
  HandlerResult handlePair(httpx::Request& r);
  // POST /api/v1/device/meta: the signed device's name and report about itself.
  HandlerResult handleReportDeviceMeta(httpx::Request& r);

 private:
  struct Code {
    std::string code;
    base::TimePoint expiry{};
    uint64_t gen = 0;  // 0: no code
  };
  // The work of current() and refreshPairURI() (a new code when `renew`, else the one in force
  // if it lives). `issued` is set to a code issued here.
  Link linkLocked(const std::string& mode, bool renew, Code* issued) REQUIRES(refreshMu_);
  // Gives `code` to the surface of showCodesIn unless it has had it or a newer one.
  void announce(const Code& code);

  Deps deps_;
  // Serialises the look-ups and refreshes, so that a code is issued and its link cached one at
  // a time; taken before mu_.
  base::Mutex refreshMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  std::string mode_ GUARDED_BY(mu_);
  // The code in force as this object issued it. Its generation (AuthManager::
  // PairCodeGeneration) tells whether it still is: any newer one means the code is void.
  Code code_ GUARDED_BY(mu_);
  // the console's link of code_ in mode_; empty: built at the next look-up
  std::string uri_ GUARDED_BY(mu_);
  // Taken alone, never with the two above: a surface that takes its time to show a code holds
  // no look-up up.
  base::Mutex showMu_;
  PairCodeShow show_ GUARDED_BY(showMu_);
  uint64_t shownGen_ GUARDED_BY(showMu_) = 0;  // the newest code given to show_
};

// The pairing and device rows: the unsigned pairing route and the device's report about itself
// (only when devices can pair), and the console's link as a QR image, its renewal and the
// revoking of a paired device.
void AddPairingRoutes(RouteTable& table, Pairing& pairing, DeviceRequests& openRequests);

}  // namespace quorvane::server
