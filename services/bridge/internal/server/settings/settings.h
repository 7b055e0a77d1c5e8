#pragma once
// The settings that several areas read: the allowed workspace folders, the listen port and its
// notice, the relay target and the data files' places. They come from the server's
// configuration; the console changes the folders and the relay target later. One lock guards
// them all; nothing is called out while it is held.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quorvane::server {

class Settings {
 public:
  // The relay target. The secret is held here only, trimmed once on the way in.
  struct Relay {
    std::string url;  // trimmed, without trailing "/"
    std::string secret;
    std::string nodeID;
  };
  struct Initial {
    std::vector<std::string> allowedDirs;
    int listenPort = 0;  // ignored outside 1-65535
    std::string portNotice;
    std::string customACPPath;
    std::string launchFile;  // empty: nothing is saved
    Relay relay;
  };
  explicit Settings(Initial initial);

  // Allowed workspace folders, in order; the first is the default.
  std::vector<std::string> allowedDirs() const;
  // Adds a folder (names compare exactly) and saves the launch file; false when it was there,
  // or when its name holds a "," (the launch file's separator). `saved`, when given, gets how
  // the launch file's write went: after a failure the folder is allowed until the next start.
  bool addAllowedDir(const std::string& dir, base::Status* saved = nullptr);
  // Removes a folder and saves the launch file; false when unknown or the last one.
  bool removeAllowedDir(const std::string& dir, base::Status* saved = nullptr);
  // Saves relay, secret, allowed folders and node id into the launch file (when it has one);
  // a failed write is logged.
  void persistLaunchConfig() const;

  // Saves `port` as the preferred listen port of the next start in the launch file (nothing
  // without one).
  base::Status savePreferredListenPort(int port) const;
  int listenPort() const;
  std::string portNotice() const;
  std::string customACPPath() const;

  void setRelayTarget(const std::string& url, const std::string& secret);
  // The same together with the node id (trimmed), in one change.
  void setRelayTarget(const std::string& url, const std::string& secret,
                      const std::string& nodeID);
  Relay relay() const;

 private:
  // persistLaunchConfig's write, giving how it went (also logged). Takes the launch-file lock,
  // then mu_ under it for the snapshot it writes.
  base::Status saveLaunchConfig() const;

  // Taken after the launch-file lock, never before it.
  mutable base::SharedMutex mu_;
  std::vector<std::string> allowedDirs_ GUARDED_BY(mu_);
  Relay relay_ GUARDED_BY(mu_);
  // Fixed at construction.
  const int listenPort_;
  const std::string portNotice_;
  const std::string customACPPath_;
  const std::string launchCfgPath_;
};

}  // namespace quorvane::server
