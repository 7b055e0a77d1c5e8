#include "server/settings/settings.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "relayclient/manager.h"
#include "server/settings/launch_config.h"

namespace quorvane::server {

std::vector<std::string> Settings::allowedDirs() const {
  std::shared_lock lock(mu_);
  return allowedDirs_;
}

bool Settings::addAllowedDir(const std::string& dir) {
  // The launch file keeps the folders joined by ",": a name holding one would come back as
  // two other folders at the next start.
  if (dir.find(',') != std::string::npos) return false;
  {
    std::unique_lock lock(mu_);
    // Linux file names are case-sensitive: directories are compared exactly.
    for (const auto& d : allowedDirs_) {
      if (d == dir) return false;
    }
    allowedDirs_.push_back(dir);
  }
  persistLaunchConfig();
  return true;
}

bool Settings::removeAllowedDir(const std::string& dir) {
  {
    std::unique_lock lock(mu_);
    if (allowedDirs_.size() < 2) return false;
    std::vector<std::string> kept;
    for (const auto& d : allowedDirs_) {
      if (d != dir) kept.push_back(d);
    }
    if (kept.size() == allowedDirs_.size() || kept.empty()) return false;
    allowedDirs_ = std::move(kept);
  }
  persistLaunchConfig();
  return true;
}

void Settings::persistLaunchConfig() const {
  std::string path, relay, secret, node, dirs;
  {
    std::shared_lock lock(mu_);
    path = launchCfgPath_;
    relay = relay_.url;
    secret = relay_.secret;
    node = relay_.nodeID;
    dirs = base::Join(allowedDirs_, ",");
  }
  if (path.empty()) return;
  auto st = mergeLaunchConfig(path, [&](base::Json& doc) {
    doc["relay"] = relay;
    doc["secret"] = secret;
    doc["allowDir"] = dirs;
    doc["node"] = node;
  });
  if (!st) base::Logf("[bridge] saving {} failed: {}", path, st.error().Message());
}

base::Status Settings::savePreferredListenPort(int port) const {
  std::string path;
  {
    std::shared_lock lock(mu_);
    path = launchCfgPath_;
  }
  if (path.empty()) return base::Ok();
  return mergeLaunchConfig(path, [port](base::Json& doc) { doc["listenPort"] = port; });
}

void Settings::runBeforeRestart() const {
  std::function<void()> hook = beforeRestartHandler();
  if (hook) hook();
}

void Settings::setListenPort(int port) {
  if (port < 1 || port > 65535) return;
  std::unique_lock lock(mu_);
  listenPort_ = port;
}

int Settings::listenPort() const {
  std::shared_lock lock(mu_);
  return listenPort_;
}

void Settings::setPortNotice(const std::string& notice) {
  std::unique_lock lock(mu_);
  portNotice_ = std::string(base::TrimSpace(notice));
}

std::string Settings::portNotice() const {
  std::shared_lock lock(mu_);
  return portNotice_;
}

void Settings::setCustomACPPath(const std::string& path) {
  std::unique_lock lock(mu_);
  customACPPath_ = std::string(base::TrimSpace(path));
}

std::string Settings::customACPPath() const {
  std::shared_lock lock(mu_);
  return customACPPath_;
}

void Settings::setUpdatePrefix(const std::string& prefix) {
  if (base::TrimSpace(prefix).empty()) return;
  std::unique_lock lock(mu_);
  updatePrefix_ = std::string(base::TrimSpace(prefix));
}

std::string Settings::updatePrefix() const {
  std::shared_lock lock(mu_);
  return updatePrefix_;
}

void Settings::setShowWindowHandler(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  onShowWindow_ = std::move(fn);
}

std::function<void()> Settings::showWindowHandler() const {
  std::shared_lock lock(mu_);
  return onShowWindow_;
}

void Settings::setBeforeRestartHandler(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  onBeforeRestart_ = std::move(fn);
}

std::function<void()> Settings::beforeRestartHandler() const {
  std::shared_lock lock(mu_);
  return onBeforeRestart_;
}

void Settings::setUpdateHooks(UpdateHooks hooks) {
  std::unique_lock lock(mu_);
  updateHooks_ = std::move(hooks);
}

UpdateHooks Settings::updateHooks() const {
  std::shared_lock lock(mu_);
  return updateHooks_;
}

void Settings::setRelayTarget(const std::string& url, const std::string& secret) {
  std::unique_lock lock(mu_);
  relay_.url = std::string(base::TrimTrailingSlashes(base::TrimSpace(url)));
  relay_.secret = std::string(base::TrimSpace(secret));
}

void Settings::setRelayTarget(const std::string& url, const std::string& secret,
                              const std::string& nodeID) {
  std::unique_lock lock(mu_);
  relay_.url = std::string(base::TrimTrailingSlashes(base::TrimSpace(url)));
  relay_.secret = std::string(base::TrimSpace(secret));
  relay_.nodeID = std::string(base::TrimSpace(nodeID));
}

void Settings::setRelayWiring(std::shared_ptr<relayclient::Manager> manager,
                              std::shared_ptr<store::RelayStore> profiles,
                              const std::string& nodeID, const std::string& launchCfgPath) {
  std::unique_lock lock(mu_);
  relay_.manager = std::move(manager);
  relay_.profiles = std::move(profiles);
  relay_.nodeID = std::string(base::TrimSpace(nodeID));
  launchCfgPath_ = launchCfgPath;
}

Settings::Relay Settings::relay() const {
  std::shared_lock lock(mu_);
  return relay_;
}

void Settings::applyRelay() const {
  Relay r = relay();
  if (!r.manager || r.url.empty()) return;
  r.manager->Apply(r.url, r.secret, r.nodeID);
}

}  // namespace quorvane::server
