#include "server/update_routes.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "discovery/device_lookup.h"
#include "httpx/client.h"
#include "server/kit/body.h"
#include "server/kit/reply.h"
#include "server/relay_state.h"
#include "server/settings.h"
#include "store/relay_store.h"
#include "updater/release_check.h"
#include "updater/self_update.h"

namespace quorvane::server {
namespace {

constexpr const char* kBusy = "已有更新正在进行";
constexpr const char* kNoRelay = "未指定可用的云端 Relay";
constexpr const char* kRelayFailed = "中继更新失败，请确认服务器已升级至 Quorvane Relay v0.6.0+";
constexpr size_t kRelayReplyLimit = 1 << 20;

std::mutex hooksMu;  // guards `hooks`
UpdateHooks hooks;

UpdateHooks currentHooks() {
  std::lock_guard lock(hooksMu);
  UpdateHooks h = hooks;
  if (!h.selfUpdate) h.selfUpdate = updater::SelfUpdate;
  if (!h.restart) {
    h.restart = [] {
      auto st = updater::SpawnReplacement();
      base::Logf("[update] restart failed: {}", st ? std::string("exec returned") : st.error().Message());
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    };
  }
  return h;
}

// One bridge update at a time: the next one would write the same "E.new".
std::atomic<bool> bridgeUpdateRunning{false};

Route exact(std::string method, std::string path, RouteHandler handler) {
  return {std::move(method), std::move(path), Access::kConsole, std::move(handler)};
}

std::string bodyText(const base::Result<base::Json>& body, std::string_view key) {
  std::string out;
  if (!body || !Fields(*body).Object().Text(key, &out).ok()) out.clear();
  return out;
}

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

HandlerResult handleLocalUpdateCheck(const UpdateDeps& d, httpx::Request& r) {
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

// After the reply: the host's before-restart steps, then the re-exec in place.
void startRestartTask(Settings& settings) {
  std::thread([&settings] {
    std::this_thread::sleep_for(base::Timing().restartDelay);
    settings.runBeforeRestart();
    // The new image would not know the adb server as its own.
    discovery::EndOwnADBServer();
    currentHooks().restart();
    bridgeUpdateRunning = false;  // only a restart that returned (tests) gets here
  }).detach();
}

HandlerResult handleLocalUpdateBridge(const UpdateDeps& d, httpx::ResponseWriter& w,
                                      httpx::Request& r) {
  auto body = readConsoleJSON(r);
  const std::string ghProxy = bodyText(body, "ghProxy");
  bool expected = false;
  if (!bridgeUpdateRunning.compare_exchange_strong(expected, true)) return HttpFail(409, kBusy);
  std::string component = d.settings.updatePrefix();
  if (component.empty()) component = "quorvane-bridge";
  auto installed = currentHooks().selfUpdate(r.ctx, component, d.version, ghProxy);
  if (!installed) {
    bridgeUpdateRunning = false;
    return HttpFail(502, installed.error());
  }
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["version"] = *installed;
  out["message"] = "Bridge 已强制覆盖更新至 " + *installed + "，正在自动重启...";
  writePlainJSON(w, 200, out);
  (void)w.Flush();
  // The flag stays set until the restart: this process is about to be replaced.
  startRestartTask(d.settings);
  return Reply::Written();
}

HandlerResult handleLocalUpdateRelay(const UpdateDeps& d, httpx::Request& r) {
  auto body = readConsoleJSON(r);
  const std::string id = bodyText(body, "id");
  const std::string ghProxy = bodyText(body, "ghProxy");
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
  if (!res) return HttpFail(502, "连接中继失败: " + res.error().Message());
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

void setUpdateHooksForTest(UpdateHooks h) {
  std::lock_guard lock(hooksMu);
  hooks = std::move(h);
}

std::vector<Route> updateRoutes(const UpdateDeps& d) {
  // The caller's deps are gone once the table is built: each row keeps a copy.
  return {
      exact("GET", "/local/update/check",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleLocalUpdateCheck(d, r); }),
      exact("POST", "/local/update/bridge",
            [d](httpx::ResponseWriter& w, httpx::Request& r) {
              return handleLocalUpdateBridge(d, w, r);
            }),
      exact("POST", "/local/update/relay",
            [d](httpx::ResponseWriter&, httpx::Request& r) { return handleLocalUpdateRelay(d, r); }),
  };
}

}  // namespace quorvane::server
