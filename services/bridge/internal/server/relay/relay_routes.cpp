#include "server/relay/relay_routes.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "relayclient/handshake.h"
#include "relayclient/manager.h"
#include "server/routing/console_rows.h"
#include "server/kit/body.h"
#include "server/relay/relay_probe.h"
#include "server/relay/relay_ssh_routes.h"
#include "server/relay/relay_state.h"
#include "server/relay/texts.h"
#include "store/relay_store.h"

namespace quorvane::server {
namespace {

constexpr const char* kNoStore = "relay store unavailable";
constexpr const base::TextDef& kEmptyURL = texts::kRelayURLRequired;
constexpr const char* kUnknownProfile = texts::kRelayUnknownProfile;
constexpr const char* kBadSecret = texts::kRelaySecretControlChars;

base::Json okReply() {
  base::Json out = base::Json::object();
  out["ok"] = true;
  return out;
}

// One profile as the console lists it: always the same ten keys, never the secret.
base::Json consoleItem(const store::RelayProfile& p) {
  base::Json out = base::Json::object();
  out["id"] = p.ID;
  out["name"] = p.Name;
  out["url"] = p.URL;
  out["nodeId"] = p.NodeID;
  out["hasSecret"] = !p.Secret.empty();
  out["ghProxy"] = p.GhProxy;
  out["sshHost"] = p.SSHHost;
  out["sshPort"] = p.SSHPort;
  out["sshUser"] = p.SSHUser;
  out["sshKeyPath"] = p.SSHKeyPath;
  return out;
}

// A text key of a console body, trimmed; empty when the body or the key does not decode.
std::string bodyKey(const base::Result<base::Json>& body, std::string_view key) {
  std::string out;
  if (body && !Fields(*body).Object().Text(key, &out).ok()) out.clear();
  return std::string(base::TrimSpace(out));
}

HandlerResult listProfiles(RelayState& relays) {
  base::Json out = base::Json::object();
  std::string active;
  std::vector<store::RelayProfile> items;
  if (auto store = relays.store()) std::tie(active, items) = store->List();
  out["activeId"] = active;
  auto mgr = relays.manager();
  out["tunnel"] = (mgr ? mgr->Status() : relayclient::Status{}).ToJson();
  base::Json list = base::Json::array();
  for (const auto& p : items) list.push_back(consoleItem(p));
  out["items"] = std::move(list);
  return Reply::JSON(std::move(out));
}

HandlerResult saveProfile(RelayState& relays, httpx::Request& r) {
  auto store = relays.store();
  if (!store) return HttpFail(500, kNoStore);
  auto body = readConsoleJSON(r);
  if (!body) return HttpFail(400, "invalid json");
  auto profile = store::RelayProfile::FromJson(*body);
  if (!profile) return HttpFail(400, "invalid json");
  // "/" alone is no address either: the store would keep it as an empty one.
  if (base::TrimTrailingSlashes(base::TrimSpace(profile->URL)).empty()) {
    return HttpFail(400, kEmptyURL);
  }
  // The secret becomes a header line of the tunnel's upgrade request.
  if (!relayclient::CheckSecret(base::TrimSpace(profile->Secret))) return HttpFail(400, kBadSecret);
  HandlerResult out = HttpFail(500, kNoStore);
  relays.changeAndApply([&]() -> std::optional<RelayTarget> {
    auto saved = store->Upsert(std::move(*profile));
    if (!saved.written) {
      out = HttpFail(500, saved.written.error());
      return std::nullopt;
    }
    base::Json reply = okReply();
    reply["id"] = saved.profile.ID;
    out = Reply::JSON(std::move(reply));
    // An edit of the active relay takes effect at once, with the kept secret when the request
    // left it blank. Saving never makes a profile active.
    auto active = store->Active();
    if (!active || active->ID != saved.profile.ID) return std::nullopt;
    return RelayTarget{saved.profile.URL, saved.profile.Secret, saved.profile.NodeID};
  });
  return out;
}

HandlerResult deleteProfile(RelayState& relays, httpx::Request& r) {
  auto store = relays.store();
  if (!store) return HttpFail(500, kNoStore);
  const std::string id = bodyKey(readConsoleJSON(r), "id");
  HandlerResult out = Reply::JSON(okReply());
  relays.changeAndApply([&]() -> std::optional<RelayTarget> {
    auto deleted = store->Delete(id);
    if (!deleted.written) {
      out = HttpFail(500, deleted.written.error());
      return std::nullopt;
    }
    // The active one is gone: the tunnel stops and the bridge is back in LAN mode.
    if (deleted.wasActive) return RelayTarget{};
    return std::nullopt;
  });
  return out;
}

HandlerResult activateProfile(RelayState& relays, httpx::Request& r) {
  auto store = relays.store();
  if (!store) return HttpFail(500, kNoStore);
  const std::string id = bodyKey(readConsoleJSON(r), "id");
  base::Json reply = okReply();
  reply["activeId"] = id;
  HandlerResult out = Reply::JSON(std::move(reply));
  relays.changeAndApply([&]() -> std::optional<RelayTarget> {
    auto set = store->SetActive(id);
    if (!id.empty() && !set.profile) {
      out = HttpFail(404, kUnknownProfile);
      return std::nullopt;
    }
    if (!set.status) {
      out = HttpFail(500, set.status.error());
      return std::nullopt;
    }
    if (!set.profile) return RelayTarget{};  // none: LAN only
    return RelayTarget{set.profile->URL, set.profile->Secret, set.profile->NodeID};
  });
  return out;
}

HandlerResult probeProfile(RelayState& relays, httpx::Request& r) {
  auto body = readConsoleJSON(r);
  std::string id, url, secret;
  if (!body || !Fields(*body).Object().Texts({{"id", &id}, {"url", &url}, {"secret", &secret}}).ok()) {
    id.clear();
    url.clear();
    secret.clear();
  }
  url = std::string(base::TrimSpace(url));
  secret = std::string(base::TrimSpace(secret));
  if (!id.empty()) {
    if (auto store = relays.store()) {
      if (auto p = store->Get(id)) {
        if (url.empty()) url = p->URL;
        if (secret.empty()) secret = p->Secret;
      }
    }
  }
  return Reply::JSON(probeRelayEndpoint(r.ctx, url, secret));
}

// The console's profile rows.
std::vector<Route> profileRoutes(RelayState& relays) {
  auto bind = [&relays](HandlerResult (*fn)(RelayState&, httpx::Request&)) {
    return [&relays, fn](httpx::ResponseWriter&, httpx::Request& r) { return fn(relays, r); };
  };
  return {
      consoleExact("GET", "/local/relays",
            [&relays](httpx::ResponseWriter&, httpx::Request&) { return listProfiles(relays); }),
      consoleExact("POST", "/local/relays", bind(saveProfile)),
      consoleExact("DELETE", "/local/relays", bind(deleteProfile)),
      consoleExact("POST", "/local/relays/activate", bind(activateProfile)),
      consoleExact("POST", "/local/relays/probe", bind(probeProfile)),
  };
}

// GET /api/v1/relays: the stored profiles, secrets included, sealed for the signed device.
Route deviceListRoute(RelayState& relays) {
  return {"GET", "/api/v1/relays", Access::kSignedPlainErrors,
              [&relays](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
                std::string active;
                std::vector<store::RelayProfile> items;
                if (auto store = relays.store()) std::tie(active, items) = store->List();
                base::Json out = base::Json::object();
                out["activeId"] = active;
                base::Json list = base::Json::array();
                for (const auto& p : items) list.push_back(p.ToJson());
                out["items"] = std::move(list);
                return Reply::JSON(std::move(out));
              }};
}

}  // namespace

void AddRelayRoutes(RouteTable& table, const RelayDeps& deps) {
  std::vector<Route> rows = profileRoutes(deps.relays);
  rows.push_back(deviceListRoute(deps.relays));
  for (Route& r : relaySSHRoutes({deps.relays, deps.version})) rows.push_back(std::move(r));
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add(std::move(rows));
}

}  // namespace quorvane::server
