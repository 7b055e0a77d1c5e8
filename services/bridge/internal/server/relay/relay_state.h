#pragma once
// The relay area: the relay target in effect and its changes from the console. The target's
// fields live in Settings (read by pairing, health and the state document); this area makes a
// new target current everywhere at once: the fields, the pairing link, launch.json and the
// tunnel. It owns the tunnel manager and holds the profile store, both given at construction.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace quorvane::relayclient {
class Manager;
}
namespace quorvane::store {
class RelayStore;
}

namespace quorvane::server {

class Pairing;
class Settings;

// A relay URL, secret and node id; an empty URL means none (LAN only).
struct RelayTarget {
  std::string url;
  std::string secret;
  std::string nodeID;
};

class RelayState {
 public:
  struct Deps {
    Settings& settings;
    Pairing& pairing;
    std::shared_ptr<store::RelayStore> profiles;     // null: none (tests of other areas)
    std::shared_ptr<relayclient::Manager> manager;   // null: no tunnel
    // The bridge's own node id (the -node flag, else the derived one): what a target without a
    // node id of its own registers under. Trimmed here.
    std::string ownNodeID;
  };
  explicit RelayState(Deps deps);

  const std::string& ownNodeID() const { return deps_.ownNodeID; }
  // The profile store and the tunnel manager; both fixed at construction.
  const std::shared_ptr<store::RelayStore>& store() const { return deps_.profiles; }
  const std::shared_ptr<relayclient::Manager>& manager() const { return deps_.manager; }

  // Connects the tunnel to the relay target in the settings (nothing without a tunnel or a
  // URL).
  void startTunnel() const;

  // Makes a relay target current: the three values trimmed (the URL without trailing "/"), an
  // empty node id replaced by the bridge's own; the fields set, the cached pairing link dropped
  // and the pairing mode "relay" or "lan"; then relay, secret, allowDir and node merged into
  // launch.json (a failed write is logged, not reported) and the tunnel retargeted (stopped for
  // an empty URL). Whole applies run one at a time.
  void applyRelayTarget(const std::string& url, const std::string& secret,
                        const std::string& nodeID);
  // Runs `change` (a change of the profile store) and then applies the target it gives, if
  // any, in the same turn, so that two console changes never leave the store naming one
  // relay and the tunnel another.
  void changeAndApply(const std::function<std::optional<RelayTarget>()>& change)
      EXCLUDES(applyMu_);

 private:
  Deps deps_;  // fixed at construction
  // Serialises whole applies, so that the fields, launch.json and the tunnel always end up
  // holding the same target. Taken before the settings' and the pairing's locks; the file write
  // and the tunnel switch run under it (and under no other lock). What it orders lies in other
  // areas and files, so no field here carries it.
  base::Mutex applyMu_;
};

}  // namespace quorvane::server
