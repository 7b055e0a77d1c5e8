#pragma once
// The relay area: the relay target in effect and its changes from the console. The target's
// fields live in Settings (read by pairing, health and the state document); this area makes a
// new target current everywhere at once: the fields, the pairing link, launch.json and the
// tunnel. The tunnel manager and the profile store arrive late (Server::SetRelayManager, after
// the route table is built), so routes reach them through this object.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  };
  explicit RelayState(Deps deps) : deps_(deps) {}

  // The bridge's own node id (the -node flag, else the derived one): what a target without a
  // node id of its own registers under. Until it is set, the node id that SetRelayManager
  // gave serves.
  void setOwnNodeID(const std::string& nodeID);
  void setWiredNodeID(const std::string& nodeID);
  std::string ownNodeID() const;

  // The profile store and the tunnel manager; null until start-up has wired them (and in
  // tests of other areas).
  std::shared_ptr<store::RelayStore> store() const;
  std::shared_ptr<relayclient::Manager> manager() const;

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
  void changeAndApply(const std::function<std::optional<RelayTarget>()>& change);

 private:
  Deps deps_;
  // Serialises whole applies, so that the fields, launch.json and the tunnel always end up
  // holding the same target. Taken before the settings' and the pairing's locks; the file write
  // and the tunnel switch run under it (and under no other lock).
  std::mutex applyMu_;
  mutable std::mutex mu_;  // guards the two node ids below
  std::string ownNodeID_;
  std::string wiredNodeID_;
};

}  // namespace quorvane::server
