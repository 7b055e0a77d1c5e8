#include "server/console_state.h"

#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "security/paired_device.h"
#include "server/console_gate.h"
#include "server/device_requests.h"
#include "server/kit/body.h"
#include "server/pairing.h"
#include "server/qr_png.h"
#include "server/sessions_index.h"
#include "server/settings.h"

namespace quorvane::server {
namespace {

constexpr int kDefaultPort = 7890;
constexpr const char* kPortRange = "端口必须在 1024-65535 之间";
constexpr const char* kKeepOneDir = "至少需保留一个允许目录";

// The agents whose session counts the state always names.
constexpr const char* kCountedAgents[] = {"antigravity", "codex", "dsh", "workbuddy", "claude"};

bool sameFold(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && base::EqualFoldASCII(a, b);
}

// The copies of the paired devices, each without a serial of its own given the serial of the
// first ADB device whose model or device name matches.
std::vector<security::PairedDevice> devicesWithSerials(std::vector<security::PairedDevice> devices,
                                                       const std::vector<ADBDevice>& adb) {
  for (auto& d : devices) {
    d.SharedKey.clear();
    if (!d.Meta.ADBSerial.empty() || (d.Meta.Model.empty() && d.Meta.Device.empty())) continue;
    for (const auto& a : adb) {
      if (sameFold(d.Meta.Model, a.Model) || sameFold(d.Meta.Device, a.Device)) {
        d.Meta.ADBSerial = a.Serial;
        break;
      }
    }
  }
  return devices;
}

base::Json pathList(const std::vector<std::string>& dirs) {
  base::Json list = base::Json::array();
  for (const auto& d : dirs) list.push_back(d);
  return list;
}

}  // namespace

std::vector<ADBDevice> ADBDeviceCache::cachedADBDevices() {
  {
    std::shared_lock lock(mu_);
    if (cachedAt_ != base::SteadyClock::time_point{} &&
        base::SteadyClock::now() - cachedAt_ < base::Timing().adbCacheTtl) {
      return cache_;
    }
  }
  // Two requests that miss at once may both look; the later result stays.
  std::vector<ADBDevice> fresh = lookup_ ? lookup_() : std::vector<ADBDevice>{};
  std::unique_lock lock(mu_);
  cache_ = fresh;
  cachedAt_ = base::SteadyClock::now();
  return fresh;
}

base::Json consoleState(const ConsoleStateDeps& d, bool refresh) {
  if (refresh && d.sessions.registry) d.sessions.registry->ClearBinaryCache();
  const std::string pairUri = d.pairing.currentPairURI();

  // The two slow parts gather beside each other: the ADB list on a task of the server's, the
  // session list here. Both end before the document is built.
  std::promise<std::vector<ADBDevice>> adbDone;
  auto adb = adbDone.get_future();
  if (!d.tasks.Go([&] { adbDone.set_value(d.adb.cachedADBDevices()); })) {
    adbDone.set_value(d.adb.cachedADBDevices());  // the server is stopping: no task
  }
  const std::vector<SessionSummary> list = d.sessions.sessions.listMergedSessions();
  const std::vector<ADBDevice> adbDevices = adb.get();

  std::map<std::string, int> counts;
  for (const char* id : kCountedAgents) counts[id] = 0;
  for (const auto& s : list) ++counts[s.ProviderID];

  base::Json devices = base::Json::array();
  if (d.auth) {
    for (const auto& dev : devicesWithSerials(d.auth->ListDevices(), adbDevices)) {
      devices.push_back(security::PairedDeviceToJson(dev));
    }
  }
  base::Json adbJson = base::Json::array();
  for (const auto& a : adbDevices) adbJson.push_back(a.ToJson());
  base::Json providers = base::Json::array();
  if (d.sessions.registry) {
    for (const auto& info : d.sessions.registry->ListInfo()) providers.push_back(info.ToJson());
  }
  base::Json sessionCounts = base::Json::object();
  for (const auto& [id, n] : counts) sessionCounts[id] = n;

  const Settings::Relay relay = d.settings.relay();
  int port = d.settings.listenPort();
  if (port <= 0) port = kDefaultPort;

  base::Json out = base::Json::object();
  out["deviceName"] = d.deviceName;
  out["version"] = d.version;
  out["listenPort"] = port;
  out["portNotice"] = d.settings.portNotice();
  out["providers"] = std::move(providers);
  out["allowedDirs"] = pathList(d.settings.allowedDirs());
  out["devices"] = std::move(devices);
  out["adbDevices"] = std::move(adbJson);
  out["pairUri"] = pairUri;
  out["pairMode"] = d.pairing.mode();
  out["relayUrl"] = relay.url;
  out["nodeId"] = relay.nodeID;
  out["expiresUnixMs"] = base::UnixMillis(d.pairing.expiry());
  out["agySessionCount"] = counts["antigravity"];
  out["codexSessionCount"] = counts["codex"];
  out["sessionCounts"] = std::move(sessionCounts);
  out["gatewayKey"] = d.gatewayKey ? d.gatewayKey() : std::string();
  return out;
}

Route stateRoute(const ConsoleStateDeps& d) {
  return {"GET", "/local/state", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            return Reply::JSON(consoleState(d, r.QueryValue("refresh") == "1"));
          },
          Match::kExact};
}

Route qrRoute(const ConsoleStateDeps& d) {
  return {"GET", "/local/qr.png", Access::kConsole,
          [d](httpx::ResponseWriter& w, httpx::Request&) -> HandlerResult {
            auto png = QRCodePNG(d.pairing.currentPairURI());
            if (!png) {
              httpx::WriteTextError(w, 500, "qr error");
              return Reply::Written();
            }
            w.Header().Set("Content-Type", "image/png");
            w.Header().Set("Cache-Control", "no-store");
            w.WriteHeader(200);
            (void)w.Write(*png);
            return Reply::Written();
          },
          Match::kExact};
}

Route pairRefreshRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/pair/refresh", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            auto [link, expiry] =
                d.pairing.refreshPairURI(bodyTextOrEmpty(readConsoleJSON(r), "mode"));
            base::Json out = base::Json::object();
            out["pairUri"] = link;
            out["pairMode"] = d.pairing.mode();
            out["expiresUnixMs"] = base::UnixMillis(expiry);
            return Reply::JSON(std::move(out));
          },
          Match::kExact};
}

Route revokeRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/devices/revoke", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            const std::string id = bodyTextOrEmpty(readConsoleJSON(r), "deviceId");
            if (!id.empty() && d.auth) {
              auto revoked = d.auth->RevokeDevice(id);
              // Its open encrypted requests (streams included) end with it, saved or not.
              if (!revoked || *revoked) d.deviceRequests.endAll(id);
              if (!revoked) {
                return HttpFail(500, "could not save the paired devices: " +
                                         revoked.error().Message());
              }
            }
            base::Json out = base::Json::object();
            out["ok"] = true;
            return Reply::JSON(std::move(out));
          },
          Match::kExact};
}

Route addAllowedDirRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/allow-dirs", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            const std::string dir(base::TrimSpace(bodyTextOrEmpty(readConsoleJSON(r), "dir")));
            if (!dir.empty()) {
              std::error_code ec;
              auto abs = std::filesystem::absolute(dir, ec);
              // "/x/y/" is the folder "/x/y".
              std::string clean = abs.lexically_normal().string();
              while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
              if (!ec) d.settings.addAllowedDir(clean);
            }
            base::Json out = base::Json::object();
            out["allowedDirs"] = pathList(d.settings.allowedDirs());
            return Reply::JSON(std::move(out));
          },
          Match::kExact};
}

Route removeAllowedDirRoute(const ConsoleStateDeps& d) {
  return {"DELETE", "/local/allow-dirs", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            const std::string dir(base::TrimSpace(bodyTextOrEmpty(readConsoleJSON(r), "dir")));
            const bool removed = !dir.empty() && d.settings.removeAllowedDir(dir);
            base::Json out = base::Json::object();
            out["ok"] = removed;
            out["allowedDirs"] = pathList(d.settings.allowedDirs());
            if (!removed) out["error"] = kKeepOneDir;
            return Reply::JSON(std::move(out));
          },
          Match::kExact};
}

Route portRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/port", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            auto body = readConsoleJSON(r);
            int64_t port = 0;
            base::Json out = base::Json::object();
            if (!body || !Fields(*body).Int("port", &port).ok() || port < 1024 || port > 65535) {
              out["ok"] = false;
              out["error"] = kPortRange;
              return Reply::JSON(std::move(out), 400);
            }
            if (auto st = d.settings.savePreferredListenPort(static_cast<int>(port)); !st) {
              out["ok"] = false;
              out["error"] = st.error().Message();
              return Reply::JSON(std::move(out), 500);
            }
            out["ok"] = true;
            out["port"] = port;
            return Reply::JSON(std::move(out));
          },
          Match::kExact};
}

Route windowShowRoute(const ConsoleStateDeps& d) {
  return {"POST", "/local/window/show", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request&) -> HandlerResult {
            if (auto show = d.settings.showWindowHandler()) (void)d.tasks.Go(show);
            base::Json out = base::Json::object();
            out["ok"] = true;
            return Reply::JSON(std::move(out));
          },
          Match::kExact};
}

}  // namespace quorvane::server
