#include "server/console/console_state.h"

#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "provider/core/builtin_agents.h"
#include "provider/host/host.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "security/paired_device.h"
#include "server/pairing/pairing.h"
#include "server/index/sessions_index.h"
#include "server/settings/settings.h"
#include "server/settings/settings_routes.h"

namespace quorvane::server {
namespace {

constexpr int kDefaultPort = 7890;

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

}  // namespace

base::Json consoleState(const ConsoleStateDeps& d, bool refresh) {
  if (refresh && d.sessions.registry) d.sessions.registry->ClearBinaryCache();
  // The link and its expiry from one look-up: they are of the same code.
  const Pairing::Link pair = d.pairing.current();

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
  for (const provider::BuiltinAgent& a : provider::kBuiltinAgents) {
    if (a.sessionsCounted) counts[std::string(a.id)] = 0;
  }
  for (const auto& s : list) ++counts[s.ProviderID];

  base::Json devices = base::Json::array();
  if (d.auth) {
    for (const auto& dev : devicesWithSerials(d.auth->ListDevices(), adbDevices)) {
      devices.push_back(security::PairedDeviceToJson(dev));
    }
  }
  base::Json adbJson = base::Json::array();
  for (const auto& a : adbDevices) adbJson.push_back(a.ToJson());
  // The agents as far as they are known now: a version that is still being probed is left out
  // and `detecting` tells the console to ask again, so the first state of a start does not wait
  // for every agent's "--version" in turn.
  base::Json providers = base::Json::array();
  bool detecting = false;
  if (d.sessions.registry) {
    provider::DetectionCache::Quick quick;
    for (const auto& info : d.sessions.registry->ListInfo()) providers.push_back(info.ToJson());
    detecting = d.sessions.registry->host()->detection().probing();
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
  out["allowedDirs"] = allowedDirsJson(d.settings);
  out["devices"] = std::move(devices);
  out["adbDevices"] = std::move(adbJson);
  out["pairUri"] = pair.uri;
  out["pairMode"] = d.pairing.mode();
  out["relayUrl"] = relay.url;
  out["nodeId"] = relay.nodeID;
  out["expiresUnixMs"] = base::UnixMillis(pair.expiry);
  out["agySessionCount"] = counts["antigravity"];
  out["codexSessionCount"] = counts["codex"];
  out["sessionCounts"] = std::move(sessionCounts);
  out["gatewayKey"] = d.gatewayKey ? d.gatewayKey() : std::string();
  out["detecting"] = detecting;
  return out;
}

Route stateRoute(const ConsoleStateDeps& d) {
  return {"GET", "/local/state", Access::kConsole,
          [d](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
            return Reply::JSON(consoleState(d, r.QueryValue("refresh") == "1"));
          }};
}

}  // namespace quorvane::server
