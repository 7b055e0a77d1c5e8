#include "server/relay/relay_state.h"

#include "base/strings.h"
#include "relayclient/manager.h"
#include "server/pairing/pairing.h"
#include "server/settings/settings.h"

namespace quorvane::server {

RelayState::RelayState(Deps deps) : deps_(std::move(deps)) {
  deps_.ownNodeID = std::string(base::TrimSpace(deps_.ownNodeID));
}

void RelayState::startTunnel() const {
  const Settings::Relay r = deps_.settings.relay();
  if (!deps_.manager || r.url.empty()) return;
  deps_.manager->Apply(r.url, r.secret, r.nodeID);
}

void RelayState::applyRelayTarget(const std::string& url, const std::string& secret,
                                  const std::string& nodeID) {
  changeAndApply([&] { return std::optional<RelayTarget>(RelayTarget{url, secret, nodeID}); });
}

void RelayState::changeAndApply(const std::function<std::optional<RelayTarget>()>& change) {
  base::MutexLock apply(applyMu_);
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
  if (deps_.manager) deps_.manager->Apply(u, s, n);
}

}  // namespace quorvane::server
