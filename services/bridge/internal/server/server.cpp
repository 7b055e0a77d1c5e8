#include "server/server.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "discovery/antigravity/antigravity_history.h"
#include "discovery/claude_history.h"
#include "discovery/codex/codex_history.h"
#include "discovery/dsh_history.h"
#include "discovery/workbuddy_history.h"
#include "httpx/request.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "security/rate_limiter.h"
#include "security/replay_guard.h"
#include "server/console/adb_cache.h"
#include "server/approvals/approval_broker.h"
#include "server/approvals/approval_routes.h"
#include "server/tools/artifact_routes.h"
#include "server/gate/authenticate.h"
#include "server/sessions/cache_flush_routes.h"
#include "server/gate/client_address.h"
#include "server/gate/console_gate.h"
#include "server/console/console_routes.h"
#include "server/console/console_state.h"
#include "server/gate/device_requests.h"
#include "server/status/diagnostics.h"
#include "server/gateway/gateway_key.h"
#include "server/gateway/gateway_sessions.h"
#include "server/tools/git_routes.h"
#include "server/status/health_routes.h"
#include "server/events/hub_events.h"
#include "server/kit/reply.h"
#include "server/tools/preview_routes.h"
#include "server/relay/relay_routes.h"
#include "server/relay/relay_state.h"
#include "server/runs/run_registry.h"
#include "server/sessions/session_routes.h"
#include "server/index/sessions_index.h"
#include "server/settings/settings.h"
#include "server/sessions/sync_routes.h"
#include "server/tools/terminal.h"
#include "server/tools/terminal_routes.h"
#include "server/turns/turn_diag_log.h"
#include "server/turns/turn_dispatch.h"
#include "server/tools/upload_routes.h"
#include "server/index/workspace_sync.h"
#include "store/session_store.h"

namespace quorvane::server {

std::shared_ptr<Server> Server::New(std::string deviceName, std::vector<std::string> allowedDirs,
                                    std::string version,
                                    std::shared_ptr<security::AuthManager> auth,
                                    std::shared_ptr<provider::Registry> registry,
                                    std::shared_ptr<store::SessionStore> store,
                                    base::ClockPtr clock) {
  auto s = std::make_shared<Server>(Private{});
  s->deviceName_ = std::move(deviceName);
  s->version_ = std::move(version);
  s->auth_ = std::move(auth);
  s->registry_ = std::move(registry);
  // Without a store file (tests of other areas) sessions live in memory only.
  s->store_ = store ? std::move(store) : *store::SessionStore::NewSessionStore("");
  s->clock_ = clock ? std::move(clock) : base::RealClock();
  s->localToken_ = generateLocalToken();
  s->replay_ = std::make_shared<security::ReplayGuard>();
  s->limiter_ = std::make_shared<security::RateLimiter>();
  s->settings_ = std::make_unique<Settings>(std::move(allowedDirs));
  s->brainDir_ = discovery::DefaultAntigravityBrainDir();
  s->build();
  // A refused row is a fault of this program, not of its input or its machine: it must never
  // start with a path missing or served by the wrong row.
  if (const base::Status& table = s->table_.status(); !table) {
    base::Logf("[server] the route table refused a row: {}", table.error().Message());
    std::abort();
  }
  return s;
}

Server::Server(Private) {}

Server::~Server() { Shutdown(); }

void Server::build() {
  bus_ = std::make_unique<EventBus>();
  diag_ = std::make_unique<DiagLog>();
  runs_ = std::make_unique<RunRegistry>(RunRegistry::Deps{*bus_});
  approvals_ = std::make_unique<ApprovalBroker>(ApprovalBroker::Deps{*bus_, *runs_});
  sync_ = std::make_unique<WorkspaceSync>(WorkspaceSync::Deps{*bus_});
  // The agents' histories, each over its default folder, kept for the life of the process.
  SessionsIndex::Sources sources{NewAntigravityHistory(brainDir_), discovery::NewCodexIndex(""),
                                 discovery::NewClaudeIndex(""), discovery::NewDshIndex(""),
                                 discovery::NewWorkBuddyIndex("")};
  sessions_ = std::make_unique<SessionsIndex>(SessionsIndex::Deps{
      store_, *runs_, *bus_, *sync_, tasks_, clock_, std::move(sources)});
  terminalRuns_ = std::make_unique<TerminalRuns>();
  turns_ = std::make_unique<TurnDispatcher>(TurnDispatcher::Deps{
      store_, registry_, *runs_, *sessions_, *approvals_, *settings_, *diag_, tasks_, clock_});
  pairing_ = std::make_unique<Pairing>(
      Pairing::Deps{auth_, *limiter_, *settings_, *bus_, deviceName_, version_});
  deviceRequests_ = std::make_unique<DeviceRequests>();
  // The attached devices, from adb, looked up at most once per cache period.
  adb_ = std::make_unique<ADBDeviceCache>(&discovery::ListADBDevices);
  relays_ = std::make_unique<RelayState>(RelayState::Deps{*settings_, *pairing_});
  gwKey_ = std::make_unique<GatewayKey>();
  gwSessions_ = std::make_unique<GatewaySessions>();
  const SessionRoutesDeps sessionDeps{store_,    registry_, *sessions_, *runs_,
                                      *turns_,   *settings_, *bus_,     tasks_};
  const DiagnosticsDeps diagDeps{deviceName_, version_, *settings_, *pairing_,
                                 *runs_,      *approvals_, *diag_};

  // Without an authority nothing can pair: the pairing route is then unknown, and answered
  // like every unsigned request.
  if (auth_) AddPairingRoutes(table_, *pairing_);
  AddHealthRoutes(table_, {*settings_, registry_, deviceName_, version_});
  AddHubEventRoutes(table_, *bus_);
  AddApprovalRoutes(table_, *approvals_);
  AddSessionRoutes(table_,
                   {store_, registry_, *sessions_, *runs_, *turns_, *settings_, *bus_, tasks_});
  // Risky terminal commands wait for the user's decision through the same broker.
  AddTerminalRoutes(table_, {*settings_, *terminalRuns_, approvals_->handler()});
  AddUploadRoutes(table_, {*settings_, tasks_});
  AddGitRoutes(table_, {*sessions_, *settings_});
  AddPreviewRoutes(table_, *settings_);
  AddDiagnosticsRoutes(table_, diagDeps);
  // The local API's key, empty until the data directory is set.
  ConsoleStateDeps stateDeps{deviceName_, version_,     auth_,       *settings_, *pairing_,
                             *adb_,       *deviceRequests_, sessionDeps, tasks_,
                             [key = gwKey_.get()] { return key->getGatewayKey(); }};
  AddConsoleRoutes(table_, ConsoleDeps{localToken_, stateDeps, *bus_, *approvals_, *diag_,
                                       *sync_, *relays_, *gwSessions_, clock_});
  AddSyncRoutes(table_, *sync_);
  AddCacheFlushRoutes(table_, *sessions_);
  AddArtifactRoutes(table_, brainDir_);
  AddRelayDeviceRoutes(table_, *relays_);
}

void Server::Shutdown() {
  EndTerminalCommands();
  tasks_.Shutdown();
}

void Server::EndTerminalCommands() {
  const size_t left = terminalRuns_->shutdown(base::Timing().terminalShutdownWait);
  if (left > 0) base::Logf("[terminal] {} command(s) still ending at shutdown", left);
}

httpx::Handler Server::AsHandler() {
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak](httpx::ResponseWriter& w, httpx::Request& r) {
    if (auto s = weak.lock()) s->ServeHTTP(w, r);
  };
}

void Server::ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r) {
  if (isConsolePath(r.path)) {
    // The row decides what the gate asks for; a path without one asks for the token.
    const RouteTable::ConsoleMatch match = table_.FindConsole(r);
    if (admitConsoleRequest(w, r, match.access(), localToken_, *gwKey_)) {
      RouteTable::ServeConsole(match, w, r);
    }
    return;
  }
  serveDevice(w, r);
}

void Server::serveDevice(httpx::ResponseWriter& w, httpx::Request& r) {
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Headers",
        "Content-Type, X-Quorvane-Device, X-Quorvane-Ts, X-Quorvane-Nonce, X-Quorvane-Sig, "
        "X-Quorvane-Sig-Ver");
  h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }

  const std::string client = clientIP(r);
  if (limiter_->IsBlocked(client)) {
    writePlainError(w, 429, "too many failed attempts, try later");
    return;
  }
  if (table_.ServeUnsigned(w, r)) return;
  if (auto st = authenticateDevice(r, auth_.get(), *replay_); !st) {
    limiter_->RecordFailure(client);
    writePlainError(w, 401, st.error().Message());
    return;
  }
  limiter_->Reset(client);
  // Revoking the device ends this request, event streams included.
  auto [ctx, cancel] = base::Context::WithCancel(r.ctx);
  r.ctx = ctx;
  const uint64_t open = deviceRequests_->add(requestDeviceID(r), cancel);
  struct Close {
    DeviceRequests& requests;
    uint64_t token;
    base::CancelFunc cancel;
    ~Close() {
      requests.remove(token);
      cancel();
    }
  } close{*deviceRequests_, open, cancel};
  table_.ServeSigned(w, r);
}

void Server::SetListenPort(int port) { settings_->setListenPort(port); }
void Server::SetPortNotice(const std::string& notice) { settings_->setPortNotice(notice); }
void Server::SetCustomACPPath(const std::string& path) { settings_->setCustomACPPath(path); }
// The data directory: the gateway's files, the sync document and the session list's cache.
void Server::SetGatewayDataDir(const std::string& dir) {
  gwKey_->load(dir);
  gwSessions_->load(dir);
  sessions_->initSyncAndCaches(dir);
}
void Server::SetRelayConfig(const std::string& relayURL, const std::string& secret) {
  settings_->setRelayTarget(relayURL, secret);
}
void Server::SetRelayManager(std::shared_ptr<relayclient::Manager> manager,
                             std::shared_ptr<store::RelayStore> relays, const std::string& nodeID,
                             const std::string& launchCfgPath) {
  settings_->setRelayWiring(std::move(manager), std::move(relays), nodeID, launchCfgPath);
  relays_->setWiredNodeID(nodeID);
}
void Server::SetBridgeNodeID(const std::string& nodeID) { relays_->setOwnNodeID(nodeID); }
void Server::SetPairURIBuilder(PairURIBuilder builder) { pairing_->setBuilder(std::move(builder)); }
void Server::SetUpdatePrefix(const std::string& prefix) { settings_->setUpdatePrefix(prefix); }
void Server::SetShowWindowHandler(std::function<void()> fn) {
  settings_->setShowWindowHandler(std::move(fn));
}
void Server::SetBeforeRestartHandler(std::function<void()> fn) {
  settings_->setBeforeRestartHandler(std::move(fn));
}
void Server::StartRelay() { settings_->applyRelay(); }

}  // namespace quorvane::server
