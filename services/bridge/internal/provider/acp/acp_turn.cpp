// One turn on an Agent Client Protocol agent and the sessions under it: new or resumed (one
// resume per session at a time), reloaded when the agent's own files changed, model and effort
// through the session's options, the prompt, its cancel, and one recovery from a session the
// agent lost or from the agent's death.

#include <filesystem>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timing.h"
#include "provider/acp/acp_client.h"
#include "provider/acp/texts.h"
#include "provider/effort.h"
#include "provider/rpc/stdio_rpc.h"

namespace quorvane::provider {
namespace {

base::Duration ms(base::Millis m) { return std::chrono::duration_cast<base::Duration>(m); }

std::string workspaceOf(std::string_view workdir) {
  std::string w(base::TrimSpace(workdir));
  if (!w.empty()) return w;
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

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

}  // namespace

void AcpClient::status(const EventCallback& emit, std::string_view format) const {
  if (!emit) return;
  emit(StreamEvent{std::string(kEventStatus), fmt::format(fmt::runtime(format), displayName_),
                   "", ""});
}

void AcpClient::forgetSession(const std::string& sessionId) {
  std::lock_guard lock(loadedMu_);
  loaded_.erase(sessionId);
}

bool AcpClient::busy() const {
  {
    std::shared_lock lock(subMu_);
    if (!subs_.empty()) return true;
  }
  std::lock_guard lock(loadedMu_);
  return !inFlight_.empty() || creating_ > 0;
}

bool AcpClient::isSessionDiskStale(const std::string& sessionId,
                                      const ACPLoadedSession& session) const {
  if (!diskMtimeFn_ || session.diskMtime == base::TimePoint{}) return false;
  if (session.lastUsed != base::SteadyClock::time_point{} &&
      clock_->Now() - session.lastUsed < ms(base::Timing().acpStaleReuse)) {
    return false;
  }
  const base::TimePoint onDisk = diskMtimeFn_(sessionId);
  return onDisk != base::TimePoint{} && onDisk > session.diskMtime;
}

base::Result<std::pair<std::string, ACPLoadedSession>> AcpClient::ensureSession(
    const base::ContextPtr& ctx, const std::string& sessionId, const std::string& workdir,
    const EventCallback& emit) {
  if (!sessionId.empty()) {
    auto loaded = resumeSingleFlight(ctx, sessionId, workdir, emit);
    if (!loaded) return base::Fail(loaded.error());
    return std::make_pair(sessionId, std::move(*loaded));
  }

  status(emit, texts::kAcpCreatingSession);
  {
    std::lock_guard lock(loadedMu_);
    ++creating_;
  }
  auto created = call(ctx, "session/new", sessionParams("", workdir));
  {
    std::lock_guard lock(loadedMu_);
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
    std::lock_guard lock(loadedMu_);
    loaded_[newId] = session;
  }
  if (emit) emit(StreamEvent{std::string(kEventSession), "", "", newId});
  return std::make_pair(std::move(newId), std::move(session));
}

base::Result<ACPLoadedSession> AcpClient::resumeSingleFlight(const base::ContextPtr& ctx,
                                                                const std::string& sessionId,
                                                                const std::string& workdir,
                                                                const EventCallback& emit) {
  const std::string cwd = workspaceOf(workdir);
  for (;;) {
    std::shared_ptr<InFlight> waitFor;
    std::shared_ptr<InFlight> mine;
    {
      std::unique_lock lock(loadedMu_);
      if (auto it = loaded_.find(sessionId); it != loaded_.end()) {
        if (!isSessionDiskStale(sessionId, it->second)) {
          it->second.lastUsed = clock_->Now();
          return it->second;
        }
        if (!emit) return it->second;  // a warm-up never reloads
        loaded_.erase(it);
        lock.unlock();
        status(emit, texts::kAcpReloadingSession);
        // Another session busy on the shared process: resume in place instead of restarting.
        if (!busy()) {
          std::lock_guard mu(mu_);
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
      status(emit, texts::kAcpReusingWarmSession);
      bool ignored = false;
      if (waitFor->done.Receive(ignored, ctx) == base::RecvStatus::kCanceled) {
        return base::Fail(ctx->Err() ? *ctx->Err() : base::Error::Canceled());
      }
      continue;
    }

    status(emit, texts::kAcpReconnectingSession);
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
      std::lock_guard lock(loadedMu_);
      if (result) loaded_[sessionId] = session;
      inFlight_.erase(sessionId);
    }
    mine->done.Close();
    if (!result) return base::Fail(result.error());
    return session;
  }
}

void AcpClient::warmSession(const base::ContextPtr& ctx, std::string_view sessionId,
                               std::string_view workdir) {
  const std::string id(base::TrimSpace(sessionId));
  if (id.empty()) return;
  StopScope::Entry work = work_.enter(ctx);
  (void)resumeSingleFlight(work.ctx(), id, std::string(workdir), EventCallback{});
}

TurnOutcome AcpClient::runTurn(const base::ContextPtr& caller, const EventCallback& emit,
                                  const TurnRequest& request) {
  // Everything the turn waits on or writes ends with the caller's context or at a stop of the
  // agent; only the caller's own cancel is passed on to the agent.
  StopScope::Entry work = work_.enter(caller);
  const base::ContextPtr& ctx = work.ctx();
  // A turn that a stop ended says so, whatever its call in flight saw at that moment.
  const auto failure = [&](const base::Error& err) {
    return ctx->Done() && !(caller && caller->Done()) ? ctx->Err().value_or(err) : err;
  };
  const std::string workdir = workspaceOf(request.workdir);
  const std::string requestedSession(base::TrimSpace(request.remoteSessionId));
  touch();

  auto established = ensureSession(ctx, requestedSession, workdir, emit);
  if (!established) return {TurnResult{}, failure(established.error())};
  std::string sessionId = established->first;
  ACPLoadedSession session = std::move(established->second);
  setSessionPerm(sessionId, request.permissionMode, request.approve);

  // Model and effort wanted.
  std::string model(base::TrimSpace(request.model));
  if (base::StartsWith(model, "MODEL_")) model.clear();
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
    std::lock_guard lock(loadedMu_);
    if (auto it = loaded_.find(sessionId); it != loaded_.end()) it->second.*field = value;
  };
  if (!modelValue.empty() && modelValue != session.model) {
    setOption("model", modelValue, &ACPLoadedSession::model);
  }
  if (!effort.empty() && effort != session.effort) {
    setOption(effortConfigId_, effort, &ACPLoadedSession::effort);
  }

  // The turn's receiver of updates.
  auto turn = std::make_shared<ACPTurnState>();
  turn->emit = emit;
  turn->sessionId = sessionId;
  auto subscriber = std::make_shared<Subscriber>(
      [turn](const RpcMessage& msg) { handleACPUpdate(msg.params, *turn); });
  setSubscriber(sessionId, subscriber);

  status(emit, texts::kAcpThinking);

  // Cancel: once, for the session the turn runs on at that moment, and never after the end;
  // only the caller's own cancel (a stop ends the process instead). The note is queued at
  // once, so it goes out before anything a later turn writes.
  struct CancelState {
    std::mutex mu;
    bool ended = false;
    bool sent = false;
  };
  auto cancelState = std::make_shared<CancelState>();
  std::weak_ptr<AcpClient> weak = weak_from_this();
  const uint64_t cancelHook = ctx->OnDone([cancelState, turn, weak, caller] {
    if (!caller || !caller->Done()) return;
    {
      std::lock_guard lock(cancelState->mu);
      if (cancelState->ended || cancelState->sent) return;
      cancelState->sent = true;
    }
    auto self = weak.lock();
    if (!self) return;
    std::string id;
    {
      std::lock_guard lock(turn->mu);
      id = turn->sessionId;
    }
    base::Json note = base::Json::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "session/cancel";
    note["params"] = {{"sessionId", id}};
    (void)self->sendJSON(note);
  });

  const auto currentGeneration = [this] {
    auto conn = rpc_->current();
    return conn ? conn->generation() : 0;
  };
  uint64_t promptGeneration = currentGeneration();
  auto prompted = call(ctx, "session/prompt", promptParams(sessionId, request.prompt));

  if (!prompted && !ctxDone(ctx) && isTrajectoryNotFound(prompted.error())) {
    // The agent lost the session: load it afresh once and ask again.
    forgetSession(sessionId);
    if (auto again = ensureSession(ctx, sessionId, workdir, emit); again) {
      prompted = call(ctx, "session/prompt", promptParams(sessionId, request.prompt));
    }
  } else if (!prompted && !ctxDone(ctx) && isACPTransportClosed(prompted.error())) {
    bool untouched;
    {
      std::lock_guard lock(turn->mu);
      untouched = turn->answer.empty() && !turn->toolShown;
    }
    // Sent again only when nothing of the turn reached the user, so no tool runs twice.
    if (untouched) {
      status(emit, texts::kAcpRestoringSession);
      {
        std::lock_guard lock(mu_);
        if (rpc_->isCurrent(promptGeneration)) resetLocked();
      }
      auto again = ensureSession(ctx, requestedSession, workdir, emit);
      if (again) {
        const std::string newId = again->first;
        if (newId != sessionId) {
          removeSubscriber(sessionId);
          {
            std::lock_guard lock(turn->mu);
            turn->sessionId = newId;
          }
          sessionId = newId;
          setSubscriber(sessionId, subscriber);
        }
        setSessionPerm(sessionId, request.permissionMode, request.approve);
        prompted = call(ctx, "session/prompt", promptParams(sessionId, request.prompt));
      }
    }
  }

  // Finish: the watcher first, then the receiver, then the end-of-turn bookkeeping.
  {
    std::lock_guard lock(cancelState->mu);
    cancelState->ended = true;
  }
  if (cancelHook != 0) ctx->RemoveOnDone(cancelHook);
  removeSubscriber(sessionId);
  touch();
  if (diskMtimeFn_) {
    const base::TimePoint onDisk = diskMtimeFn_(sessionId);
    if (onDisk != base::TimePoint{}) {
      std::lock_guard lock(loadedMu_);
      if (auto it = loaded_.find(sessionId); it != loaded_.end()) it->second.diskMtime = onDisk;
    }
  }

  TurnOutcome out;
  {
    std::lock_guard lock(turn->mu);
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

}  // namespace quorvane::provider
