// One Codex turn on one thread: the thread readied, the turn's notification handler installed,
// "turn/start", the notifications turned into events while the answer is collected, and the
// end by "turn/completed", by the process's death or by the caller (then "turn/interrupt").
// A thread whose write lock the Codex app on the PC holds gets the prompt through Codex's own
// queue command instead.

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "provider/codex/codex_app_server.h"
#include "provider/core/effort.h"
#include "provider/rpc/stdio_rpc.h"
#include "provider/codex/texts.h"
#include "provider/core/texts.h"

namespace quorvane::provider {
namespace {

using base::ms;

constexpr const char* kDefaultKey = "_default";
constexpr const char* kProcessDied = texts::kCodexProcessDied;
constexpr const char* kTurnFailed = texts::kCodexTurnFailed;
constexpr const char* kQueuedText =
    texts::kCodexQueued;

std::string text(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The text under `key` without a copy; empty when there is none.
std::string_view textView(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const base::Json* object(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// codexErrorInfo is a bare variant name or an object keyed by it.
bool isModelNotFoundInfo(const base::Json* err) {
  if (err == nullptr) return false;
  auto it = err->find("codexErrorInfo");
  if (it == err->end()) return false;
  if (it->is_string()) return it->get<std::string>() == "modelNotFound";
  return it->is_object() && it->contains("modelNotFound");
}

StreamEvent event(std::string_view type, std::string body, std::string toolName = {}) {
  return StreamEvent{std::string(type), std::move(body), std::move(toolName), ""};
}

bool endsWithNewline(const std::string& s) { return !s.empty() && s.back() == '\n'; }

bool ctxDone(const base::ContextPtr& ctx) { return ctx && ctx->Done(); }

// The turn a notification belongs to; "" when it names none. A view into params.
std::string_view turnOf(const base::Json& params) {
  std::string_view id = textView(params, "turnId");
  if (id.empty()) {
    if (const base::Json* t = object(params, "turn")) id = textView(*t, "id");
  }
  return id;
}

constexpr size_t kRetiredPerThread = 8;

// Which turn the handler serves, once turn/start has said so.
struct TurnIdentity {
  base::Mutex mu;
  std::string mine GUARDED_BY(mu);
  std::vector<std::string> retired;  // fixed before the handler is installed; no lock
  bool foreign(std::string_view id) {
    if (id.empty()) return false;
    if (std::find(retired.begin(), retired.end(), id) != retired.end()) return true;
    base::MutexLock lock(mu);
    return !mine.empty() && mine != id;
  }
};

// ---- one turn's notifications, each applied with the turn's lock held ----

void applyError(const base::Json& params, CodexTurnState& turn, std::vector<StreamEvent>& out)
    REQUIRES(turn.mu) {
  if (!params.is_object()) return;
  // The message sits under "error"; older builds put it at the top.
  const base::Json* err = object(params, "error");
  std::string message = text(params, "message");
  if (message.empty() && err != nullptr) message = text(*err, "message");
  bool willRetry = false;
  if (auto it = params.find("willRetry"); it != params.end() && it->is_boolean()) {
    willRetry = it->get<bool>();
  }
  if (willRetry) {
    // Codex retries by itself: the user sees progress, the turn keeps no error.
    if (!message.empty()) out.push_back(event(kEventStatus, message));
    return;
  }
  if (!message.empty()) turn.errorText = message;
  if (isModelNotFoundInfo(err)) turn.modelNotFound = true;
}

void applyItemStarted(const base::Json& params, std::vector<StreamEvent>& out) {
  const base::Json* item = object(params, "item");
  if (item == nullptr) return;
  const std::string type = text(*item, "type");
  if (type == "mcpToolCall") {
    const std::string tool = text(*item, "tool");
    out.push_back(StreamEvent::Said(kEventTool, base::Say(texts::kCallingTool, tool), tool));
  } else if (type == "commandExecution") {
    out.push_back(event(kEventTool, text(*item, "command"), "shell"));
  } else if (type == "fileChange") {
    out.push_back(event(kEventTool, texts::kCodexEditingFiles, "file_edit"));
  }
}

void applyAnswerDelta(const base::Json& params, CodexTurnState& turn,
                      std::vector<StreamEvent>& out) REQUIRES(turn.mu) {
  const std::string_view delta = textView(params, "delta");
  if (delta.empty()) return;
  std::string_view key = textView(params, "itemId");
  if (key.empty()) key = kDefaultKey;
  // Another item than the last: a separator, and the item is remembered (the last one
  // always is).
  std::string body;
  if (turn.lastItemKey != key) {
    if (!turn.lastItemKey.empty() && !turn.answer.empty() && !endsWithNewline(turn.answer)) {
      body = "\n\n";
    }
    turn.lastItemKey = key;
    turn.seenItems.emplace(key);
  }
  body += delta;
  turn.answer += body;
  out.push_back(event(kEventDelta, std::move(body)));
}

// A whole answer item; ignored when its deltas (or unnamed ones) came already.
void applyItemCompleted(const base::Json& params, CodexTurnState& turn,
                        std::vector<StreamEvent>& out) REQUIRES(turn.mu) {
  const base::Json* item = object(params, "item");
  if (item == nullptr || text(*item, "type") != "agentMessage") return;
  const std::string body = text(*item, "text");
  if (body.empty()) return;
  std::string key = text(*item, "id");
  if (key.empty()) key = kDefaultKey;
  if (turn.seenItems.count(key) > 0 || turn.seenItems.count(kDefaultKey) > 0) return;
  const std::string sep =
      !turn.answer.empty() && !endsWithNewline(turn.answer) ? "\n\n" : std::string();
  turn.answer += sep + body;
  turn.lastItemKey = key;
  turn.seenItems.insert(key);
  out.push_back(event(kEventDelta, sep + body));
}

// The turn's error as the end reports it.
void applyTurnCompleted(const base::Json& params, CodexTurnState& turn)
    REQUIRES(turn.mu) {
  const base::Json* t = object(params, "turn");
  if (t == nullptr) return;
  const base::Json* err = object(*t, "error");
  const std::string message = err != nullptr ? text(*err, "message") : std::string();
  const std::string st = text(*t, "status");
  if (!message.empty()) {
    turn.errorText = message;
    if (isModelNotFoundInfo(err)) turn.modelNotFound = true;
  } else if (st == "failed") {
    turn.errorText = kTurnFailed;
  } else if (st == "completed") {
    // An error Codex reported along the way was retried away.
    turn.errorText.clear();
    turn.modelNotFound = false;
  }
}

}  // namespace

std::vector<StreamEvent> applyCodexNotification(std::string_view method, const base::Json& params,
                                                CodexTurnState& turn, bool* done) {
  std::vector<StreamEvent> out;
  applyCodexNotification(method, params, turn, done, out);
  return out;
}

void applyCodexNotification(std::string_view method, const base::Json& params,
                            CodexTurnState& turn, bool* done, std::vector<StreamEvent>& out) {
  base::MutexLock lock(turn.mu);
  if (method == "error") {
    applyError(params, turn, out);
  } else if (method == "_closed") {
    if (std::string why = text(params, "reason"); !why.empty()) {
      turn.errorText = std::move(why);
    } else if (turn.errorText.empty()) {
      turn.errorText = kProcessDied;
    }
    turn.done = true;
    *done = true;
  } else if (method == "item/started") {
    applyItemStarted(params, out);
  } else if (method == "item/agentMessage/delta") {
    applyAnswerDelta(params, turn, out);
  } else if (method == "item/completed") {
    applyItemCompleted(params, turn, out);
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    const std::string delta = text(params, "delta");
    if (delta.empty()) {
      out.push_back(StreamEvent::Said(kEventStatus, base::Say(texts::kTurnReasoning, "Codex")));
    } else {
      out.push_back(event(kEventThought, delta));
    }
  } else if (method == "turn/completed") {
    applyTurnCompleted(params, turn);
    turn.done = true;
    *done = true;
  }
}

void CodexAppServerClient::endTurn(const std::string& threadId) {
  removeHandler(threadId);
  std::string knownPath;
  bool loaded = false;
  {
    base::MutexLock lock(loadedMu_);
    if (auto it = activeTurns_.find(threadId); it != activeTurns_.end()) {
      if (it->second <= 1) {
        activeTurns_.erase(it);
      } else {
        --it->second;
      }
    }
    if (auto it = loaded_.find(threadId); it != loaded_.end()) {
      it->second.lastUsed = clock_->Now();
      knownPath = it->second.filePath;
      loaded = true;
    }
  }
  if (!loaded) return;
  // The turn's own writes to the rollout file are recorded, so the next turn does not take
  // them for the PC's.
  const CodexDiskProbe probe = probeCodexSessionDisk(sessionsDir(), threadId, knownPath);
  if (probe.path.empty()) return;
  base::MutexLock lock(loadedMu_);
  if (auto it = loaded_.find(threadId); it != loaded_.end()) {
    it->second.filePath = probe.path;
    it->second.diskMtime = probe.mtime;
    it->second.diskSize = probe.size;
  }
}

struct CodexAppServerClient::TurnRun {
  std::string threadId;
  std::string turnId;  // as turn/start named it
  std::shared_ptr<CodexTurnState> state = std::make_shared<CodexTurnState>();
  std::shared_ptr<base::Channel<bool>> done = std::make_shared<base::Channel<bool>>(1);
  // The process the turn runs on; "_closed" of an older one is not this turn's.
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<TurnIdentity> identity = std::make_shared<TurnIdentity>();
  std::shared_ptr<Handler> handler;
};

TurnOutcome CodexAppServerClient::runTurn(const base::ContextPtr& caller,
                                          const TurnRequest& request, const EventCallback& emit) {
  // Everything the turn waits on or writes ends with the caller's context or at a stop.
  StopScope::Entry work = work_.enter(caller);
  const base::ContextPtr& ctx = work.ctx();
  const std::string workdir = TurnWorkdir(request.workdir);
  const std::string model = ChosenModel(request.model);
  const std::string asked(base::TrimSpace(request.remoteSessionId));

  auto ready = ensureThread(ctx, asked, workdir, model, request.permissionMode, emit);
  if (!ready && work.stopped()) return {TurnResult{}, *ctx->Err()};
  if (!ready) return queueOrFail(ctx, asked, request.prompt, ready.error(), emit);
  const std::string threadId = *ready;

  {
    base::MutexLock lock(loadedMu_);
    ++activeTurns_[threadId];
  }
  struct EndGuard {
    CodexAppServerClient* self;
    const std::string& id;
    ~EndGuard() { self->endTurn(id); }
  } endGuard{this, threadId};

  const std::shared_ptr<TurnRun> run = watchTurn(threadId, emit);
  if (auto started = startTurn(ctx, *run, request, workdir, model, emit); !started) {
    return {TurnResult{"", threadId}, work.stopped() ? *ctx->Err() : started.error()};
  }
  return awaitTurn(work, *run);
}

TurnOutcome CodexAppServerClient::queueOrFail(const base::ContextPtr& ctx,
                                              const std::string& threadId,
                                              const std::string& prompt,
                                              const base::Error& refused,
                                              const EventCallback& emit) {
  if (!threadId.empty() && refused.Is(base::ErrorKind::kBusy)) {
    if (emit) {
      emit(event(kEventStatus, texts::kCodexQueueing));
    }
    if (auto queued = tryQueueFallback(ctx, threadId, prompt); queued) {
      if (emit) emit(event(kEventDelta, kQueuedText));
      return {TurnResult{kQueuedText, threadId}, std::nullopt};
    } else {
      base::Logf("[codex] queue fallback for thread {}: {}", threadId, queued.error().Message());
    }
  }
  return {TurnResult{}, refused};
}

std::shared_ptr<CodexAppServerClient::TurnRun> CodexAppServerClient::watchTurn(
    const std::string& threadId, const EventCallback& emit) {
  auto run = std::make_shared<TurnRun>();
  run->threadId = threadId;
  run->generation->store(rpc_->currentGeneration());
  {
    base::MutexLock lock(loadedMu_);
    if (auto it = retired_.find(threadId); it != retired_.end()) {
      run->identity->retired = it->second;
    }
  }
  run->handler = std::make_shared<Handler>(
      [state = run->state, doneCh = run->done, generation = run->generation,
       identity = run->identity, emit](const std::string& method, const base::Json& params) {
        if (identity->foreign(turnOf(params))) return;
        if (method == "_closed") {
          uint64_t closed = 0;
          if (params.is_object() && params.contains("generation")) {
            closed = params["generation"].get<uint64_t>();
          }
          const uint64_t mine = generation->load();
          if (mine != 0 && closed != mine) return;
        }
        bool done = false;
        // One buffer per thread that delivers notifications: a line costs no allocation for
        // the list of its events.
        thread_local std::vector<StreamEvent> events;
        events.clear();
        applyCodexNotification(method, params, *state, &done, events);
        if (emit) {
          for (const auto& e : events) emit(e);
        }
        if (done) doneCh->Close();
      });
  setHandler(threadId, run->handler);
  return run;
}

base::Status CodexAppServerClient::startTurn(const base::ContextPtr& ctx, TurnRun& run,
                                             const TurnRequest& request,
                                             const std::string& workdir, const std::string& model,
                                             const EventCallback& emit) {
  const std::string effort = normalizeEffort(request.reasoningEffort);
  base::Json params = base::Json::object();
  if (!effort.empty()) params["effort"] = effort;
  params["input"] = base::Json::array({{{"text", request.prompt}, {"type", "text"}}});
  if (!model.empty()) params["model"] = model;
  params["threadId"] = run.threadId;

  if (emit) emit(StreamEvent::Said(kEventStatus, base::Say(texts::kTurnThinking, "Codex")));
  auto started = call(ctx, "turn/start", params);
  if (!started && !ctxDone(ctx)) {
    const std::string lower = base::ToLowerASCII(started.error().Message());
    if (lower.find("not found") != std::string::npos ||
        lower.find("not loaded") != std::string::npos) {
      evictThread(run.threadId);
      auto again = ensureThread(ctx, run.threadId, workdir, model, request.permissionMode, emit);
      if (again) {
        run.generation->store(rpc_->currentGeneration());
        started = call(ctx, "turn/start", params);
      }
    }
  }
  if (!started) return base::Fail(started.error());

  if (const base::Json* t = object(*started, "turn")) run.turnId = text(*t, "id");
  if (run.turnId.empty()) run.turnId = text(*started, "turnId");
  {
    base::MutexLock lock(run.identity->mu);
    run.identity->mine = run.turnId;
  }
  // A process that died while turn/start was answered ends the turn like its "_closed".
  if (const uint64_t g = run.generation->load(); g != 0 && !rpc_->isCurrent(g)) {
    (*run.handler)("_closed", base::Json{{"generation", g}});
  }
  return base::Ok();
}

TurnOutcome CodexAppServerClient::awaitTurn(const StopScope::Entry& work, const TurnRun& run) {
  const base::ContextPtr& ctx = work.ctx();
  bool ignored = false;
  const base::RecvStatus st = run.done->Receive(ignored, ctx);
  std::string answer;
  std::string errorText;
  bool modelNotFound = false;
  {
    base::MutexLock lock(run.state->mu);
    answer = std::string(base::TrimSpace(run.state->answer));
    errorText = run.state->errorText;
    modelNotFound = run.state->modelNotFound;
  }
  const std::string& threadId = run.threadId;
  // A stop ends the process as well: nothing to interrupt.
  if (st == base::RecvStatus::kCanceled && work.stopped()) {
    return {TurnResult{answer, threadId}, *ctx->Err()};
  }
  if (st == base::RecvStatus::kCanceled) {
    if (!run.turnId.empty()) interruptTurn(threadId, run.turnId);
    return {TurnResult{answer, threadId},
            ctx && ctx->Err() ? *ctx->Err() : base::Error::Canceled()};
  }
  if (!errorText.empty()) {
    if (modelNotFound) {
      return {TurnResult{answer, threadId},
              base::Error(errorText, base::Error("model_not_found", base::ErrorKind::kNotFound))};
    }
    return {TurnResult{answer, threadId}, base::Error(errorText)};
  }
  return {TurnResult{answer, threadId}, std::nullopt};
}

// Asks Codex to end the turn; its late notifications are kept from the thread's next turn.
void CodexAppServerClient::interruptTurn(const std::string& threadId, const std::string& turnId) {
  base::Json interrupt = base::Json::object();
  interrupt["id"] = rpc_->nextId();
  interrupt["jsonrpc"] = "2.0";
  interrupt["method"] = "turn/interrupt";
  interrupt["params"] = {{"threadId", threadId}, {"turnId", turnId}};
  (void)sendJSON(interrupt);
  base::MutexLock lock(loadedMu_);
  auto& retired = retired_[threadId];
  retired.push_back(turnId);
  if (retired.size() > kRetiredPerThread) retired.erase(retired.begin());
}

base::Status CodexAppServerClient::tryQueueFallback(const base::ContextPtr& ctx,
                                                    const std::string& threadId,
                                                    const std::string& prompt) {
  if (bin_.empty() || threadId.empty() || base::TrimSpace(prompt).empty()) {
    return base::Fail("queue fallback unavailable");
  }
  if (auto valid = checkCodexThreadId(threadId); !valid) return valid;
  auto [runCtx, cancel] = base::Context::WithTimeout(ctx ? ctx : base::Context::Background(),
                                                     ms(base::Timing().codexQueueTimeout));
  procutil::Command cmd;
  cmd.program = bin_;
  // Device text only ever as an option's value.
  cmd.args = {"queue", "--thread=" + threadId, "--message=" + prompt};
  cmd.mergeStderr = true;
  cmd.ctx = runCtx;
  procutil::HideWindow(&cmd);
  procutil::RunResult run = procutil::Run(std::move(cmd), 64 << 10);
  cancel();
  const std::string output(base::TrimSpace(run.stdoutText));
  if (!run.status) {
    return base::Fail(base::Wrapf(run.status.error(), "{}: {}", run.status.error().Message(), output));
  }
  if (run.exitCode != 0) return base::Failf("exit status {}: {}", run.exitCode, output);
  return base::Ok();
}

}  // namespace quorvane::provider
