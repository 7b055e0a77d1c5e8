#include "server/turns/turn_dispatch.h"

#include <atomic>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/registry.h"
#include "security/workdir.h"
#include "server/approvals/approval_broker.h"
#include "server/approvals/risk_approval.h"
#include "server/runs/run_registry.h"
#include "server/settings/settings.h"
#include "server/turns/turn_diag_log.h"
#include "store/session_store.h"
#include "server/turns/texts.h"

namespace quorvane::server {

using provider::StreamEvent;

namespace {

// Per turn, the stored thought trace stops growing past this many bytes (by up to one piece).
constexpr size_t kTurnThoughtBytes = 8192;

// What a turn's status says about a risky prompt or tool call and its approval.
RiskApprovalTexts riskTexts() {
  return {.waiting = texts::kRiskWaiting,
          .approved = texts::kRiskApproved,
          .denied = texts::kRiskRejected,
          .failed = texts::kRiskNotApproved};
}

StreamEvent event(std::string_view type, std::string text = "", std::string remoteSessionId = "") {
  return StreamEvent{std::string(type), std::move(text), "", std::move(remoteSessionId)};
}

void logStoreFailure(const base::Status& st, std::string_view what, const std::string& sessionId) {
  if (!st) base::Logf("[session] {} of {} not saved: {}", what, sessionId, st.error().Message());
}


// The folder a turn of a session from `source` runs in: the bridge's own sessions stay within
// the allowed folders; an agent's own sessions run where the agent put them.
base::Result<std::string> resolveRunDir(std::string_view source, const std::string& workdir,
                                        const std::vector<std::string>& allowedDirs) {
  if (source != "bridge") {
    if (auto st = security::CheckRunDir(workdir); !st) return base::Fail(st.error());
    return workdir;
  }
  return security::ValidateRunDir(workdir, allowedDirs);
}

}  // namespace

// What a turn keeps of the agent's trace for the stored answer, and what it has taken from the
// agent so far.
struct TurnDispatcher::TurnCollectors {
  explicit TurnCollectors(size_t textBytes) : textCap(textBytes) {}

  const size_t textCap;
  base::Mutex mu;
  std::string thought GUARDED_BY(mu);
  std::vector<store::ToolStep> steps GUARDED_BY(mu);
  // The answer's start, as much as a stored message holds: what is kept should the turn be
  // stopped at the text bound.
  std::string head GUARDED_BY(mu);
  size_t produced GUARDED_BY(mu) = 0;   // eventBytes taken from the agent
  bool stopped GUARDED_BY(mu) = false;  // the agent passed textCap and was stopped
  // Some agents announce their session id with every event: a store that cannot keep it (the
  // session was deleted meanwhile) is logged once for the turn.
  std::atomic<bool> sessionIdFailureLogged{false};
  bool idRefused GUARDED_BY(mu) = false;  // a session id too long was refused (and logged)

  // An agent session id of `bytes` was refused; the first refusal of the turn is logged.
  void refuseId(size_t bytes, const std::string& sessionId) {
    {
      base::MutexLock lock(mu);
      if (std::exchange(idRefused, true)) return;
    }
    base::Logf("[session] the agent's session id for {} was refused: {} bytes (at most {})",
               sessionId, bytes, kMaxAgentSessionIdBytes);
  }

  // Keeps what the stored answer needs of one event.
  void collect(const StreamEvent& ev) REQUIRES(mu) {
    if (ev.type == provider::kEventDelta) {
      if (head.size() < store::kMaxMessageBytes) {
        head.append(ev.text, 0, store::kMaxMessageBytes - head.size());
      }
    } else if (ev.type == provider::kEventThought) {
      if (!ev.text.empty() && thought.size() < kTurnThoughtBytes) thought += ev.text;
    } else if (ev.type == provider::kEventTool) {
      std::string name(base::TrimSpace(ev.toolName));
      if (name.empty()) name = "tool";
      if (steps.size() < store::kMaxToolSteps) {
        steps.push_back({std::move(name), std::string(base::TrimSpace(ev.text))});
      }
    }
  }
};

base::Result<std::string> resolveSessionWorkdir(const SessionDetail& detail,
                                                const std::vector<std::string>& allowedDirs) {
  return resolveRunDir(detail.Source, detail.Workdir, allowedDirs);
}

HttpResult<TurnSpec> sessionTurnSpec(SessionsIndex& sessions, const provider::Registry* registry,
                                     const std::vector<std::string>& allowedDirs,
                                     const std::string& id) {
  auto detail = sessions.findSession(id);
  if (!detail) return HttpFail(404, "session not found");
  auto provider = registry ? registry->Get(detail->ProviderID) : nullptr;
  if (!provider) return HttpFail(400, "provider unavailable");
  auto workdir = resolveSessionWorkdir(*detail, allowedDirs);
  if (!workdir) return HttpFail(403, workdir.error());
  TurnSpec spec;
  spec.sessionId = id;
  spec.detail = std::move(*detail);
  spec.provider = std::move(provider);
  spec.workdir = std::move(*workdir);
  return spec;
}

provider::TurnOutcome runAgentTurn(const std::shared_ptr<provider::AgentProvider>& agent,
                                   const base::ContextPtr& ctx,
                                   const provider::TurnRequest& request,
                                   const provider::EventCallback& emit) {
  provider::TurnOutcome outcome;
  if (!agent) {
    outcome.error = base::Error("unknown provider");
    return outcome;
  }
  try {
    outcome = agent->RunTurn(ctx, request, emit);
  } catch (const std::exception& e) {
    // An adapter must not throw; should one do so, the turn still ends and cleans up.
    outcome.error = base::Error(fmt::format("agent failed: {}", e.what()));
  } catch (...) {
    outcome.error = base::Error("agent failed");
  }
  return outcome;
}

std::string outputTooLargeMessage(size_t bytes) {
  return fmt::format(
      "the agent's output passed {}; the turn was stopped",
      bytes % (1 << 20) == 0 ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} bytes", bytes));
}

std::string promptTooLongMessage() {
  return fmt::format("prompt is too long (at most {} bytes)", kMaxPromptBytes);
}

std::pair<base::ContextPtr, base::CancelFunc> TurnDispatcher::turnContext() const {
  return base::Context::WithTimeout(deps_.tasks.Ctx(), base::Timing().turnTimeout);
}

TurnDispatcher::Outcome TurnDispatcher::dispatchOrEnqueueTurn(TurnSpec spec) {
  auto [ctx, cancel] = turnContext();
  auto run = std::make_shared<DetachedRun>(spec.sessionId, spec.detail.RemoteSessionID, spec.prompt,
                                           cancel);
  QueuedTurn turn;
  turn.Prompt = spec.prompt;
  turn.Model = spec.model;
  turn.ReasoningEffort = spec.reasoningEffort;
  turn.Source = spec.source;

  Outcome out;
  auto [registered, queue] = deps_.runs.tryRegisterRunOrEnqueue(run, &turn);
  if (!registered) {
    cancel();
    // Only a queue that was full comes back empty.
    out.queueFull = queue.empty();
    out.queued = !out.queueFull;
    out.queue = std::move(queue);
    return out;
  }
  out.subscription = run->subscribe();
  launchDetachedTurn(ctx, run, std::move(spec));
  out.run = std::move(run);
  return out;
}

void TurnDispatcher::endRun(const std::shared_ptr<DetachedRun>& run, const TurnSpec& spec) {
  run->cancel();
  // The running mark goes first: whoever reads the session after the run left the registry
  // (or after its "session_finished" event) finds it idle.
  deps_.runs.markRunEnd(spec.sessionId, spec.detail.RemoteSessionID);
  deps_.sessions.invalidateSessionsCache();
  deps_.runs.unregisterRun(run);
}

void TurnDispatcher::launchDetachedTurn(base::ContextPtr ctx, std::shared_ptr<DetachedRun> run,
                                        TurnSpec spec) {
  // The prompt is stored beside the turn's start: a store write (the whole file, synced) would
  // otherwise come before the agent's first words, and many turns starting at once would wait
  // for each other's writes. The turn stores nothing else and ends its run only after it.
  std::shared_future<void> promptStored = storePrompt(spec);
  deps_.runs.markRunStart(spec.sessionId, spec.detail.RemoteSessionID);
  deps_.sessions.invalidateSessionsCache();
  deps_.runs.announceRunStarted(run->id);
  const auto launchedAt = base::SteadyClock::now();
  auto shared = std::make_shared<TurnSpec>(std::move(spec));
  const bool started = deps_.tasks.Go([this, ctx, run, shared, launchedAt, promptStored] {
    runTurnTask(ctx, run, *shared, launchedAt, promptStored);
  });
  if (!started) {
    // The bridge is stopping: the turn ends before it began.
    promptStored.wait();
    storeEndedTurn(*shared, "", nullptr, texts::kTurnShutDown);
    endRun(run, *shared);
    run->finish(event(provider::kEventError, "context canceled"));
  }
}

std::shared_future<void> TurnDispatcher::storePrompt(const TurnSpec& spec) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> stored = done->get_future().share();
  if (spec.detail.Source != "bridge") {
    done->set_value();
    return stored;
  }
  auto write = [store = deps_.store, sessionId = spec.sessionId, prompt = spec.prompt, done] {
    logStoreFailure(store->appendMessageWithTrace(sessionId, "user", prompt, "", "", {}),
                    "the prompt", sessionId);
    done->set_value();
  };
  // A group that is shutting down takes no task: the prompt is stored here and now.
  if (!deps_.tasks.Go(write)) write();
  return stored;
}

void TurnDispatcher::runTurnTask(const base::ContextPtr& ctx,
                                 const std::shared_ptr<DetachedRun>& run, const TurnSpec& spec,
                                 base::SteadyClock::time_point launchedAt,
                                 const std::shared_future<void>& promptStored) {
  bool advance = false;
  {
    // Clean-up on every way out of the turn. The run leaves the registry before its last event
    // goes out, so that a device that sends again on seeing it finds the session free; the
    // queue advance starts only after it, so that it never finds this run still registered.
    // Whoever reads the session after the last event finds the prompt stored.
    struct CleanUp {
      TurnDispatcher* d;
      const std::shared_ptr<DetachedRun>& run;
      const TurnSpec& spec;
      const std::shared_future<void>& promptStored;
      std::optional<StreamEvent> last;
      ~CleanUp() {
        promptStored.wait();
        d->endRun(run, spec);
        run->finish(last ? *last : event(provider::kEventError, "context canceled"));
      }
    } cleanUp{this, run, spec, promptStored, std::nullopt};

    cleanUp.last = playTurn(ctx, run, spec, launchedAt, promptStored);
    advance = cleanUp.last->type == provider::kEventDone;
  }
  // The turn task has nothing left to do: the advance runs on it.
  if (advance) tryAdvanceQueue(spec.sessionId);
}

StreamEvent TurnDispatcher::playTurn(const base::ContextPtr& ctx,
                                     const std::shared_ptr<DetachedRun>& run, const TurnSpec& spec,
                                     base::SteadyClock::time_point launchedAt,
                                     const std::shared_future<void>& promptStored) {
  if (auto approved = approvePrompt(ctx, *run, spec); !approved) {
    const std::string text = approved.error().Message();
    promptStored.wait();  // how the turn ended follows the prompt in the store
    storeEndedTurn(spec, "", nullptr, endingNote(ctx, text));
    return StreamEvent::Said(provider::kEventError, base::TextOf(approved.error()));
  }
  // The folder may have gone, or been swapped for a link that leads out of the allowed
  // folders, while the turn waited for its approval or its place in line: it is checked again
  // as it lies now, and the agent runs where the check found it.
  auto workdir = resolveRunDir(spec.detail.Source, spec.workdir, deps_.settings.allowedDirs());
  if (!workdir) {
    const std::string text = workdir.error().Message();
    promptStored.wait();
    storeEndedTurn(spec, "", nullptr, endingNote(ctx, text));
    return event(provider::kEventError, text);
  }

  provider::TurnRequest req;
  req.prompt = spec.prompt;
  req.workdir = std::move(*workdir);
  req.remoteSessionId = spec.detail.RemoteSessionID;
  req.model = spec.model;
  req.reasoningEffort = spec.reasoningEffort;
  // An agent's risky tool calls wait for the user through the same broker, and the turn's
  // status says so while they wait, as for a risky prompt.
  req.approve = announcingApprover(
      deps_.approvals.handler(), riskTexts(),
      [weak = std::weak_ptr<DetachedRun>(run)](base::Text text) {
        if (auto r = weak.lock()) r->publish(StreamEvent::Said(provider::kEventStatus, std::move(text)));
      });

  auto collectors = std::make_shared<TurnCollectors>(deps_.turnTextBytes);
  provider::TurnOutcome outcome =
      runAgentTurn(spec.provider, ctx, req, collectingEmit(run, spec, collectors));
  promptStored.wait();  // the answer follows the prompt in the store
  if (outcome.result.remoteSessionId.size() > kMaxAgentSessionIdBytes) {
    collectors->refuseId(outcome.result.remoteSessionId.size(), spec.sessionId);
    outcome.result.remoteSessionId.clear();
  }
  if (spec.detail.Source == "bridge" && !outcome.result.remoteSessionId.empty()) {
    logStoreFailure(
        deps_.store->SetRemoteSessionID(spec.sessionId, outcome.result.remoteSessionId),
        "the agent's session id", spec.sessionId);
  }
  bool stopped = false;
  {
    base::MutexLock lock(collectors->mu);
    stopped = collectors->stopped;
  }
  if (stopped) {
    // Whatever the agent said as it was stopped, the bound is why the turn ended.
    const std::string reason = outputTooLargeMessage(deps_.turnTextBytes);
    outcome.error = base::Error(reason);
    outcome.result.assistantText.clear();
    recordTurn(spec, outcome, launchedAt);
    storeEndedTurn(spec, outcome.result.remoteSessionId, collectors.get(), reason);
    return event(provider::kEventError, reason);
  }
  recordTurn(spec, outcome, launchedAt);
  if (!outcome.ok()) {
    const std::string text = outcome.error->Message();
    storeEndedTurn(spec, outcome.result.remoteSessionId, collectors.get(), endingNote(ctx, text));
    return StreamEvent::Said(provider::kEventError, base::TextOf(*outcome.error));
  }
  storeAnswer(spec, outcome.result, *collectors);
  return event(provider::kEventDone, "", outcome.result.remoteSessionId);
}

base::Result<RiskCheck> TurnDispatcher::approvePrompt(const base::ContextPtr& ctx, DetachedRun& run,
                                                      const TurnSpec& spec) {
  provider::ApprovalPrompt ask;
  ask.sessionId = spec.sessionId;
  ask.providerId = spec.detail.ProviderID;
  ask.title = spec.detail.Title;
  ask.command = spec.prompt;
  return awaitRiskApproval(
      ctx, deps_.approvals.handler(), std::move(ask), riskTexts(),
      [&run](base::Text text) { run.publish(StreamEvent::Said(provider::kEventStatus, std::move(text))); });
}

provider::EventCallback TurnDispatcher::collectingEmit(
    const std::shared_ptr<DetachedRun>& run, const TurnSpec& spec,
    const std::shared_ptr<TurnCollectors>& collectors) {
  return [collectors, run, bridgeSession = spec.detail.Source == "bridge",
          sessionId = spec.sessionId, store = deps_.store, runs = &deps_.runs,
          tasks = &deps_.tasks](const StreamEvent& ev) {
    if (ev.remoteSessionId.size() > kMaxAgentSessionIdBytes) {
      collectors->refuseId(ev.remoteSessionId.size(), sessionId);
      return;
    }
    if (ev.type == provider::kEventSession && !ev.remoteSessionId.empty()) {
      // The run answers to the agent's id at once, so that a permission request of this very
      // turn finds the device's session. The registry's lock is a leaf here.
      runs->addRunKey(run, ev.remoteSessionId);
      if (bridgeSession) {
        auto st = store->SetRemoteSessionID(sessionId, ev.remoteSessionId);
        if (!st && !collectors->sessionIdFailureLogged.exchange(true)) {
          logStoreFailure(st, "the agent's session id", sessionId);
        }
      }
    }
    bool stopNow = false;
    {
      base::MutexLock lock(collectors->mu);
      if (collectors->stopped) return;  // what comes after the bound is dropped
      const size_t size = eventBytes(ev);
      stopNow = size > collectors->textCap - collectors->produced;
      if (stopNow) {
        collectors->stopped = true;
      } else {
        collectors->produced += size;
        collectors->collect(ev);
      }
    }
    if (stopNow) {
      // Ends the turn's context, which tells the agent to stop, on a task of its own: this
      // callback runs on the agent's output reader, which must not wait on a write to the agent.
      // A group that is shutting down has ended the turn already.
      (void)tasks->Go([run] { run->cancel(); });
      return;
    }
    run->publish(ev);
  };
}

void TurnDispatcher::recordTurn(const TurnSpec& spec, const provider::TurnOutcome& outcome,
                                base::SteadyClock::time_point launchedAt) {
  DiagLogEntry diag;
  diag.Action = "send_message";
  diag.SessionID = spec.sessionId;
  diag.Provider = spec.detail.ProviderID;
  diag.Model = spec.model;
  diag.Effort = spec.reasoningEffort;
  diag.ElapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - launchedAt)
          .count();
  diag.OK = outcome.ok();
  if (!outcome.ok()) diag.Error = outcome.error->Message();
  deps_.diag.record(std::move(diag));
}

void TurnDispatcher::storeAnswer(const TurnSpec& spec, const provider::TurnResult& result,
                                 TurnCollectors& collectors) {
  if (spec.detail.Source != "bridge" || result.assistantText.empty()) return;
  std::string thought;
  std::vector<store::ToolStep> steps;
  {
    base::MutexLock lock(collectors.mu);
    thought = std::string(base::TrimSpace(collectors.thought));
    steps = collectors.steps;
  }
  logStoreFailure(deps_.store->appendMessageWithTrace(spec.sessionId, "assistant",
                                                      result.assistantText,
                                                      result.remoteSessionId, thought, steps),
                  "the answer", spec.sessionId);
}

std::string TurnDispatcher::endingNote(const base::ContextPtr& ctx,
                                       const std::string& error) const {
  // The run's context ends early only by the cancel route, the text bound (which names itself)
  // and a shutdown of the task group it derives from.
  if (deps_.tasks.Ctx()->Done()) return texts::kTurnShutDown;
  if (auto err = ctx->Err(); err && err->Message() == "context canceled") {
    return texts::kTurnStopped;
  }
  return error;
}

void TurnDispatcher::storeEndedTurn(const TurnSpec& spec, const std::string& remoteSessionId,
                                    TurnCollectors* collectors, const std::string& note) {
  if (spec.detail.Source != "bridge") return;
  const std::string mark = "[" + note + "]";
  std::string text;
  std::string thought;
  std::vector<store::ToolStep> steps;
  if (collectors) {
    base::MutexLock lock(collectors->mu);
    text = std::string(base::TrimSpace(collectors->head));
    thought = std::string(base::TrimSpace(collectors->thought));
    steps = collectors->steps;
  }
  // Room for the mark within what a stored message holds, cut at a character boundary.
  if (text.size() + mark.size() + 2 > store::kMaxMessageBytes) {
    size_t cut = store::kMaxMessageBytes - mark.size() - 2;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  text = text.empty() ? mark : text + "\n\n" + mark;
  logStoreFailure(deps_.store->appendMessageWithTrace(spec.sessionId, "assistant", text,
                                                      remoteSessionId, thought, steps),
                  "how the turn ended", spec.sessionId);
}

void TurnDispatcher::scheduleQueueAdvance(const std::string& sessionId) {
  (void)deps_.tasks.Go([this, sessionId] { tryAdvanceQueue(sessionId); });
}

void TurnDispatcher::tryAdvanceQueue(const std::string& sessionId) {
  if (!deps_.clock->Sleep(base::Timing().queueAdvanceDelay, deps_.tasks.Ctx())) return;
  auto spec = sessionTurnSpec(deps_.sessions, deps_.registry.get(), deps_.settings.allowedDirs(),
                              sessionId);
  if (!spec) return;

  base::ContextPtr ctx;
  auto popped = deps_.runs.tryPopQueueAndRegisterRun(
      sessionId, spec->detail.RemoteSessionID, [&](const QueuedTurn& turn) {
        base::CancelFunc cancel;
        std::tie(ctx, cancel) = turnContext();
        return std::make_shared<DetachedRun>(sessionId, spec->detail.RemoteSessionID, turn.Prompt,
                                             cancel);
      });
  if (!popped.popped) return;
  spec->prompt = popped.turn.Prompt;
  spec->model = popped.turn.Model.empty() ? spec->detail.Model : popped.turn.Model;
  spec->reasoningEffort = popped.turn.ReasoningEffort;
  spec->source = popped.turn.Source;
  launchDetachedTurn(ctx, popped.run, std::move(*spec));
}

}  // namespace quorvane::server
