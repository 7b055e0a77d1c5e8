#pragma once
// The one object that holds the bridge's process-wide state and answers every HTTP request,
// whichever way it comes (LAN listener, relay tunnel streams, the desktop window).

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/handler.h"
#include "httpx/router.h"

namespace quorvane::security {
class AuthManager;
}
namespace quorvane::provider {
class Registry;
}

namespace quorvane::server {

// Keys of the values that authentication attaches to a device request.
enum class ctxKey : int {
  kSharedKey = 0,  // std::string, 32 bytes
  kDeviceID = 1,   // std::string
  kAAD = 2,        // std::string (bytes)
};

// The relay program puts this host name into the Host header of every request it forwards.
inline constexpr const char* kRelayMarkerHost = "relay-tunnel.quorvane.internal";
// The connection attribute that the relay tunnel sets on every stream it serves.
inline constexpr const char* kTunnelAttribute = "quorvane.tunnel";

// Request value: the body cap that the console gate puts on a console request (size_t bytes).
inline constexpr int kConsoleBodyLimitKey = 100;

// The console gate's tests, exposed for their unit tests.
bool isLoopbackHostHeader(std::string_view host);
bool isAllowedLocalOrigin(std::string_view origin);
bool isLoopbackLocal(const httpx::Request& r);

// Builds a pairing link for (mode, relay URL, node id): (link, expiry).
using PairURIBuilder =
    std::function<std::pair<std::string, base::TimePoint>(const std::string& mode,
                                                          const std::string& relayURL,
                                                          const std::string& nodeID)>;

class SessionStore;  // the bridge's own sessions; built with the session issue

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(std::string deviceName, std::vector<std::string> allowedDirs,
                                     std::string version,
                                     std::shared_ptr<security::AuthManager> auth,
                                     std::shared_ptr<provider::Registry> registry);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The entry for every request.
  void ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r);
  httpx::Handler AsHandler();

  const std::string& LocalToken() const { return localToken_; }
  const std::string& DeviceName() const { return deviceName_; }
  const std::string& Version() const { return version_; }

  // Allowed workspace directories.
  std::vector<std::string> getAllowedDirs() const;
  bool addAllowedDir(const std::string& dir);
  bool removeAllowedDir(const std::string& dir);
  void persistLaunchConfig();

  // Setters used by start-up.
  void SetListenPort(int port);
  void SetPortNotice(const std::string& notice);
  void SetCustomACPPath(const std::string& path);
  void SetGatewayDataDir(const std::string& dir);
  void SetRelayConfig(const std::string& relayURL, const std::string& secret);
  void SetRelayManager(const std::string& nodeID, const std::string& launchCfgPath);
  void SetPairURIBuilder(PairURIBuilder builder);
  void SetUpdatePrefix(const std::string& prefix);
  void SetShowWindowHandler(std::function<void()> fn);
  void SetBeforeRestartHandler(std::function<void()> fn);

  int ListenPort() const;
  std::string PortNotice() const;

  // The pairing link the console shows: cached while it lasts, else fresh.
  std::string currentPairURI();
  std::pair<std::string, base::TimePoint> refreshPairURI(const std::string& mode);

  // The client address used for the lockout and device reports.
  std::string clientIP(const httpx::Request& r) const;

 private:
  struct Private {};

 public:
  explicit Server(Private) {}

 private:
  void routes();
  bool handleLocalRequest(httpx::ResponseWriter& w, httpx::Request& r);
  base::Status authenticate(httpx::Request& r);

  // Each area registers its own routes on mux_ (called once by routes()).
  void routesDevice();    // pairing, health, providers, device reports
  void routesSessions();  // hub events, approvals, sessions, runs, queues
  void routesTools();     // terminal, git, preview, uploads

  // ---- pairing, authentication, health and device reports: methods and fields ----
  // ---- end pairing ----

  // ---- sessions, hub events, runs, queues, turns, approvals: methods and fields ----
  // ---- end sessions ----

  // ---- terminal, git tools, preview, uploads: methods and fields ----
  // ---- end tools ----

  // ---- relay tunnel: methods and fields ----
  // ---- end relay ----

  // guards every field below that is not marked fixed
  mutable std::shared_mutex mu_;
  std::string deviceName_;                 // fixed
  std::vector<std::string> allowedDirs_;
  std::string version_;                    // fixed
  std::shared_ptr<security::AuthManager> auth_;   // fixed
  std::shared_ptr<provider::Registry> registry_;  // fixed
  std::string customACPPath_;
  std::string gwDataDir_;
  std::string pairMode_;
  std::string pairURI_;
  base::TimePoint pairExp_{};
  std::string relayURL_;
  std::string relaySecret_;
  std::string nodeID_;
  int listenPort_ = 0;
  std::string portNotice_;
  std::string launchCfgPath_;
  std::string updatePrefix_;
  std::function<void()> onShowWindow_;
  std::function<void()> onBeforeRestart_;
  std::string localToken_;  // fixed
  httpx::Router mux_;       // fixed after New

  PairURIBuilder pairBuilder_;  // set once by start-up before any request; read without the lock
};

// Encrypted bodies of authenticated device requests (keys and associated data come from
// authentication).
// The shared key and the associated data stored on the request; each empty when absent.
std::pair<std::string, std::string> reqCrypto(const httpx::Request& r);
// Reads (at most 16 MiB), decrypts and decodes the request body.
base::Result<base::Json> readEncryptedJSON(httpx::Request& r);
// Encodes, encrypts and writes a reply with the given status (plain 500s on failure).
void writeEncryptedJSON(httpx::ResponseWriter& w, const httpx::Request& r, int status,
                        const base::Json& value);
// The compact envelope JSON of one event frame of this request.
base::Result<std::string> sealEventFrame(const httpx::Request& r, std::string_view json);

// Writes `value` as an unencrypted JSON reply: "<", ">" and "&" escaped, a line feed at the end.
void writePlainJSON(httpx::ResponseWriter& w, int status, const base::Json& value);
// {"error": message}
void writePlainError(httpx::ResponseWriter& w, int status, const std::string& message);

// Routes whose handlers are not built yet answer 501 {"error":"not available in this build"}.
void notAvailableYet(httpx::ResponseWriter& w, httpx::Request& r);

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string generateLocalToken();

}  // namespace quorvane::server
