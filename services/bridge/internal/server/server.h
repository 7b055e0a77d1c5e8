#pragma once
// The Server: the bridge's HTTP side as a whole. It holds the process-wide wiring (the stores,
// the agent registry, the settings, the route table and the task group), builds every area
// from one configuration with the small set of things it needs, and answers every request,
// whichever way it comes (LAN listener, relay tunnel streams, the desktop window), through one
// entry that does the security checks once. README.md beside this file maps the areas, the table's access kinds and the lock
// order.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "httpx/handler.h"
#include "server/pairing/pairing.h"
#include "server/routing/route_table.h"
#include "server/server_config.h"

namespace quorvane::security {
class ReplayGuard;
class RateLimiter;
}

namespace quorvane::server {

class ADBDeviceCache;
class AgentState;
class ApprovalBroker;
class DeviceRequests;
class DiagLog;
class EventBus;
class GatewayKey;
class GatewaySessions;
class RelayState;
class RunRegistry;
class SessionsIndex;
class Settings;
class TerminalRuns;
class TurnDispatcher;
class WorkspaceSync;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Builds every area from `config`, which start-up fills in whole; nothing of it changes
  // afterwards except what the console itself changes (the allowed folders, the relay target).
  static std::shared_ptr<Server> New(ServerConfig config);
  // Runs Shutdown. The bridge process never gets here: start-up's one shutdown calls Shutdown
  // itself and then ends the process without destructors; owners that drop a server (tests)
  // get the same end from the destructor.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The entry for every request.
  void ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r);
  httpx::Handler AsHandler();
  // Ends every running terminal command (see EndTerminalCommands), then cancels every turn and
  // task of the server and joins them; each turn writes its record to the stores as it ends.
  // Requests served afterwards start no turn. Safe from a task of the server itself (the
  // restart after an update): that task is not waited for. Later calls only wait.
  void Shutdown();
  // Ends every running terminal command, and every later one at once; each stream ends with
  // the events of a cancelled command. Waits a few seconds at most for those last events.
  void EndTerminalCommands();

  const std::string& LocalToken() const { return localToken_; }

  // Connects the relay tunnel to the configured relay (nothing without a tunnel or a URL).
  void StartRelay();
  // Drains the requests served through the relay tunnel (relayclient::Manager::Drain); 0
  // without a tunnel.
  size_t DrainRelay(base::Duration limit);

  // The pairing, which start-up shows in the terminal and renews on its refresh.
  Pairing& pairing() { return *pairing_; }

  // For tests (and benchmarks) only: the areas, the table and the tasks still running (turns,
  // queue advances, warm-ups, pruning).
  const std::string& VersionForTest() const { return version_; }
  Settings& settingsForTest() { return *settings_; }
  EventBus& busForTest() { return *bus_; }
  RunRegistry& runsForTest() { return *runs_; }
  ApprovalBroker& approvalsForTest() { return *approvals_; }
  SessionsIndex& sessionsForTest() { return *sessions_; }
  GatewayKey& gatewayKeyForTest() { return *gwKey_; }
  GatewaySessions& gatewaySessionsForTest() { return *gwSessions_; }
  TurnDispatcher& turnsForTest() { return *turns_; }
  DiagLog& diagLogForTest() { return *diag_; }
  const RouteTable& routeTableForTest() const { return table_; }
  size_t runningTasksForTest() const { return tasks_.Running(); }

 private:
  struct Private {};

 public:
  explicit Server(Private);

 private:
  void build(ServerConfig& config);
  void serveDevice(httpx::ResponseWriter& w, httpx::Request& r);

  // Fixed once New returns.
  std::string deviceName_;
  std::string version_;
  std::string localToken_;
  std::shared_ptr<security::AuthManager> auth_;
  std::shared_ptr<provider::Registry> registry_;
  std::shared_ptr<store::SessionStore> store_;
  base::ClockPtr clock_;
  std::shared_ptr<security::ReplayGuard> replay_;
  std::shared_ptr<security::RateLimiter> limiter_;
  RouteTable table_;
  std::string brainDir_;  // Antigravity's brain directory; empty: not read

  // The areas; each guards its own state.
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<EventBus> bus_;
  std::unique_ptr<DiagLog> diag_;
  std::unique_ptr<RunRegistry> runs_;
  std::unique_ptr<ApprovalBroker> approvals_;
  std::unique_ptr<WorkspaceSync> sync_;
  std::unique_ptr<SessionsIndex> sessions_;
  std::unique_ptr<TerminalRuns> terminalRuns_;
  std::unique_ptr<TurnDispatcher> turns_;
  std::unique_ptr<Pairing> pairing_;
  std::unique_ptr<DeviceRequests> deviceRequests_;
  std::unique_ptr<ADBDeviceCache> adb_;
  std::unique_ptr<RelayState> relays_;
  std::unique_ptr<GatewayKey> gwKey_;
  std::unique_ptr<GatewaySessions> gwSessions_;
  std::unique_ptr<AgentState> agents_;

  // Declared last, so destroyed first: every task ends before the areas it uses.
  base::TaskGroup tasks_;
};

}  // namespace quorvane::server
