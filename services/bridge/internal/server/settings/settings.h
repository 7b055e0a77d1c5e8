#pragma once
// The settings that several areas read: the allowed workspace folders, the listen port and its
// notice, the relay target and its profiles, the data files' places and the host's hooks.
// Start-up sets them; the console changes some later. One lock guards them all; nothing is
// called out while it is held.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::relayclient {
class Manager;
}
namespace quorvane::store {
class RelayStore;
}

namespace quorvane::server {

// What the bridge update calls: the self-update itself and the re-exec that ends this process
// image (it returns only when the exec failed). Tests replace them; an empty function stands
// for the real one.
struct UpdateHooks {
  std::function<base::Result<std::string>(const base::ContextPtr& ctx,
                                          const std::string& component,
                                          const std::string& current, const std::string& prefix)>
      selfUpdate;
  std::function<void()> restart;
};

class Settings {
 public:
  explicit Settings(std::vector<std::string> allowedDirs) : allowedDirs_(std::move(allowedDirs)) {}

  // Allowed workspace folders, in order; the first is the default.
  std::vector<std::string> allowedDirs() const;
  // Adds a folder (names compare exactly) and saves the launch file; false when it was there,
  // or when its name holds a "," (the launch file's separator).
  bool addAllowedDir(const std::string& dir);
  // Removes a folder and saves the launch file; false when unknown or the last one.
  bool removeAllowedDir(const std::string& dir);
  // Saves relay, secret, allowed folders and node id into the launch file (when it has one);
  // a failed write is logged.
  void persistLaunchConfig() const;

  // Saves `port` as the preferred listen port of the next start in the launch file (nothing
  // without one).
  base::Status savePreferredListenPort(int port) const;
  // Runs the before-restart hook on the caller's task and waits for it; nothing without one.
  void runBeforeRestart() const;

  void setListenPort(int port);  // ignored outside 1-65535
  int listenPort() const;
  void setPortNotice(const std::string& notice);
  std::string portNotice() const;
  void setCustomACPPath(const std::string& path);
  std::string customACPPath() const;
  void setUpdatePrefix(const std::string& prefix);  // ignored when blank
  std::string updatePrefix() const;
  void setShowWindowHandler(std::function<void()> fn);
  std::function<void()> showWindowHandler() const;
  void setBeforeRestartHandler(std::function<void()> fn);
  std::function<void()> beforeRestartHandler() const;
  // The bridge update's self-update and re-exec; tests replace them (see UpdateHooks).
  void setUpdateHooks(UpdateHooks hooks);
  UpdateHooks updateHooks() const;

  // The relay target. The secret is held here only, trimmed once on the way in.
  struct Relay {
    std::string url;  // trimmed, without trailing "/"
    std::string secret;
    std::string nodeID;
    std::shared_ptr<relayclient::Manager> manager;
    std::shared_ptr<store::RelayStore> profiles;
  };
  void setRelayTarget(const std::string& url, const std::string& secret);
  // The same together with the node id (trimmed), in one change.
  void setRelayTarget(const std::string& url, const std::string& secret,
                      const std::string& nodeID);
  void setRelayWiring(std::shared_ptr<relayclient::Manager> manager,
                      std::shared_ptr<store::RelayStore> profiles, const std::string& nodeID,
                      const std::string& launchCfgPath);
  Relay relay() const;
  // Applies the relay target to the tunnel manager (nothing without one or without a URL).
  void applyRelay() const;

 private:
  mutable std::shared_mutex mu_;  // guards every field below
  std::vector<std::string> allowedDirs_;
  int listenPort_ = 0;
  std::string portNotice_;
  std::string customACPPath_;
  std::string updatePrefix_;
  std::function<void()> onShowWindow_;
  std::function<void()> onBeforeRestart_;
  UpdateHooks updateHooks_;
  Relay relay_;
  std::string launchCfgPath_;
};

}  // namespace quorvane::server
