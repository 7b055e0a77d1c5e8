#include "server/relay/relay_state.h"

#include "base/strings.h"
#include "relayclient/manager.h"
#include "server/pairing/pairing.h"
#include "server/settings/settings.h"

namespace quorvane::server {

void RelayState::setOwnNodeID(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  ownNodeID_ = std::string(base::TrimSpace(nodeID));
}

void RelayState::setWiredNodeID(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  wiredNodeID_ = std::string(base::TrimSpace(nodeID));
}

std::string RelayState::ownNodeID() const {
  std::lock_guard lock(mu_);
  return ownNodeID_.empty() ? wiredNodeID_ : ownNodeID_;
}

std::shared_ptr<store::RelayStore> RelayState::store() const {
  return deps_.settings.relay().profiles;
}

std::shared_ptr<relayclient::Manager> RelayState::manager() const {
  return deps_.settings.relay().manager;
}

void RelayState::applyRelayTarget(const std::string& url, const std::string& secret,
                                  const std::string& nodeID) {
  changeAndApply([&] { return std::optional<RelayTarget>(RelayTarget{url, secret, nodeID}); });
}

void RelayState::changeAndApply(const std::function<std::optional<RelayTarget>()>& change) {
  std::lock_guard apply(applyMu_);
  const std::optional<RelayTarget> target = change();
  if (!target) return;
  const std::string u(base::TrimTrailingSlashes(base::TrimSpace(target->url)));
  const std::string s(base::TrimSpace(target->secret));
  std::string n(base::TrimSpace(target->nodeID));
  if (n.empty()) n = ownNodeID();

  deps_.settings.setRelayTarget(u, s, n);
  deps_.pairing.resetForRelayChange(u.empty() ? "lan" : "relay");
  // Writes the fields just set (and the allowed folders as they stand now).
  deps_.settings.persistLaunchConfig();
  if (auto m = manager()) m->Apply(u, s, n);
}

}  // namespace quorvane::server
