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
#include "relayclient/manager.h"
#include "security/auth_manager.h"
#include "security/rate_limiter.h"
#include "security/replay_guard.h"
#include "server/agents/agent_routes.h"
#include "server/agents/agent_state.h"
#include "server/approvals/approval_broker.h"
#include "server/approvals/approval_routes.h"
#include "server/console/adb_cache.h"
#include "server/console/console_routes.h"
#include "server/console/console_state.h"
#include "server/events/hub_events.h"
#include "server/gate/authenticate.h"
#include "server/gate/client_address.h"
#include "server/gate/console_gate.h"
#include "server/gate/device_requests.h"
#include "server/gateway/gateway_key.h"
#include "server/gateway/gateway_routes.h"
#include "server/gateway/gateway_sessions.h"
#include "server/index/sessions_index.h"
#include "server/index/workspace_sync.h"
#include "server/kit/reply.h"
#include "server/relay/relay_routes.h"
#include "server/relay/relay_state.h"
#include "server/runs/run_registry.h"
#include "server/sessions/session_routes.h"
#include "server/settings/settings.h"
#include "server/settings/settings_routes.h"
#include "server/status/status_routes.h"
#include "server/tools/artifact_routes.h"
#include "server/tools/git_routes.h"
#include "server/tools/preview_routes.h"
#include "server/tools/terminal.h"
#include "server/tools/terminal_routes.h"
#include "server/tools/upload_routes.h"
#include "server/turns/turn_diag_log.h"
#include "server/turns/turn_dispatch.h"
#include "server/update/update_routes.h"
#include "store/session_store.h"

namespace quorvane::server {

std::shared_ptr<Server> Server::New(ServerConfig config) {
  auto s = std::make_shared<Server>(Private{});
  s->deviceName_ = std::move(config.deviceName);
  s->version_ = std::move(config.version);
  s->auth_ = std::move(config.auth);
  s->registry_ = std::move(config.registry);
  // Without a store file (tests of other areas) sessions live in memory only.
  s->store_ = config.store ? std::move(config.store) : *store::SessionStore::NewSessionStore("");
  s->clock_ = config.clock ? std::move(config.clock) : base::RealClock();
  s->localToken_ = generateLocalToken();
  s->replay_ = std::make_shared<security::ReplayGuard>();
  s->limiter_ = std::make_shared<security::RateLimiter>();
  s->brainDir_ = discovery::DefaultAntigravityBrainDir();
  s->build(config);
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

void Server::build(ServerConfig& cfg) {
  // The areas, each made once with what it needs.
  settings_ = std::make_unique<Settings>(Settings::Initial{
      std::move(cfg.allowedDirs), cfg.listenPort, cfg.portNotice, cfg.customACPPath,
      cfg.launchFile, {cfg.relay.url, cfg.relay.secret, cfg.relay.nodeID}});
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
  pairing_ = std::make_unique<Pairing>(Pairing::Deps{auth_, *limiter_, *settings_, *bus_,
                                                     deviceName_, version_,
                                                     std::move(cfg.pairURI)});
  deviceRequests_ = std::make_unique<DeviceRequests>();
  // The attached devices, from adb, looked up at most once per cache period.
  adb_ = std::make_unique<ADBDeviceCache>(&discovery::ListADBDevices);
  // The tunnel serves its requests through this server's entry.
  std::shared_ptr<relayclient::Manager> tunnel =
      cfg.relay.tunnel ? cfg.relay.tunnel(AsHandler()) : nullptr;
  const std::string ownNodeID = base::TrimSpace(cfg.relay.ownNodeID).empty()
                                    ? cfg.relay.nodeID
                                    : cfg.relay.ownNodeID;
  relays_ = std::make_unique<RelayState>(
      RelayState::Deps{*settings_, *pairing_, cfg.relay.profiles, std::move(tunnel), ownNodeID});
  gwKey_ = std::make_unique<GatewayKey>();
  gwSessions_ = std::make_unique<GatewaySessions>();
  agents_ = std::make_unique<AgentState>(AgentState::Deps{registry_, *settings_});
  // The data folder's files: the local API's key and sessions, the sessions' queued prompts,
  // the sync document and the session list's cache.
  if (!cfg.dataDir.empty()) {
    gwKey_->load(cfg.dataDir);
    runs_->keepQueuesIn(cfg.dataDir, kMaxPromptBytes);
    gwSessions_->load(cfg.dataDir);
    sessions_->initSyncAndCaches(cfg.dataDir);
  }

  // Each area adds all its rows, the device's and the console's.
  const SessionRoutesDeps sessionDeps{store_,     registry_, *sessions_, *runs_, *turns_,
                                      *settings_, *bus_,     tasks_,     *sync_};
  AddPairingRoutes(table_, *pairing_, *deviceRequests_);
  AddStatusRoutes(table_, {{*settings_, cfg.relay.profiles, registry_, deviceName_, version_},
                           {deviceName_, version_, *settings_, *pairing_, *runs_, *approvals_,
                            *diag_}});
  AddSettingsRoutes(table_, *settings_);
  AddHubEventRoutes(table_, *bus_);
  AddApprovalRoutes(table_, *approvals_);
  AddSessionRoutes(table_, sessionDeps);
  // Risky terminal commands wait for the user's decision through the same broker.
  AddTerminalRoutes(table_, {*settings_, *terminalRuns_, approvals_->handler()});
  AddUploadRoutes(table_, {*settings_, tasks_, auth_.get()});
  AddGitRoutes(table_, {*sessions_, *settings_});
  AddPreviewRoutes(table_, *settings_);
  AddArtifactRoutes(table_, brainDir_);
  AddGatewayRoutes(table_, {*gwSessions_, registry_, *settings_, *approvals_, tasks_});
  AddAgentRoutes(table_, {*agents_, registry_, *settings_, tasks_});
  AddRelayRoutes(table_, {*relays_, version_});
  AddUpdateRoutes(table_, {version_, *settings_, *relays_, tasks_, clock_, cfg.host.updatePrefix,
                           std::move(cfg.host.beforeRestart), std::move(cfg.host.update)});
  AddConsoleRoutes(
      table_, ConsoleDeps{localToken_,
                          {deviceName_, version_, auth_, *settings_, *pairing_, *adb_,
                           sessionDeps, tasks_,
                           [key = gwKey_.get()] { return key->getGatewayKey(); },
                           std::move(cfg.host.showWindow)}});
}

void Server::Shutdown() {
  EndTerminalCommands();
  tasks_.Shutdown();
}

size_t Server::DrainRelay(base::Duration limit) {
  const auto& manager = relays_->manager();
  return manager ? manager->Drain(limit) : 0;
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

void Server::StartRelay() { relays_->startTunnel(); }

}  // namespace quorvane::server
