#pragma once
// Everything the Server is built from, in one plain struct: who the bridge is, its stores, the
// data folder and its files, the listen port, the relay, the pairing link's builder and the
// host's hooks (window, restart, update). Start-up fills it in whole before Server::New; a test
// sets only what it needs and leaves the rest at the defaults, which mean "none".

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "httpx/handler.h"
#include "server/pairing/pair_uri.h"
#include "server/update/update_hooks.h"

namespace quorvane::security {
class AuthManager;
}
namespace quorvane::relayclient {
class Manager;
}
namespace quorvane::store {
class RelayStore;
class SessionStore;
}
namespace quorvane::provider {
class Registry;
}

namespace quorvane::server {

struct ServerConfig {
  std::string deviceName;
  std::string version;
  std::vector<std::string> allowedDirs;  // the first is the default workspace
  std::shared_ptr<security::AuthManager> auth;   // null: nothing can pair or sign
  std::shared_ptr<provider::Registry> registry;  // null: no agents
  std::shared_ptr<store::SessionStore> store;    // null: sessions live in memory only
  base::ClockPtr clock;                          // null: the machine's

  // The data folder: the local API's key and sessions, the sync document and the session
  // list's cache. Empty: none of them is kept on disk.
  std::string dataDir;
  std::string launchFile;     // launch.json, where the console's changes are saved; empty: none
  std::string customACPPath;  // acp-agents.json; empty: custom agents are not kept
  int listenPort = 0;         // the port served; ignored outside 1-65535
  std::string portNotice;     // why the port differs from the asked one; empty: it does not

  struct Relay {
    std::string url;     // empty: LAN only
    std::string secret;
    std::string nodeID;  // the target's node id
    // The bridge's own node id (the -node flag, else the derived one), which a target without
    // one of its own falls back to; empty: `nodeID`.
    std::string ownNodeID;
    std::shared_ptr<store::RelayStore> profiles;  // null: no stored profiles
    // Makes the tunnel that serves the relay's requests with the server's own handler; empty:
    // no tunnel.
    std::function<std::shared_ptr<relayclient::Manager>(httpx::Handler)> tunnel;
  } relay;

  PairURIBuilder pairURI;  // empty: no pairing link is issued

  // What the host (window, tray, start-up) does for the server.
  struct Host {
    std::function<void()> showWindow;     // the window show row; empty: nothing
    std::function<void()> beforeRestart;  // run before the re-exec of an update; empty: nothing
    std::string updatePrefix;  // the release files' name prefix; blank: "quorvane-bridge"
    UpdateHooks update;        // the self-update and re-exec; empty: the real ones
  } host;
};

}  // namespace quorvane::server
