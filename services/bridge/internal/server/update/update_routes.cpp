#include "server/update/update_routes.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/timing.h"
#include "discovery/device_lookup.h"
#include "httpx/client.h"
#include "server/routing/console_rows.h"
#include "server/kit/body.h"
#include "server/kit/reply.h"
#include "server/relay/relay_state.h"
#include "server/settings/settings.h"
#include "server/update/update_state.h"
#include "store/relay_store.h"
#include "updater/release_check.h"
#include "updater/self_update.h"
#include "updater/texts.h"

namespace quorvane::server {
namespace {

constexpr const base::TextDef& kBusy = updater::texts::kUpdateBusy;
constexpr const base::TextDef& kNoRelay = updater::texts::kNoRelay;
constexpr const base::TextDef& kRelayFailed = updater::texts::kRelayUpdateFailed;
constexpr size_t kRelayReplyLimit = 1 << 20;

// The host's update hooks, the real self-update and re-exec where none is set.
UpdateHooks withDefaults(UpdateHooks h) {
  if (!h.selfUpdate) h.selfUpdate = updater::SelfUpdate;
  if (!h.restart) {
    h.restart = [] {
      auto st = updater::SpawnReplacement();
      base::Logf("[update] restart failed: {}; the update takes effect at the next start",
                 st ? std::string("exec returned") : st.error().Message());
    };
  }
  return h;
}

// What the rows read: the update deps and the area's own state.
struct UpdateRows {
  std::string version;
  const Settings& settings;
  RelayState& relays;
  base::TaskGroup& tasks;
  base::ClockPtr clock;
  std::string component;
  std::function<void()> beforeRestart;
  UpdateHooks hooks;
  std::shared_ptr<UpdateState> state;
};

// The relay's version and remote-update switch from its health endpoint; a failure leaves an
// empty version and true.
void relayHealth(const base::ContextPtr& ctx, const std::string& url, base::Json& out) {
  out["relayVersion"] = "";
  out["relayRemoteUpdateEnabled"] = true;
  httpx::ClientRequest req;
  req.url = url + "/_relay/health";
  req.timeout = base::Timing().relayHealthTimeout;
  auto res = httpx::Fetch(ctx, req, kRelayReplyLimit);
  if (!res) return;
  auto parsed = base::ParseJson(res->body);
  if (!parsed || !parsed->is_object()) return;
  if (auto v = parsed->find("version"); v != parsed->end() && v->is_string()) {
    out["relayVersion"] = v->get<std::string>();
  }
  if (auto v = parsed->find("remoteUpdateEnabled"); v != parsed->end() && v->is_boolean()) {
    out["relayRemoteUpdateEnabled"] = v->get<bool>();
  }
}

HandlerResult handleLocalUpdateCheck(const UpdateRows& d, httpx::Request& r) {
  const std::string prefix(base::TrimSpace(r.QueryValue("ghProxy")));
  auto info = updater::CheckLatest(r.ctx, d.version, prefix);
  if (!info) return HttpFail(502, info.error());
  const std::string relayURL = d.settings.relay().url;
  base::Json out = base::Json::object();
  out["current"] = d.version;
  out["latest"] = info->latest;
  out["bridgeLatest"] = info->bridgeLatest;
  out["relayLatest"] = info->relayLatest;
  out["mobileLatest"] = info->mobileLatest;
  out["hasUpdate"] = info->hasUpdate;
  out["notes"] = info->notes;
  out["relayEnabled"] = !relayURL.empty();
  if (!relayURL.empty()) {
    relayHealth(r.ctx, relayURL, out);
  } else {
    out["relayVersion"] = "";
    out["relayRemoteUpdateEnabled"] = true;
  }
  return Reply::JSON(std::move(out));
}

// After the reply, on the server's task group: a pause on the server's clock, the host's
// before-restart steps, then the re-exec in place. A shutdown during the pause, or one that
// began while the steps ran, ends the task without the exec: the owner is stopping, and the
// installed update takes effect at the next start. A successful exec ends this process image
// with the task in it, so a shutdown that began meanwhile waits at most for the steps.
void startRestartTask(const UpdateRows& d) {
  auto task = [beforeRestart = d.beforeRestart, restart = d.hooks.restart, clock = d.clock,
               state = d.state](const base::ContextPtr& ctx) {
    if (clock->Sleep(base::Timing().restartDelay, ctx)) {
      if (beforeRestart) beforeRestart();
      // The new image would not know the adb server as its own.
      discovery::EndOwnADBServer();
      if (!ctx->Done()) restart();
    }
    state->end();  // only a restart that returned (tests) or none gets here
  };
  if (!d.tasks.Go(std::move(task))) d.state->end();
}

HandlerResult handleLocalUpdateBridge(const UpdateRows& d, httpx::ResponseWriter& w,
                                      httpx::Request& r) {
  auto body = readConsoleJSON(r);
  const std::string ghProxy = bodyTextOrEmpty(body, "ghProxy");
  if (!d.state->tryBegin()) return HttpFail(409, kBusy);
  // The install runs to its end once asked for, whether or not the page that asked still waits
  // (a reload or a closed tab ends the request): it ends early only when the server stops.
  auto installed = d.hooks.selfUpdate(d.tasks.Ctx(), d.component, d.version, ghProxy);
  if (!installed) {
    d.state->end();
    return HttpFail(502, installed.error());
  }
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["version"] = *installed;
  out["message"] = base::Say(updater::texts::kUpdatedRestarting, *installed).message;
  writePlainJSON(w, 200, out);
  (void)w.Flush();
  // The flag stays set until the restart: this process is about to be replaced.
  startRestartTask(d);
  return Reply::Written();
}

HandlerResult handleLocalUpdateRelay(const UpdateRows& d, httpx::Request& r) {
  auto body = readConsoleJSON(r);
  const std::string id = bodyTextOrEmpty(body, "id");
  const std::string ghProxy = bodyTextOrEmpty(body, "ghProxy");
  Settings::Relay target = d.settings.relay();
  std::string url = target.url;
  std::string secret = target.secret;
  if (auto store = d.relays.store(); store && !base::TrimSpace(id).empty()) {
    if (auto p = store->Get(id)) {
      url = p->URL;
      secret = p->Secret;
    }
  }
  if (url.empty()) return HttpFail(400, kNoRelay);

  httpx::ClientRequest req;
  req.method = "POST";
  req.url = url + "/_relay/update";
  base::Json payload = base::Json::object();
  payload["ghProxy"] = ghProxy;
  req.body = base::EncodeJson(payload);
  req.headers = {{"Content-Type", "application/json"}, {"X-Relay-Secret", secret}};
  req.timeout = base::Timing().relayUpdateTimeout;
  req.followRedirects = false;  // the secret goes to the relay and nowhere else
  auto res = httpx::Fetch(r.ctx, req, kRelayReplyLimit);
  if (!res) return HttpFail(502, base::Say(updater::texts::kRelayConnectFailed, res.error()));
  auto parsed = base::ParseJson(res->body);
  base::Json reply = parsed && parsed->is_object() ? *parsed : base::Json(nullptr);
  if (res->status == 200) return Reply::JSON(std::move(reply));
  if (reply.is_object()) {
    if (auto e = reply.find("error"); e != reply.end() && e->is_string() &&
                                      !e->get<std::string>().empty()) {
      return HttpFail(502, e->get<std::string>());
    }
  }
  return HttpFail(502, kRelayFailed);
}

}  // namespace

void AddUpdateRoutes(RouteTable& table, const UpdateDeps& deps) {
  // The caller's deps are gone once the table is built: the rows keep what they read.
  const std::string component(base::TrimSpace(deps.component));
  const UpdateRows d{deps.version,
                     deps.settings,
                     deps.relays,
                     deps.tasks,
                     deps.clock ? deps.clock : base::RealClock(),
                     component.empty() ? std::string("quorvane-bridge") : component,
                     deps.beforeRestart,
                     withDefaults(deps.hooks),
                     std::make_shared<UpdateState>()};
  // A refused row is kept in the table's status, which the server checks once built.
  (void)table.Add({
      consoleExact("GET", "/local/update/check",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleLocalUpdateCheck(d, r); }),
      consoleExact("POST", "/local/update/bridge",
            [d](httpx::ResponseWriter& w, httpx::Request& r) {
              return handleLocalUpdateBridge(d, w, r);
            }),
      consoleExact("POST", "/local/update/relay",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleLocalUpdateRelay(d, r); }),
  });
}

}  // namespace quorvane::server
