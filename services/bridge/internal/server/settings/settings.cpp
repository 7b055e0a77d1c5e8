#include "server/settings/settings.h"


#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/settings/launch_config.h"

namespace quorvane::server {

Settings::Settings(Initial initial)
    : allowedDirs_(std::move(initial.allowedDirs)),
      listenPort_(initial.listenPort >= 1 && initial.listenPort <= 65535 ? initial.listenPort : 0),
      portNotice_(base::TrimSpace(initial.portNotice)),
      customACPPath_(base::TrimSpace(initial.customACPPath)),
      launchCfgPath_(std::move(initial.launchFile)) {
  setRelayTarget(initial.relay.url, initial.relay.secret, initial.relay.nodeID);
}

std::vector<std::string> Settings::allowedDirs() const {
  base::ReaderLock lock(mu_);
  return allowedDirs_;
}

bool Settings::addAllowedDir(const std::string& dir, base::Status* saved) {
  // The launch file keeps the folders joined by ",": a name holding one would come back as
  // two other folders at the next start.
  if (dir.find(',') != std::string::npos) return false;
  {
    base::WriterLock lock(mu_);
    // Linux file names are case-sensitive: directories are compared exactly.
    for (const auto& d : allowedDirs_) {
      if (d == dir) return false;
    }
    allowedDirs_.push_back(dir);
  }
  base::Status st = saveLaunchConfig();
  if (saved != nullptr) *saved = std::move(st);
  return true;
}

bool Settings::removeAllowedDir(const std::string& dir, base::Status* saved) {
  {
    base::WriterLock lock(mu_);
    if (allowedDirs_.size() < 2) return false;
    std::vector<std::string> kept;
    for (const auto& d : allowedDirs_) {
      if (d != dir) kept.push_back(d);
    }
    if (kept.size() == allowedDirs_.size() || kept.empty()) return false;
    allowedDirs_ = std::move(kept);
  }
  base::Status st = saveLaunchConfig();
  if (saved != nullptr) *saved = std::move(st);
  return true;
}

void Settings::persistLaunchConfig() const { (void)saveLaunchConfig(); }

base::Status Settings::saveLaunchConfig() const {
  const std::string& path = launchCfgPath_;
  if (path.empty()) return base::Ok();
  // The snapshot is taken under the launch-file lock, which orders the writes: whichever change
  // is written last carries every change made before it.
  auto st = mergeLaunchConfig(path, [this](base::Json& doc) {
    base::ReaderLock lock(mu_);
    doc["relay"] = relay_.url;
    doc["secret"] = relay_.secret;
    doc["allowDir"] = base::Join(allowedDirs_, ",");
    doc["node"] = relay_.nodeID;
  });
  if (!st) base::Logf("[bridge] saving {} failed: {}", path, st.error().Message());
  return st;
}

base::Status Settings::savePreferredListenPort(int port) const {
  const std::string& path = launchCfgPath_;
  if (path.empty()) return base::Ok();
  return mergeLaunchConfig(path, [port](base::Json& doc) { doc["listenPort"] = port; });
}

int Settings::listenPort() const { return listenPort_; }
std::string Settings::portNotice() const { return portNotice_; }
std::string Settings::customACPPath() const { return customACPPath_; }

void Settings::setRelayTarget(const std::string& url, const std::string& secret) {
  base::WriterLock lock(mu_);
  relay_.url = std::string(base::TrimTrailingSlashes(base::TrimSpace(url)));
  relay_.secret = std::string(base::TrimSpace(secret));
}

void Settings::setRelayTarget(const std::string& url, const std::string& secret,
                              const std::string& nodeID) {
  base::WriterLock lock(mu_);
  relay_.url = std::string(base::TrimTrailingSlashes(base::TrimSpace(url)));
  relay_.secret = std::string(base::TrimSpace(secret));
  relay_.nodeID = std::string(base::TrimSpace(nodeID));
}

Settings::Relay Settings::relay() const {
  base::ReaderLock lock(mu_);
  return relay_;
}

}  // namespace quorvane::server
