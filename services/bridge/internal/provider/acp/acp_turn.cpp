// One turn on an Agent Client Protocol agent and the sessions under it: new or resumed (one
// resume per session at a time), reloaded when the agent's own files changed, model and effort
// through the session's options, the prompt, its cancel, and one recovery from a session the
// agent lost or from the agent's death.

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timing.h"
#include "provider/acp/acp_client.h"
#include "provider/core/effort.h"
#include "provider/rpc/stdio_rpc.h"
#include "provider/acp/texts.h"
#include "provider/core/texts.h"

namespace quorvane::provider {
namespace {

using base::ms;

base::Json sessionParams(const std::string& sessionId, const std::string& workdir) {
  base::Json p = base::Json::object();
  p["cwd"] = workdir;
  p["mcpServers"] = base::Json::array();
  if (!sessionId.empty()) p["sessionId"] = sessionId;
  return p;
}

base::Json promptParams(const std::string& sessionId, const std::string& prompt) {
  base::Json p = base::Json::object();
  p["prompt"] = base::Json::array({{{"text", prompt}, {"type", "text"}}});
  p["sessionId"] = sessionId;
  return p;
}

bool ctxDone(const base::ContextPtr& ctx) { return ctx && ctx->Done(); }

// Sends "session/cancel" when the caller gives the turn up (a stop ends the process instead):
// once, for the session the turn runs on at that moment, and never after end(). The note is
// queued at once, so it goes out before anything a later turn writes.
class PromptCancel {
 public:
  PromptCancel(base::ContextPtr ctx, const base::ContextPtr& caller,
               std::shared_ptr<ACPTurnState> turn, std::weak_ptr<ACPClient> client)
      : ctx_(std::move(ctx)) {
    hook_ = ctx_->OnDone([state = state_, turn = std::move(turn), client = std::move(client),
                          caller] {
      if (!caller || !caller->Done()) return;
      {
        base::MutexLock lock(state->mu);
        if (state->ended || state->sent) return;
        state->sent = true;
      }
      auto self = client.lock();
      if (!self) return;
      std::string id;
      {
        base::MutexLock lock(turn->mu);
        id = turn->sessionId;
      }
      base::Json note = base::Json::object();
      note["jsonrpc"] = "2.0";
      note["method"] = "session/cancel";
      note["params"] = {{"sessionId", id}};
      (void)self->sendJSON(note);
    });
  }
  PromptCancel(const PromptCancel&) = delete;
  PromptCancel& operator=(const PromptCancel&) = delete;
  ~PromptCancel() { end(); }

  void end() {
    {
      base::MutexLock lock(state_->mu);
      state_->ended = true;
    }
    if (hook_ != 0) ctx_->RemoveOnDone(hook_);
    hook_ = 0;
  }

 private:
  struct State {
    base::Mutex mu;
    bool ended GUARDED_BY(mu) = false;
    bool sent GUARDED_BY(mu) = false;
  };
  const base::ContextPtr ctx_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  uint64_t hook_ = 0;
};

}  // namespace

void ACPClient::status(const EventCallback& emit, const base::TextDef& said) const {
  if (!emit) return;
  emit(StreamEvent::Said(kEventStatus, base::Say(said, displayName_)));
}

void ACPClient::forgetSession(const std::string& sessionId) {
  base::MutexLock lock(loadedMu_);
  loaded_.erase(sessionId);
}

bool ACPClient::busy() const {
  {
    base::ReaderLock lock(subMu_);
    if (!subs_.empty()) return true;
  }
  base::MutexLock lock(loadedMu_);
  return !inFlight_.empty() || creating_ > 0;
}

bool ACPClient::isSessionDiskStale(const std::string& sessionId,
                                      const ACPLoadedSession& session) const {
  if (!diskMtimeFn_ || session.diskMtime == base::TimePoint{}) return false;
  if (session.lastUsed != base::SteadyClock::time_point{} &&
      clock_->Now() - session.lastUsed < ms(base::Timing().acpStaleReuse)) {
    return false;
  }
  const base::TimePoint onDisk = diskMtimeFn_(sessionId);
  return onDisk != base::TimePoint{} && onDisk > session.diskMtime;
}

base::Result<std::pair<std::string, ACPLoadedSession>> ACPClient::ensureSession(
    const base::ContextPtr& ctx, const std::string& sessionId, const std::string& workdir,
    const EventCallback& emit) {
  if (!sessionId.empty()) {
    auto loaded = resumeSingleFlight(ctx, sessionId, workdir, emit);
    if (!loaded) return base::Fail(loaded.error());
    return std::make_pair(sessionId, std::move(*loaded));
  }

  status(emit, texts::kTurnCreatingSession);
  {
    base::MutexLock lock(loadedMu_);
    ++creating_;
  }
  auto created = call(ctx, "session/new", sessionParams("", workdir));
  {
    base::MutexLock lock(loadedMu_);
    --creating_;
  }
  if (!created) return base::Fail(created.error());
  std::string newId;
  if (created->is_object()) {
    if (auto it = created->find("sessionId"); it != created->end() && it->is_string()) {
      newId = it->get<std::string>();
    }
  }
  if (newId.empty()) return base::Fail("acp session/new returned empty sessionId");

  ACPConfigState cfg = parseACPConfigState(*created);
  ACPLoadedSession session;
  session.model = std::move(cfg.model);
  session.effort = std::move(cfg.effort);
  session.modelValueMap = std::move(cfg.modelValueMap);
  session.lastUsed = clock_->Now();
  {
    base::MutexLock lock(loadedMu_);
    loaded_[newId] = session;
  }
  if (emit) emit(StreamEvent{std::string(kEventSession), "", "", newId});
  return std::make_pair(std::move(newId), std::move(session));
}

base::Result<ACPLoadedSession> ACPClient::resumeSingleFlight(const base::ContextPtr& ctx,
                                                                const std::string& sessionId,
                                                                const std::string& workdir,
                                                                const EventCallback& emit) {
  const std::string cwd = TurnWorkdir(workdir);
  for (;;) {
    std::shared_ptr<InFlight> waitFor;
    std::shared_ptr<InFlight> mine;
    {
      base::MutexLock lock(loadedMu_);
      if (auto it = loaded_.find(sessionId); it != loaded_.end()) {
        if (!isSessionDiskStale(sessionId, it->second)) {
          it->second.lastUsed = clock_->Now();
          return it->second;
        }
        if (!emit) return it->second;  // a warm-up never reloads
        loaded_.erase(it);
        lock.Unlock();
        status(emit, texts::kTurnReloadingSession);
        // Another session busy on the shared process: resume in place instead of restarting.
        if (!busy()) {
          base::MutexLock held(mu_);
          resetLocked();
        }
        continue;
      }
      if (auto it = inFlight_.find(sessionId); it != inFlight_.end()) {
        waitFor = it->second;
      } else {
        mine = std::make_shared<InFlight>();
        inFlight_[sessionId] = mine;
      }
    }

    if (waitFor) {
      status(emit, texts::kTurnReusingWarmSession);
      bool ignored = false;
      if (waitFor->done.Receive(ignored, ctx) == base::RecvStatus::kCanceled) {
        return base::Fail(ctx->Err() ? *ctx->Err() : base::Error::Canceled());
      }
      continue;
    }

    status(emit, texts::kTurnReconnecting);
    base::Result<base::Json> result = base::Fail("unset");
    if (preferSessionLoad_.load()) {
      result = call(ctx, "session/load", sessionParams(sessionId, cwd));
    } else {
      result = call(ctx, "session/resume", sessionParams(sessionId, cwd));
      if (!result && isACPMethodUnsupported(result.error())) {
        result = call(ctx, "session/load", sessionParams(sessionId, cwd));
        if (result) preferSessionLoad_.store(true);
      }
    }

    ACPLoadedSession session;
    if (result) {
      ACPConfigState cfg = parseACPConfigState(*result);
      session.model = std::move(cfg.model);
      session.effort = std::move(cfg.effort);
      session.modelValueMap = std::move(cfg.modelValueMap);
      if (diskMtimeFn_) session.diskMtime = diskMtimeFn_(sessionId);
      session.lastUsed = clock_->Now();
    }
    {
      base::MutexLock lock(loadedMu_);
      if (result) loaded_[sessionId] = session;
      inFlight_.erase(sessionId);
    }
    mine->done.Close();
    if (!result) return base::Fail(result.error());
    return session;
  }
}

void ACPClient::warmSession(const base::ContextPtr& ctx, std::string_view sessionId,
                               std::string_view workdir) {
  const std::string id(base::TrimSpace(sessionId));
  if (id.empty()) return;
  StopScope::Entry work = work_.enter(ctx);
  (void)resumeSingleFlight(work.ctx(), id, std::string(workdir), EventCallback{});
}

TurnOutcome ACPClient::runTurn(const base::ContextPtr& caller, const TurnRequest& request,
                               const EventCallback& emit) {
  // Everything the turn waits on or writes ends with the caller's context or at a stop of the
  // agent; only the caller's own cancel is passed on to the agent.
  StopScope::Entry work = work_.enter(caller);
  const base::ContextPtr& ctx = work.ctx();
  // A turn that a stop ended says so, whatever its call in flight saw at that moment.
  const auto failure = [&](const base::Error& err) {
    return work.stopped() ? ctx->Err().value_or(err) : err;
  };
  const std::string workdir = TurnWorkdir(request.workdir);
  const std::string requestedSession(base::TrimSpace(request.remoteSessionId));
  touch();

  auto established = ensureSession(ctx, requestedSession, workdir, emit);
  if (!established) return {TurnResult{}, failure(established.error())};
  std::string sessionId = established->first;
  // The questions the agent asks the user during the turn are withdrawn when it ends.
  auto [scope, endScope] = base::Context::WithCancel(ctx);
  struct ScopeEnd {
    base::CancelFunc end;
    ~ScopeEnd() { end(); }
  } scopeEnd{endScope};
  // The turn's receiver of updates.
  auto turn = std::make_shared<ACPTurnState>();
  turn->emit = emit;
  {
    base::MutexLock lock(turn->mu);
    turn->sessionId = sessionId;
  }
  turn->scope = scope;
  setSessionPerm(sessionId, request.permissionMode, request.approve, scope, turn);
  applyTurnOptions(ctx, sessionId, established->second, request);

  auto subscriber = std::make_shared<Subscriber>(
      [turn](const RpcMessage& msg) { handleACPUpdate(msg.params, *turn); });
  setSubscriber(sessionId, subscriber);

  status(emit, texts::kTurnThinking);
  PromptCancel cancel(ctx, caller, turn, weak_from_this());
  auto prompted = promptTurn(ctx, request, workdir, subscriber, turn, sessionId);

  // Finish: the watcher first, then the receiver, then the end-of-turn bookkeeping.
  cancel.end();
  removeSubscriber(sessionId);
  touch();
  recordDiskMtime(sessionId);

  TurnOutcome out;
  {
    base::MutexLock lock(turn->mu);
    out.result.assistantText = std::string(base::TrimSpace(turn->answer));
  }
  out.result.remoteSessionId = sessionId;
  if (!prompted) {
    out.error = failure(prompted.error());
  } else if (caller && caller->Done() && caller->Err()) {
    // The cancel note reached the agent so fast that its answer to the prompt ("cancelled") came
    // before the wait saw the cancel: a cancelled turn still ends as cancelled.
    out.error = *caller->Err();
  }
  return out;
}

void ACPClient::applyTurnOptions(const base::ContextPtr& ctx, const std::string& sessionId,
                                 const ACPLoadedSession& session, const TurnRequest& request) {
  std::string model = ChosenModel(request.model);
  std::string effort = normalizeEffort(request.reasoningEffort);
  if (!model.empty()) {
    EffortSplit split = splitEffortSuffix(model, "");
    if (effort.empty()) effort = split.effort;
    model = split.id;
  }
  const std::string modelValue = resolveACPModelValue(&session, model);
  const auto setOption = [&](const std::string& configId, const std::string& value,
                             std::string ACPLoadedSession::*field) {
    base::Json p = base::Json::object();
    p["configId"] = configId;
    p["sessionId"] = sessionId;
    p["value"] = value;
    if (!call(ctx, "session/set_config_option", std::move(p))) return;
    base::MutexLock lock(loadedMu_);
    if (auto it = loaded_.find(sessionId); it != loaded_.end()) it->second.*field = value;
  };
  if (!modelValue.empty() && modelValue != session.model) {
    setOption("model", modelValue, &ACPLoadedSession::model);
  }
  if (!effort.empty() && effort != session.effort) {
    setOption(effortConfigId_, effort, &ACPLoadedSession::effort);
  }
}

base::Result<base::Json> ACPClient::promptTurn(const base::ContextPtr& ctx,
                                               const TurnRequest& request,
                                               const std::string& workdir,
                                               const std::shared_ptr<Subscriber>& subscriber,
                                               const std::shared_ptr<ACPTurnState>& turn,
                                               std::string& sessionId) {
  const uint64_t promptGeneration = rpc_->currentGeneration();
  auto prompted = call(ctx, "session/prompt", promptParams(sessionId, request.prompt));
  if (prompted || ctxDone(ctx)) return prompted;

  const bool lostSession = isTrajectoryNotFound(prompted.error());
  if (!lostSession && !isACPTransportClosed(prompted.error())) return prompted;
  // Either recovery sends the prompt again, and only when nothing of the turn reached the
  // user, so no tool runs twice: an error that reads like a lost session may as well be the
  // agent's own word for a file, model or command it did not find after its tools ran.
  bool untouched;
  {
    base::MutexLock lock(turn->mu);
    untouched = turn->answer.empty() && !turn->touched;
  }
  if (!untouched) return prompted;

  if (lostSession) {
    // The agent lost the session: load it afresh once and ask again.
    forgetSession(sessionId);
    if (auto again = ensureSession(ctx, sessionId, workdir, turn->emit); again) {
      prompted = call(ctx, "session/prompt", promptParams(sessionId, request.prompt));
    }
    return prompted;
  }
  status(turn->emit, texts::kTurnRestoringSession);
  {
    base::MutexLock lock(mu_);
    if (rpc_->isCurrent(promptGeneration)) resetLocked();
  }
  auto again = ensureSession(ctx, std::string(base::TrimSpace(request.remoteSessionId)), workdir,
                             turn->emit);
  if (!again) return prompted;
  const std::string newId = again->first;
  if (newId != sessionId) {
    removeSubscriber(sessionId);
    {
      base::MutexLock lock(turn->mu);
      turn->sessionId = newId;
    }
    sessionId = newId;
    setSubscriber(sessionId, subscriber);
  }
  setSessionPerm(sessionId, request.permissionMode, request.approve, turn->scope, turn);
  return call(ctx, "session/prompt", promptParams(sessionId, request.prompt));
}

void ACPClient::recordDiskMtime(const std::string& sessionId) {
  if (!diskMtimeFn_) return;
  const base::TimePoint onDisk = diskMtimeFn_(sessionId);
  if (onDisk == base::TimePoint{}) return;
  base::MutexLock lock(loadedMu_);
  if (auto it = loaded_.find(sessionId); it != loaded_.end()) it->second.diskMtime = onDisk;
}

}  // namespace quorvane::provider
