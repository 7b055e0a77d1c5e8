#pragma once
// The one object that holds the bridge's process-wide state and answers every HTTP request,
// whichever way it comes (LAN listener, relay tunnel streams, the desktop window).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "provider/risk_guard.h"
#include "server/approval_broker.h"
#include "server/hub_events.h"
#include "server/run.h"
#include "server/sessions_index.h"

namespace quorvane::security {
class AuthManager;
class ReplayGuard;
class RateLimiter;
}
namespace quorvane::relayclient {
class Manager;
}
namespace quorvane::store {
class RelayStore;
}
namespace quorvane::provider {
class Registry;
class AgentProvider;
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

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(std::string deviceName, std::vector<std::string> allowedDirs,
                                     std::string version,
                                     std::shared_ptr<security::AuthManager> auth,
                                     std::shared_ptr<provider::Registry> registry,
                                     std::shared_ptr<store::SessionStore> store = nullptr);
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
  void SetRelayManager(std::shared_ptr<relayclient::Manager> manager,
                       std::shared_ptr<store::RelayStore> relays, const std::string& nodeID,
                       const std::string& launchCfgPath);
  // Without a tunnel or a profile store (tests of other areas).
  void SetRelayManager(const std::string& nodeID, const std::string& launchCfgPath) {
    SetRelayManager(nullptr, nullptr, nodeID, launchCfgPath);
  }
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
 public:
  // The unsigned pairing route; ServeHTTP hands it the client address.
  void handlePair(httpx::ResponseWriter& w, httpx::Request& r, const std::string& clientAddr);
  void handleReportDeviceMeta(httpx::ResponseWriter& w, httpx::Request& r);
  void handleHealth(httpx::ResponseWriter& w, httpx::Request& r);
  void handleProviders(httpx::ResponseWriter& w, httpx::Request& r);
  // Reachability lists of the health reply.
  std::vector<std::string> detectLANEndpoints() const;
  std::string currentRelayEndpoint() const;
  std::vector<std::string> allRelayEndpoints() const;

 private:
  // refreshPairURI's work; the caller holds pairRefreshMu_.
  std::pair<std::string, base::TimePoint> refreshPairURILocked(const std::string& mode);

  std::shared_ptr<security::ReplayGuard> replay_;   // fixed
  std::shared_ptr<security::RateLimiter> limiter_;  // fixed
  // Serialises refreshPairURI and currentPairURI, so that a code is issued and its link cached
  // one at a time; taken before mu_, never while holding it.
  std::mutex pairRefreshMu_;
  // Guarded by mu_: the pair-code generation (AuthManager::PairCodeGeneration) of pairURI_. A
  // newer generation means the cached link's code is void.
  uint64_t pairGen_ = 0;
  // ---- end pairing ----

  // ---- sessions, hub events, runs, queues, turns, approvals: methods and fields ----
 public:
  // Hub events. Never publish while holding mu_: emitHubEvent takes it for a moment.
  std::shared_ptr<eventBus> bus();
  void emitHubEvent(HubEvent event);
  // Serves one hub-event stream until the listener goes away: encrypted for devices, plain
  // for the console.
  void serveEventStream(httpx::ResponseWriter& w, httpx::Request& r, bool encrypted);

  // The bridge's own sessions, and sessions by id whatever their source.
  const std::shared_ptr<store::SessionStore>& sessionStore() const { return store_; }
  std::optional<SessionDetail> loadAnySession(const std::string& id);
  std::vector<SessionSummary> listMergedSessions();
  void invalidateSessionsCache();
  void markRunStart(const std::string& sessionId, const std::string& remoteId);
  void markRunEnd(const std::string& sessionId, const std::string& remoteId);

  // The run registry and the session queues (both guarded by mu_).
  using MakeRunFn = std::function<std::shared_ptr<detachedRun>(const QueuedTurn&)>;
  struct PoppedRun {
    std::shared_ptr<detachedRun> run;
    QueuedTurn turn;
    bool popped = false;
  };
  std::shared_ptr<detachedRun> getRun(const std::string& sessionId,
                                      const std::string& remoteId) const;
  // (registered, the session's queue after queuing). `turn` may be null.
  std::pair<bool, std::vector<QueuedTurn>> tryRegisterRunOrEnqueue(
      const std::shared_ptr<detachedRun>& run, const QueuedTurn* turn);
  // `makeRun` runs under mu_: it must neither take mu_ nor publish.
  PoppedRun tryPopQueueAndRegisterRun(const std::string& sessionId, const std::string& remoteId,
                                      const MakeRunFn& makeRun);
  void unregisterRun(const std::shared_ptr<detachedRun>& run);
  std::vector<QueuedTurn> listQueue(const std::string& sessionId) const;
  std::vector<QueuedTurn> removeQueuedTurn(const std::string& sessionId,
                                           const std::string& queuedId);

  // Turns: start one at once, or queue it behind the session's active run.
  struct DispatchOutcome {
    std::shared_ptr<detachedRun> run;  // the started run, or null
    bool queued = false;
    std::vector<QueuedTurn> queue;  // the session's queue after queuing
  };
  DispatchOutcome dispatchOrEnqueueTurn(const std::string& sessionId, const SessionDetail& detail,
                                        std::shared_ptr<provider::AgentProvider> provider,
                                        const std::string& workdir, const std::string& prompt,
                                        const std::string& model,
                                        const std::string& reasoningEffort,
                                        const std::string& source);
  void launchDetachedTurn(base::ContextPtr ctx, base::CancelFunc cancel,
                          std::shared_ptr<detachedRun> run, std::string sessionId,
                          SessionDetail detail, std::shared_ptr<provider::AgentProvider> provider,
                          std::string workdir, std::string prompt, std::string model,
                          std::string reasoningEffort);
  // Waits for the queue-advance delay, then starts the session's next queued turn when the
  // session is idle. Blocks: run it on a task of its own.
  void tryAdvanceQueue(const std::string& sessionId);
  // Streams a run (or, with none, the "idle" notice) to a device.
  void pipeRunToEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r,
                             const std::shared_ptr<detachedRun>& run);
  void writeSingleEncryptedSSE(httpx::ResponseWriter& w, httpx::Request& r,
                               const std::string& type, const std::string& text,
                               const std::string& toolName, const std::string& remoteSessionId);
  // Turn and queue-advance tasks still running.
  int runningTurnTasks() const { return turnTasks_.load(); }

  // Approvals: the broker behind the risk checks, the terminal and agents' tool requests.
  std::shared_ptr<approvalBroker> approvals();
  // Blocks until a decision, the approval time limit or the end of `ctx`.
  base::Result<bool> requestApproval(const base::ContextPtr& ctx,
                                     const provider::ApprovalPrompt& prompt);
  std::vector<PendingApproval> listPendingApprovals();
  std::optional<PendingApproval> decideApproval(const std::string& id, bool approve);
  // The console's two approval handlers (plain JSON).
  void handleLocalListApprovals(httpx::ResponseWriter& w);
  void handleLocalDecideApproval(httpx::ResponseWriter& w, httpx::Request& r,
                                 const std::string& id);

 private:
  void runTurnTask(base::ContextPtr ctx, std::shared_ptr<detachedRun> run, std::string sessionId,
                   SessionDetail detail, std::shared_ptr<provider::AgentProvider> provider,
                   std::string workdir, std::string prompt, std::string model,
                   std::string reasoningEffort, base::SteadyClock::time_point launchedAt);
  // Runs `fn` on a task of its own that keeps the server alive and is counted in turnTasks_.
  void startTask(std::function<void()> fn);

  void handleEventsE2EE(httpx::ResponseWriter& w, httpx::Request& r);
  void handleListApprovals(httpx::ResponseWriter& w, httpx::Request& r);
  void handleDecideApproval(httpx::ResponseWriter& w, httpx::Request& r);
  void handleListSessions(httpx::ResponseWriter& w, httpx::Request& r);
  void handleCreateSession(httpx::ResponseWriter& w, httpx::Request& r);
  void handleGetSession(httpx::ResponseWriter& w, httpx::Request& r);
  void handleDeleteSession(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSendMessage(httpx::ResponseWriter& w, httpx::Request& r);
  void handleStreamSession(httpx::ResponseWriter& w, httpx::Request& r);
  void handleDeleteQueue(httpx::ResponseWriter& w, httpx::Request& r);
  void handleFlushQueue(httpx::ResponseWriter& w, httpx::Request& r);
  void handleCancelSession(httpx::ResponseWriter& w, httpx::Request& r);

  std::shared_ptr<store::SessionStore> store_;  // fixed
  // Guarded by mu_: running turns per session id and per agent-side id (the list's marks).
  std::map<std::string, int, std::less<>> activeRuns_;
  // Guarded by mu_: the active run of each session, under its id and its agent-side id.
  std::map<std::string, std::shared_ptr<detachedRun>, std::less<>> runs_;
  // Guarded by mu_: the waiting prompts of each session; no entry for an empty queue.
  std::map<std::string, std::vector<QueuedTurn>, std::less<>> queues_;
  std::shared_ptr<eventBus> events_;             // guarded by mu_ (made by New)
  std::shared_ptr<approvalBroker> approvalHub_;  // guarded by mu_ (made by New)
  // Lets one rebuild of the merged session list run at a time; taken before mu_, never while
  // holding it.
  std::mutex sessionsFetchMu_;
  std::vector<SessionSummary> sessionsCache_;  // guarded by mu_: the last merged list
  base::SteadyClock::time_point sessionsAt_{};       // guarded by mu_: when it was built; 0 is stale
  std::atomic<int> turnTasks_{0};              // tasks started by startTask and still running
  // ---- end sessions ----

  // ---- terminal, git tools, preview, uploads: methods and fields ----
 public:
  // The terminal's approval of a command that the risk guard flags. Connected by the approval
  // area (to requestApproval) before any request; read without the lock. While it is empty,
  // terminal commands run without a risk check.
  provider::ApprovalHandler terminalApprover_;

  // The terminal's run registry: run id -> cancel function of that command's context. An
  // entry is removed only by the command that made it (the token tells them apart).
  uint64_t registerTermRun(const std::string& runId, base::CancelFunc cancel);
  void unregisterTermRun(const std::string& runId, uint64_t token);
  bool cancelTermRun(const std::string& runId);
  // The trimmed cwd (the first allowed directory when empty), checked by ValidateWorkdir.
  base::Result<std::string> resolveTerminalDir(const std::string& cwd) const;
  // A session's working directory for the git tools: (directory, HTTP status of the failure).
  base::Result<std::string> resolveSessionGitDir(const std::string& sessionId, int* status);
  // The preview's port policy against the current listen port.
  base::Status validatePreviewPort(int port) const;

 private:
  void handleTerminalExec(httpx::ResponseWriter& w, httpx::Request& r);
  void handleTerminalCancel(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSessionGitStatus(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSessionGitDiff(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSessionGitDiscard(httpx::ResponseWriter& w, httpx::Request& r);
  void handleSessionGitCommit(httpx::ResponseWriter& w, httpx::Request& r);
  void handlePreviewHTTP(httpx::ResponseWriter& w, httpx::Request& r);
  void handleUploadAttachment(httpx::ResponseWriter& w, httpx::Request& r);

  struct termRunEntry {
    uint64_t token = 0;
    base::CancelFunc cancel;
  };
  std::map<std::string, termRunEntry, std::less<>> termRuns_;  // guarded by mu_
  uint64_t termRunSeq_ = 0;                                     // guarded by mu_
  // ---- end tools ----

  // ---- relay tunnel: methods and fields ----
  std::shared_ptr<relayclient::Manager> relayMgr_;  // guarded by mu_; set by start-up
  std::shared_ptr<store::RelayStore> relayStore_;   // guarded by mu_; set by start-up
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
