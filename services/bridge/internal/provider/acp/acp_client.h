#pragma once
// The Agent Client Protocol client: one record per agent program and argument list, shared by
// every session and turn of that agent. The record outlives its process: the process starts on
// the first call that needs it, may be stopped (idle, shutdown, crash, recovery) and starts
// again at the next call, while the record keeps its per-session state.
//
// The pieces live in files of their own: the process and connection here (acp_client.cpp),
// sessions and turns (acp_turn.cpp), updates and the agent's requests (acp_updates.cpp,
// acp_requests.cpp), configuration options (acp_config.cpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/time.h"
#include "provider/core/stop_scope.h"
#include "provider/core/supervisor.h"
#include "provider/core/types.h"

namespace quorvane::provider {

class ProviderHost;
class StdioRpc;
struct RpcMessage;

// The newest change time of an agent's own files for a session; zero when nothing is known.
using DiskMtimeFn = std::function<base::TimePoint(const std::string& sessionId)>;

// How the shared client of an agent is made: its record fields and the key it is kept under.
struct ACPClientSpec {
  std::string providerId;
  std::string displayName;     // empty: the provider id
  std::string program;
  std::vector<std::string> args;
  std::string effortConfigId;  // empty: "thought_level"
  std::string clientKey;
  DiskMtimeFn diskMtime;       // empty for every agent but Antigravity
};

// One session the current process holds.
struct ACPLoadedSession {
  std::string model;   // the session's model option value, as reported or last set
  std::string effort;  // the session's effort option value, likewise
  // Every accepted spelling of a model -> the option value to send.
  std::map<std::string, std::string> modelValueMap;
  base::SteadyClock::time_point lastUsed{};
  base::TimePoint diskMtime{};  // the files' time when last synchronised; zero when unknown
};

// What parseACPConfigState reads from a session/new, session/resume or session/load result.
struct ACPConfigState {
  std::string model;
  std::string effort;
  std::map<std::string, std::string> modelValueMap;
};
ACPConfigState parseACPConfigState(const base::Json& result);
// Adds the choices of an options array (groups included) to the map.
void collectACPModelValues(const base::Json& options, std::map<std::string, std::string>& map);
// The option value for a model: mapped as given, else lower-cased, else the model itself.
std::string resolveACPModelValue(const ACPLoadedSession* session, std::string_view model);

// Tests on an error's text.
bool isACPMethodUnsupported(const base::Error& err);
bool isACPTransportClosed(const base::Error& err);
bool isTrajectoryNotFound(const base::Error& err);

// The state of one turn, shared with the update handler.
struct ACPTurnState {
  base::Mutex mu;
  std::string answer GUARDED_BY(mu);
  std::set<std::string> seenToolIds GUARDED_BY(mu);
  std::string lastToolKey GUARDED_BY(mu);
  // Something of the turn reached the agent's tools or the user: a tool call (shown or not), a
  // thought or a permission question. Recovery then never sends the prompt again.
  bool touched GUARDED_BY(mu) = false;
  std::string sessionId GUARDED_BY(mu);  // the session the turn runs on now
  EventCallback emit;
  // Ends with the turn: a permission question of the turn's session waits no longer.
  base::ContextPtr scope;
};
// Turns one "session/update" params object into the turn's events.
void handleACPUpdate(const base::Json& params, ACPTurnState& turn);
// Trimmed; "File /C:/x" becomes "File C:/x".
std::string normalizeACPToolTitle(std::string_view title);

// The options a permission request offers, as the client picks them.
struct ACPPermissionChoice {
  std::string allow;   // "allow_once" when offered, else the first allow kind, else the first
  std::string reject;  // the first reject or deny kind; empty when none
};
ACPPermissionChoice chooseACPPermissionOptions(const base::Json& options);
// The reply to a permission request: "selected" with the option, "cancelled" without one.
base::Json acpPermissionReply(const base::Json& id, const std::string& optionId);

class ACPClient : public SupervisedClient,
                     public std::enable_shared_from_this<ACPClient> {
 public:
  // The client lives in its host's supervisor and runs its tasks on the host's task group: use
  // it only while holding the host.
  static std::shared_ptr<ACPClient> Make(const ACPClientSpec& spec, ProviderHost& host);
  ~ACPClient() override;
  ACPClient(const ACPClient&) = delete;
  ACPClient& operator=(const ACPClient&) = delete;

  const std::string& displayName() const { return displayName_; }
  const std::string& program() const { return bin_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::string& effortConfigId() const { return effortConfigId_; }

  // ---- process and connection ----
  // Makes sure the process runs and has answered "initialize" (within the timing table's
  // acpInitializeTimeout inside ctx). Concurrent callers wait for one start. Nothing starts
  // for a context that has ended.
  base::Status ensureStarted(const base::ContextPtr& ctx);
  // ensureStarted, then one request and its reply.
  base::Result<base::Json> call(const base::ContextPtr& ctx, std::string_view method,
                                base::Json params);
  // Queues one message (a notification) for the current process, without waiting for it.
  base::Status sendJSON(const base::Json& message);
  void setPinned(bool pinned);
  void touch();
  // How many processes this client started (a warm turn starts none).
  int64_t processStarts() const { return processStarts_.load(); }

  // SupervisedClient
  std::string providerID() const override { return providerId_; }
  std::pair<bool, int64_t> runningProcess() const override;
  // Also ends every turn, warm-up and permission question under way, with an error.
  void shutdown() override;
  void reapIfIdle(base::Duration idle) override;

  // ---- sessions and turns ----
  TurnOutcome runTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit);
  // Resumes or loads the session without events; the outcome is not reported.
  void warmSession(const base::ContextPtr& ctx, std::string_view sessionId,
                   std::string_view workdir);

  // ---- permission modes ----
  // The mode (trimmed, lower-cased), the approver, the scope of a session's latest turn (a
  // context that ends with it; null: none) and that turn's state, which a permission question
  // marks as touched; an empty mode without an approver removes the entry.
  void setSessionPerm(const std::string& sessionId, std::string_view mode,
                      ApprovalHandler approve = {}, base::ContextPtr turnScope = nullptr,
                      std::weak_ptr<ACPTurnState> turnState = {});

 private:
  // A resume under way; closed when it ends, whatever its outcome, and waiters look again.
  struct InFlight {
    base::Channel<bool> done{1};
  };
  using Subscriber = std::function<void(const RpcMessage&)>;

  ACPClient(const ACPClientSpec& spec, ProviderHost& host);
  void init();

  // Connection (acp_client.cpp).
  // Ends the current process; the sessions it held are forgotten first.
  void resetLocked() REQUIRES(mu_);
  void forgetLoadedSessions();
  void onClosed(uint64_t generation);
  void onNotification(RpcMessage&& msg);

  // The agent's requests (acp_requests.cpp).
  void handleServerRequest(RpcMessage&& msg);
  void refuseServerRequest(RpcMessage&& msg);
  void answerPermission(const RpcMessage& msg, bool refuseAll);
  // Withdraws the questions put to the user for requests of the process `generation`: the one
  // with `requestId` (the agent cancelled it), or every one (null: the process ended).
  void withdrawPermissions(uint64_t generation, const base::Json* requestId);

  // Sessions (acp_turn.cpp).
  base::Result<std::pair<std::string, ACPLoadedSession>> ensureSession(
      const base::ContextPtr& ctx, const std::string& sessionId, const std::string& workdir,
      const EventCallback& emit);
  base::Result<ACPLoadedSession> resumeSingleFlight(const base::ContextPtr& ctx,
                                                    const std::string& sessionId,
                                                    const std::string& workdir,
                                                    const EventCallback& emit);
  bool isSessionDiskStale(const std::string& sessionId, const ACPLoadedSession& session) const;
  bool busy() const;  // a turn, resume or new session runs on this client
  void status(const EventCallback& emit, const base::TextDef& said) const;
  void forgetSession(const std::string& sessionId);
  void setSubscriber(const std::string& sessionId, std::shared_ptr<Subscriber> sub);
  void removeSubscriber(const std::string& sessionId);

  // The steps of a turn (acp_turn.cpp).
  // The model and effort the request asks for, set through the session's options.
  void applyTurnOptions(const base::ContextPtr& ctx, const std::string& sessionId,
                        const ACPLoadedSession& session, const TurnRequest& request);
  // "session/prompt", and once more after a lost session or the agent's death, only when
  // nothing of the turn reached the user (after a death the turn's session may change).
  base::Result<base::Json> promptTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                                      const std::string& workdir,
                                      const std::shared_ptr<Subscriber>& subscriber,
                                      const std::shared_ptr<ACPTurnState>& turn,
                                      std::string& sessionId);
  // The session's files' time after a turn, so that the turn's own writes are not taken for
  // another program's.
  void recordDiskMtime(const std::string& sessionId);

  const std::string providerId_;
  const std::string displayName_;
  const std::string bin_;
  const std::vector<std::string> args_;
  const std::string effortConfigId_;
  const DiskMtimeFn diskMtimeFn_;
  const base::ClockPtr clock_;
  base::TaskGroup& tasks_;  // the host's

  std::shared_ptr<StdioRpc> rpc_;  // set once in init(); its own locks are in stdio_rpc.h

  // Locks, in the order they may be taken: mu_, then subMu_ / loadedMu_ / permMu_ (leaves;
  // never two of these at once). rpc_'s locks come after any of them, the supervisor's
  // clientsMu_ before all of them; a turn's ACPTurnState::mu is taken under none of them.
  // mu_ also orders the start and stop of the process (a stop first ends the current process
  // without it, so that a start waiting on an agent gives way).
  mutable base::Mutex mu_ ACQUIRED_BEFORE(subMu_, loadedMu_, permMu_);
  bool pinned_ GUARDED_BY(mu_) = false;
  base::SteadyClock::time_point lastActive_ GUARDED_BY(mu_) = {};

  mutable base::SharedMutex subMu_;
  std::map<std::string, std::shared_ptr<Subscriber>> subs_ GUARDED_BY(subMu_);

  mutable base::Mutex loadedMu_;
  std::map<std::string, ACPLoadedSession> loaded_ GUARDED_BY(loadedMu_);
  std::map<std::string, std::shared_ptr<InFlight>> inFlight_ GUARDED_BY(loadedMu_);
  int creating_ GUARDED_BY(loadedMu_) = 0;  // session/new requests under way

  struct SessionPolicy {
    std::string mode;
    ApprovalHandler approve;
    base::ContextPtr turn;  // the latest turn's scope; null when none was given
    std::weak_ptr<ACPTurnState> turnState;  // that turn's state; empty when none was given
  };
  mutable base::SharedMutex permMu_;
  std::map<std::string, SessionPolicy> sessionPerms_ GUARDED_BY(permMu_);
  // The permission questions waiting for the user, by a number of their own.
  struct Asking {
    uint64_t generation = 0;
    std::string requestId;  // the request's id as JSON text
    base::CancelFunc withdraw;  // does not block and takes no lock of the client
  };
  std::map<uint64_t, Asking> asking_ GUARDED_BY(permMu_);
  uint64_t nextAsking_ GUARDED_BY(permMu_) = 0;

  std::atomic<bool> preferSessionLoad_{false};
  std::atomic<int64_t> processStarts_{0};
  StopScope work_;  // turns, warm-ups and permission questions under way; its lock is a leaf
};

// The shared client kept under the record's client key, made on first use (it starts nothing).
std::shared_ptr<ACPClient> getACPClient(ProviderHost& host, const ACPClientSpec& spec);

}  // namespace quorvane::provider
