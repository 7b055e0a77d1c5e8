#pragma once
// The turn dispatcher: a prompt for a session either starts a detached turn at once or joins the
// session's queue. The turn task runs the risk check, the approval wait and the agent, stores
// the answer (or, for a turn that ended without one, how it ended), and after a successful turn
// starts the session's next queued prompt. Its tasks
// belong to the server's task group, and every turn ends when the group shuts down.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "provider/core/types.h"
#include "server/approvals/risk_approval.h"
#include "server/kit/http_error.h"
#include "server/runs/run.h"
#include "server/index/sessions_index.h"

namespace quorvane::provider {
class AgentProvider;
class Registry;
}
namespace quorvane::store {
class SessionStore;
}

namespace quorvane::server {

class ApprovalBroker;
class DiagLog;
class RunRegistry;
class Settings;

// The longest prompt, in bytes, that a device, the console or the local API may send: several
// times any agent's whole context, short enough that a few of them in a session's queue or
// history stay affordable.
inline constexpr size_t kMaxPromptBytes = 1 << 20;
// The refusal of a longer prompt, answered with 413.
std::string promptTooLongMessage();

// Bytes of events (answer, thoughts, tools, statuses, session ids: eventBytes in run.h) one
// device or console turn takes from its agent: far more than any answer a person reads. Past it the agent is stopped and the turn
// ends with outputTooLargeMessage(), so that an agent that never stops talking cannot fill the
// bridge's memory or its store.
inline constexpr size_t kTurnTextBytes = 16 << 20;
static_assert(kRunBacklogBytes >= kTurnTextBytes + kMaxPromptBytes,
              "a run's backlog holds its prompt and everything its turn may take");
// The longest agent-side session id a turn takes from its agent. Real ones are a few dozen
// bytes (UUIDs of 36, or a short prefix and a UUID); a longer one is refused: it becomes no run
// key, is not stored and does not reach the readers.
inline constexpr size_t kMaxAgentSessionIdBytes = 256;
// "the agent's output passed 16 MiB; the turn was stopped", for a bound of `bytes`.
std::string outputTooLargeMessage(size_t bytes);

// One prompt for one session, as the dispatcher needs it.
struct TurnSpec {
  std::string sessionId;
  SessionDetail detail;  // the session as it was loaded
  std::shared_ptr<provider::AgentProvider> provider;
  std::string workdir;  // checked (resolveSessionWorkdir)
  std::string prompt;
  std::string model;
  std::string reasoningEffort;
  std::string source;  // "mobile" or "desktop"
};

// The folder a turn of this session runs in: a bridge session's workspace must lie within an
// allowed folder; an agent's own session runs where the agent put it. Either way the folder must
// exist as a directory: an agent never starts anywhere else in its place.
base::Result<std::string> resolveSessionWorkdir(const SessionDetail& detail,
                                                const std::vector<std::string>& allowedDirs);

// A turn of session `id` as far as the session decides it, looked up in this order: the session
// (404 "session not found"), its agent (400 "provider unavailable") and its checked folder
// (403). Prompt, model, effort and source are left for the caller.
HttpResult<TurnSpec> sessionTurnSpec(SessionsIndex& sessions, const provider::Registry* registry,
                                     const std::vector<std::string>& allowedDirs,
                                     const std::string& id);

// Runs one turn of `agent`: the way every turn of the bridge calls an agent. A missing agent
// ("unknown provider") or an adapter that throws ("agent failed: ...") ends the turn with an
// error instead of taking the bridge down.
provider::TurnOutcome runAgentTurn(const std::shared_ptr<provider::AgentProvider>& agent,
                                   const base::ContextPtr& ctx,
                                   const provider::TurnRequest& request,
                                   const provider::EventCallback& emit);

class TurnDispatcher {
 public:
  struct Deps {
    std::shared_ptr<store::SessionStore> store;
    std::shared_ptr<provider::Registry> registry;  // may be null
    RunRegistry& runs;
    SessionsIndex& sessions;
    ApprovalBroker& approvals;
    const Settings& settings;
    DiagLog& diag;
    base::TaskGroup& tasks;
    base::ClockPtr clock;
    size_t turnTextBytes = kTurnTextBytes;  // tests shrink it
  };
  explicit TurnDispatcher(Deps deps) : deps_(std::move(deps)) {}

  struct Outcome {
    std::shared_ptr<DetachedRun> run;  // the started run, or null
    // The requester's reader of the started run, taken before the turn began, so that it
    // sees every event as it came (a later reader gets the merged backlog).
    DetachedRun::Subscription subscription;
    bool queued = false;
    // The session was busy and its queue already held kMaxQueuedTurns: nothing was started or
    // queued.
    bool queueFull = false;
    std::vector<QueuedTurn> queue;  // the session's queue after queuing
  };
  // Starts the turn at once, or queues it behind the session's active run.
  Outcome dispatchOrEnqueueTurn(TurnSpec spec);
  // Starts the session's next queued turn on a task of its own (see tryAdvanceQueue).
  void scheduleQueueAdvance(const std::string& sessionId);
  // Waits for the queue-advance delay, then starts the session's next queued turn when the
  // session is idle. Blocks.
  void tryAdvanceQueue(const std::string& sessionId);

 private:
  struct TurnCollectors;

  void launchDetachedTurn(base::ContextPtr ctx, std::shared_ptr<DetachedRun> run, TurnSpec spec);
  // Stores a bridge session's prompt on a task of its own; ready once it is stored (at once for
  // other sessions).
  std::shared_future<void> storePrompt(const TurnSpec& spec);
  void runTurnTask(const base::ContextPtr& ctx, const std::shared_ptr<DetachedRun>& run,
                   const TurnSpec& spec, base::SteadyClock::time_point launchedAt,
                   const std::shared_future<void>& promptStored);
  // The turn's steps; gives the run's last event ("done" only after a stored answer).
  provider::StreamEvent playTurn(const base::ContextPtr& ctx,
                                 const std::shared_ptr<DetachedRun>& run, const TurnSpec& spec,
                                 base::SteadyClock::time_point launchedAt,
                                 const std::shared_future<void>& promptStored);
  // A risky prompt waits for the user; its texts go out as the run's status events.
  base::Result<RiskCheck> approvePrompt(const base::ContextPtr& ctx, DetachedRun& run,
                                        const TurnSpec& spec);
  // The agent's events to the run, its session id to the registry and store, its trace to
  // `collectors`.
  provider::EventCallback collectingEmit(const std::shared_ptr<DetachedRun>& run,
                                         const TurnSpec& spec,
                                         const std::shared_ptr<TurnCollectors>& collectors);
  // The turn's diagnostics entry.
  void recordTurn(const TurnSpec& spec, const provider::TurnOutcome& outcome,
                  base::SteadyClock::time_point launchedAt);
  // A bridge session's answer with the trace collected for it.
  void storeAnswer(const TurnSpec& spec, const provider::TurnResult& result,
                   TurnCollectors& collectors);
  // What the record says of a turn that ended without an answer: `error` (the run's last text),
  // or that the user stopped it or the bridge shut down.
  std::string endingNote(const base::ContextPtr& ctx, const std::string& error) const;
  // What a bridge session keeps of a turn that ended without an answer: an assistant message
  // with the start of the answer and the trace so far (none without `collectors`), and `note`
  // in brackets as its last paragraph.
  void storeEndedTurn(const TurnSpec& spec, const std::string& remoteSessionId,
                      TurnCollectors* collectors, const std::string& note);
  // A turn's own context: the turn time limit, ended too when the task group shuts down.
  std::pair<base::ContextPtr, base::CancelFunc> turnContext() const;
  void endRun(const std::shared_ptr<DetachedRun>& run, const TurnSpec& spec);

  Deps deps_;
};

}  // namespace quorvane::server
