// The turn dispatcher: a prompt for a session either starts a detached turn at once or joins
// the session's queue; the turn task runs the risk check, the approval wait and the agent, and
// the queue advance starts the next prompt after a successful turn.

#include <fmt/core.h>

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/registry.h"
#include "provider/risk_guard.h"
#include "security/workdir.h"
#include "server/server.h"
#include "server/turn_diag_log.h"
#include "store/session_store.h"

namespace quorvane::server {

using provider::StreamEvent;

namespace {

// Per turn, the stored thought trace stops growing past this many bytes (by up to one piece).
constexpr size_t kTurnThoughtBytes = 8192;

StreamEvent event(std::string_view type, std::string text = "", std::string remoteSessionId = "") {
  return StreamEvent{std::string(type), std::move(text), "", std::move(remoteSessionId)};
}

// A run with its own time limit that derives from the background, not from a request.
std::pair<base::ContextPtr, base::CancelFunc> turnContext() {
  return base::Context::WithTimeout(base::Context::Background(), base::Timing().turnTimeout);
}

// What a turn keeps of the agent's trace for the stored answer.
struct turnCollectors {
  std::mutex mu;  // guards thought and steps
  std::string thought;
  std::vector<store::ToolStep> steps;
};

}  // namespace

void Server::startTask(std::function<void()> fn) {
  auto self = shared_from_this();
  ++turnTasks_;
  std::thread([self, fn = std::move(fn)] {
    fn();
    --self->turnTasks_;
  }).detach();
}

Server::DispatchOutcome Server::dispatchOrEnqueueTurn(
    const std::string& sessionId, const SessionDetail& detail,
    std::shared_ptr<provider::AgentProvider> provider, const std::string& workdir,
    const std::string& prompt, const std::string& model, const std::string& reasoningEffort,
    const std::string& source) {
  auto [ctx, cancel] = turnContext();
  auto run = std::make_shared<detachedRun>(sessionId, detail.RemoteSessionID, prompt, cancel);
  QueuedTurn turn;
  turn.Prompt = prompt;
  turn.Model = model;
  turn.ReasoningEffort = reasoningEffort;
  turn.Source = source;

  DispatchOutcome out;
  auto [registered, queue] = tryRegisterRunOrEnqueue(run, &turn);
  if (!registered) {
    cancel();
    out.queued = true;
    out.queue = std::move(queue);
    return out;
  }
  launchDetachedTurn(ctx, cancel, run, sessionId, detail, std::move(provider), workdir, prompt,
                     model, reasoningEffort);
  out.run = std::move(run);
  return out;
}

void Server::launchDetachedTurn(base::ContextPtr ctx, base::CancelFunc cancel,
                                std::shared_ptr<detachedRun> run, std::string sessionId,
                                SessionDetail detail,
                                std::shared_ptr<provider::AgentProvider> provider,
                                std::string workdir, std::string prompt, std::string model,
                                std::string reasoningEffort) {
  if (detail.Source == "bridge") {
    (void)store_->appendMessageWithTrace(sessionId, "user", prompt, "", "", {});
  }
  markRunStart(sessionId, detail.RemoteSessionID);
  invalidateSessionsCache();
  const auto launchedAt = base::SteadyClock::now();
  (void)cancel;  // the run holds the same cancel operation
  startTask([this, ctx = std::move(ctx), run = std::move(run), sessionId = std::move(sessionId),
             detail = std::move(detail), provider = std::move(provider),
             workdir = std::move(workdir), prompt = std::move(prompt), model = std::move(model),
             reasoningEffort = std::move(reasoningEffort), launchedAt]() mutable {
    runTurnTask(std::move(ctx), std::move(run), std::move(sessionId), std::move(detail),
                std::move(provider), std::move(workdir), std::move(prompt), std::move(model),
                std::move(reasoningEffort), launchedAt);
  });
}

void Server::runTurnTask(base::ContextPtr ctx, std::shared_ptr<detachedRun> run,
                         std::string sessionId, SessionDetail detail,
                         std::shared_ptr<provider::AgentProvider> provider, std::string workdir,
                         std::string prompt, std::string model, std::string reasoningEffort,
                         base::SteadyClock::time_point launchedAt) {
  const bool bridgeSession = detail.Source == "bridge";
  bool advance = false;
  {
    // Clean-up on every way out of the turn. The queue advance starts only after it, so that
    // it never finds this run still registered.
    struct CleanUp {
      Server* srv;
      const std::shared_ptr<detachedRun>& run;
      const std::string& sessionId;
      const std::string& remoteId;
      ~CleanUp() {
        run->cancel();
        srv->unregisterRun(run);
        srv->markRunEnd(sessionId, remoteId);
        srv->invalidateSessionsCache();
      }
    } cleanUp{this, run, sessionId, detail.RemoteSessionID};

    const provider::RiskVerdict risk = provider::EvaluateHighRisk(prompt);
    if (risk.matched) {
      run->publish(event(provider::kEventStatus,
                         "⚠️ 检测到高风险操作，等待人工审批：" + risk.reason));
      provider::ApprovalPrompt ask;
      ask.SessionID = sessionId;
      ask.ProviderID = detail.ProviderID;
      ask.Title = detail.Title;
      ask.Reason = risk.reason;
      ask.Command = prompt;
      ask.RiskLevel = risk.level;
      auto approved = requestApproval(ctx, ask);
      if (!approved) {
        run->finish(
            event(provider::kEventError, "高风险操作审批未通过：" + approved.error().Message()));
        return;
      }
      if (!*approved) {
        run->finish(event(provider::kEventError, "已拒绝高风险操作"));
        return;
      }
      run->publish(event(provider::kEventStatus, "✅ 审批已通过，继续执行中..."));
    }

    auto collectors = std::make_shared<turnCollectors>();
    provider::EventCallback emit = [collectors, run, bridgeSession, sessionId,
                                    store = store_](const StreamEvent& ev) {
      if (bridgeSession && ev.type == provider::kEventSession && !ev.remoteSessionId.empty()) {
        (void)store->SetRemoteSessionID(sessionId, ev.remoteSessionId);
      }
      if (ev.type == provider::kEventThought) {
        if (!ev.text.empty()) {
          std::lock_guard lock(collectors->mu);
          if (collectors->thought.size() < kTurnThoughtBytes) collectors->thought += ev.text;
        }
      } else if (ev.type == provider::kEventTool) {
        std::string name(base::TrimSpace(ev.toolName));
        if (name.empty()) name = "tool";
        std::lock_guard lock(collectors->mu);
        if (collectors->steps.size() < store::kMaxToolSteps) {
          collectors->steps.push_back({std::move(name), std::string(base::TrimSpace(ev.text))});
        }
      }
      run->publish(ev);
    };

    provider::TurnRequest req;
    req.prompt = prompt;
    req.workdir = workdir;
    req.remoteSessionId = detail.RemoteSessionID;
    req.model = model;
    req.reasoningEffort = reasoningEffort;

    provider::TurnOutcome outcome;
    try {
      outcome = provider->RunTurn(ctx, req, emit);
    } catch (const std::exception& e) {
      // An adapter must not throw; should one do so, the turn still ends and cleans up.
      outcome.error = base::Error(fmt::format("agent failed: {}", e.what()));
    } catch (...) {
      outcome.error = base::Error("agent failed");
    }

    if (bridgeSession && !outcome.result.remoteSessionId.empty()) {
      (void)store_->SetRemoteSessionID(sessionId, outcome.result.remoteSessionId);
    }

    diagLogEntry diag;
    diag.Action = "send_message";
    diag.SessionID = sessionId;
    diag.Provider = detail.ProviderID;
    diag.Model = model;
    diag.Effort = reasoningEffort;
    diag.ElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - launchedAt)
            .count();
    diag.OK = outcome.ok();
    if (!outcome.ok()) {
      diag.Error = outcome.error->Message();
      recordDiagLog(std::move(diag));
      run->finish(event(provider::kEventError, outcome.error->Message()));
      return;
    }
    recordDiagLog(std::move(diag));

    if (bridgeSession && !outcome.result.assistantText.empty()) {
      std::string thought;
      std::vector<store::ToolStep> steps;
      {
        std::lock_guard lock(collectors->mu);
        thought = std::string(base::TrimSpace(collectors->thought));
        steps = collectors->steps;
      }
      (void)store_->appendMessageWithTrace(sessionId, "assistant", outcome.result.assistantText,
                                           outcome.result.remoteSessionId, thought, steps);
    }
    run->finish(event(provider::kEventDone, "", outcome.result.remoteSessionId));
    advance = true;
  }
  // The turn task has nothing left to do: the advance runs on it as a task of its own.
  if (advance) tryAdvanceQueue(sessionId);
}

void Server::tryAdvanceQueue(const std::string& sessionId) {
  std::this_thread::sleep_for(base::Timing().queueAdvanceDelay);
  auto detail = loadAnySession(sessionId);
  if (!detail) return;
  auto provider = registry_ ? registry_->Get(detail->ProviderID) : nullptr;
  if (!provider) return;
  std::string workdir = detail->Workdir;
  if (detail->Source == "bridge") {
    auto valid = security::ValidateWorkdir(detail->Workdir, getAllowedDirs());
    if (!valid) return;
    workdir = *valid;
  }

  base::ContextPtr ctx;
  base::CancelFunc cancel;
  auto popped =
      tryPopQueueAndRegisterRun(sessionId, detail->RemoteSessionID, [&](const QueuedTurn& turn) {
        std::tie(ctx, cancel) = turnContext();
        return std::make_shared<detachedRun>(sessionId, detail->RemoteSessionID, turn.Prompt,
                                             cancel);
      });
  if (!popped.popped) return;
  const std::string model = popped.turn.Model.empty() ? detail->Model : popped.turn.Model;
  launchDetachedTurn(ctx, cancel, popped.run, sessionId, *detail, provider, workdir,
                     popped.turn.Prompt, model, popped.turn.ReasoningEffort);
}

}  // namespace quorvane::server
