#include "provider/codex/codex_app_server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "platform/dirs.h"
#include "provider/host/host.h"
#include "provider/rpc/stdio_rpc.h"
#include "provider/codex/texts.h"
#include "provider/core/texts.h"

namespace quorvane::provider {
namespace {

namespace fs = std::filesystem;

using base::ms;

constexpr const char* kClientName = "quorvane";
constexpr const char* kClientVersion = "0.10.8";
constexpr int kMaxWalkDepth = 4;

const char* const kWriteLockText = texts::kCodexWriteLock;

void status(const EventCallback& emit, const base::TextDef& said) {
  if (emit) emit(StreamEvent::Said(kEventStatus, base::Say(said, "Codex")));
}

std::string jsonText(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool walk(const fs::path& dir, int depth, std::string_view id, std::string& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code sec;
    // status() follows a symbolic link, so a link to a folder is walked like the folder.
    if (fs::is_directory(entry.status(sec))) {
      if (depth + 1 <= kMaxWalkDepth && walk(entry.path(), depth + 1, id, found)) return true;
      continue;
    }
    const std::string name = entry.path().filename().string();
    if (base::EndsWith(name, ".jsonl") && name.find(id) != std::string::npos) {
      found = entry.path().string();
      return true;
    }
  }
  return false;
}

std::optional<CodexDiskProbe> statFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  CodexDiskProbe out;
  out.path = path;
  out.mtime = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(mtime));
  out.size = static_cast<int64_t>(size);
  return out;
}

}  // namespace

// ---- rollout files ----

std::string defaultCodexSessionsDir() {
  if (const char* codexHome = std::getenv("CODEX_HOME"); codexHome && *codexHome) {
    return (fs::path(codexHome) / "sessions").string();
  }
  auto home = platform::HomeDir();
  if (!home || home->empty()) return {};
  return (fs::path(*home) / ".codex" / "sessions").string();
}

std::string findCodexSessionFile(const std::string& root, std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  if (root.empty() || trimmed.empty()) return {};
  std::string found;
  walk(fs::path(root), 0, trimmed, found);
  return found;
}

CodexDiskProbe probeCodexSessionDisk(const std::string& root, std::string_view id,
                                     std::string_view knownPath) {
  const std::string known(base::TrimSpace(knownPath));
  if (!known.empty()) {
    if (auto probe = statFile(known)) return *probe;
  }
  const std::string path = findCodexSessionFile(root, id);
  if (path.empty()) return {};
  if (auto probe = statFile(path)) return *probe;
  return {};
}

bool isCodexThreadStale(const std::string& root, std::string_view id,
                        const CodexLoadedThread* record, base::SteadyClock::time_point now,
                        base::Duration staleAfter) {
  if (record == nullptr || record->diskMtime == base::TimePoint{}) return false;
  if (now - record->lastUsed < staleAfter) return false;
  const CodexDiskProbe probe = probeCodexSessionDisk(root, id, record->filePath);
  if (probe.path.empty() || probe.mtime == base::TimePoint{}) return false;
  return probe.mtime > record->diskMtime || probe.size != record->diskSize;
}

// ---- shapes ----

std::string extractThreadID(const base::Json& result) {
  if (!result.is_object()) return {};
  if (auto it = result.find("thread"); it != result.end()) {
    std::string id = jsonText(*it, "id");
    if (!id.empty()) return id;
  }
  return jsonText(result, "threadId");
}

base::Error formatCodexResumeErr(const base::Error& err) {
  if (base::ToLowerASCII(err.Message()).find("already has an active writer") != std::string::npos) {
    return base::Error(kWriteLockText, base::ErrorKind::kBusy, err);
  }
  return err;
}

bool isCodexReadOnlyMode(std::string_view permissionMode) {
  return base::EqualFoldASCII(base::TrimSpace(permissionMode), "readonly");
}

base::Json codexThreadStartParams(const std::string& cwd, const std::string& model, bool readOnly) {
  base::Json p = base::Json::object();
  p["approvalPolicy"] = "never";
  p["cwd"] = cwd;
  if (!model.empty()) p["model"] = model;
  p["sandbox"] = readOnly ? "read-only" : "workspace-write";
  return p;
}

base::Json codexThreadResumeParams(const std::string& threadId, const std::string& cwd,
                                   const std::string& model, bool readOnly) {
  base::Json p = base::Json::object();
  p["approvalPolicy"] = "never";
  p["cwd"] = cwd;
  p["excludeTurns"] = true;
  if (!model.empty()) p["model"] = model;
  if (readOnly) p["sandbox"] = "read-only";
  p["threadId"] = threadId;
  return p;
}

base::Status checkCodexThreadId(std::string_view id) {
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  bool ok = !id.empty() && id.size() <= 128 && alnum(id.front());
  for (char c : id) ok = ok && (alnum(c) || c == '-');
  if (!ok) return base::Fail("invalid codex thread id", base::ErrorKind::kInvalid);
  return base::Ok();
}

bool isCodexModelUnsupportedErr(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::string text = base::ToLowerASCII(e->Message());
    if (text.find("model_not_found") != std::string::npos ||
        text.find("model_not_in_accessible_catalog") != std::string::npos ||
        text.find("is not supported when using codex") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// ---- the client ----

std::shared_ptr<CodexAppServerClient> CodexAppServerClient::Make(std::string bin,
                                                                 ProviderHost& host) {
  auto client = std::shared_ptr<CodexAppServerClient>(new CodexAppServerClient(std::move(bin), host));
  client->init();
  return client;
}

CodexAppServerClient::CodexAppServerClient(std::string bin, ProviderHost& host)
    : bin_(std::move(bin)), clock_(host.clock()), tasks_(host.tasks()) {}

void CodexAppServerClient::init() {
  std::weak_ptr<CodexAppServerClient> weak = weak_from_this();
  StdioRpc::Handlers handlers;
  handlers.onRequest = [weak](RpcMessage&& msg) {
    if (auto self = weak.lock()) self->onServerRequest(std::move(msg));
  };
  handlers.onRequestRefused = [weak](RpcMessage&& msg) {
    if (auto self = weak.lock()) self->refuseServerRequest(std::move(msg));
  };
  handlers.onNotification = [weak](RpcMessage&& msg) {
    if (auto self = weak.lock()) self->onNotification(std::move(msg));
  };
  handlers.onClosed = [weak](uint64_t generation, const base::Error& why) {
    if (auto self = weak.lock()) self->onClosed(generation, why);
  };
  rpc_ = StdioRpc::Make({"codex", "codex app-server connection closed",
                         "codex app-server stdin closed", "codex error",
                         base::Say(texts::kAgentLineTooLong, "codex app-server", kDefaultMaxRpcLine >> 20)},
                        std::move(handlers), tasks_);
}

CodexAppServerClient::~CodexAppServerClient() {
  base::MutexLock lock(mu_);
  if (rpc_) rpc_->reset();
}

base::Status CodexAppServerClient::ensureStarted(const base::ContextPtr& ctx) {
  base::MutexLock lock(mu_);
  StdioRpc::Startup how;
  how.program = bin_;
  how.args = {"app-server"};
  how.initializeParams = base::Json::object();
  how.initializeParams["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
  how.sendInitialized = true;
  how.initializeTimeout = ms(base::Timing().codexInitializeTimeout);
  how.exitWait = ms(base::Timing().codexInitExitWait);
  how.failure = "codex app-server initialize failed";
  how.onStarted = [this] { processStarts_.fetch_add(1); };
  how.onFailed = [this] {
    // Runs inside rpc_->ensureStarted, under this function's lock.
    mu_.AssertHeld();
    resetLocked();
  };
  return rpc_->ensureStarted(ctx, how);
}

base::Result<base::Json> CodexAppServerClient::call(const base::ContextPtr& ctx,
                                                    std::string_view method, base::Json params) {
  if (auto started = ensureStarted(ctx); !started) return base::Fail(started.error());
  return rpc_->call(ctx, method, std::move(params));
}

base::Status CodexAppServerClient::sendJSON(const base::Json& message) { return rpc_->post(message); }

void CodexAppServerClient::resetLocked() {
  rpc_->reset();
  base::MutexLock lock(loadedMu_);
  loaded_.clear();
}

void CodexAppServerClient::shutdown() {
  // The turns under way end first, so none of them starts a process after the stop.
  work_.stopAll(base::Error("codex app-server was stopped", base::ErrorKind::kClosed));
  // The process ends without waiting for a start under way (which holds mu_): its handshake
  // then fails at once.
  rpc_->reset();
  base::MutexLock lock(mu_);
  resetLocked();
}

std::pair<bool, int64_t> CodexAppServerClient::runtimeStatus() const {
  return rpc_->runningProcess();
}

void CodexAppServerClient::onClosed(uint64_t generation, const base::Error& why) {
  {
    base::MutexLock lock(mu_);
    if (rpc_->isCurrent(generation)) resetLocked();
  }
  // Every running turn hears of it; a turn started on a newer process ignores an older
  // process's end (see runTurn).
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    base::ReaderLock lock(subMu_);
    for (const auto& [id, h] : subs_) handlers.push_back(h);
  }
  base::Json params = {{"generation", generation}};
  // A process ended for a runaway line says so instead of dying unexplained.
  if (why.Kind() == base::ErrorKind::kTooLarge) params["reason"] = why.Message();
  for (const auto& h : handlers) (*h)("_closed", params);
}

void CodexAppServerClient::onNotification(RpcMessage&& msg) {
  static const std::string kNone;
  const std::string* threadId = &kNone;
  if (msg.params.is_object()) {
    if (auto it = msg.params.find("threadId"); it != msg.params.end() && it->is_string()) {
      threadId = &it->get_ref<const std::string&>();
    }
  }
  base::ReaderLock lock(subMu_);
  if (!threadId->empty()) {
    auto it = subs_.find(*threadId);
    if (it != subs_.end()) (*it->second)(msg.method, msg.params);
    return;
  }
  for (const auto& [id, h] : subs_) (*h)(msg.method, msg.params);
}

void CodexAppServerClient::onServerRequest(RpcMessage&& msg) {
  base::Json reply = base::Json::object();
  reply["id"] = msg.id;
  reply["jsonrpc"] = "2.0";
  if (msg.method == "item/fileChange/requestApproval" ||
      msg.method == "item/commandExecution/requestApproval") {
    // Threads run with approvals off; a request that comes anyway is granted only on a thread
    // the bridge loaded for writing, so a read-only turn never gets a write through.
    const std::string threadId = jsonText(msg.params, "threadId");
    bool writable = false;
    {
      base::MutexLock lock(loadedMu_);
      auto it = loaded_.find(threadId);
      writable = it != loaded_.end() && !it->second.readOnly;
    }
    if (!writable) {
      base::Logf("[codex] declining {} on thread {} (read-only or not loaded)", msg.method,
                 threadId);
    }
    reply["result"] = {{"decision", writable ? "accept" : "decline"}};
  } else {
    reply["error"] = {{"code", -32601}, {"message", "unsupported server request"}};
  }
  (void)rpc_->sendTo(msg.generation, reply);
}

void CodexAppServerClient::refuseServerRequest(RpcMessage&& msg) {
  base::Json reply = base::Json::object();
  reply["id"] = msg.id;
  reply["jsonrpc"] = "2.0";
  reply["error"] = {{"code", -32601}, {"message", "unsupported server request"}};
  (void)rpc_->sendTo(msg.generation, reply);
}

// ---- threads ----

std::string CodexAppServerClient::sessionsDir() const {
  {
    base::MutexLock lock(loadedMu_);
    if (sessionsDir_) return *sessionsDir_;
  }
  return defaultCodexSessionsDir();
}

void CodexAppServerClient::setSessionsDir(std::string dir) {
  base::MutexLock lock(loadedMu_);
  sessionsDir_ = std::move(dir);
}

void CodexAppServerClient::unsubscribe(const base::ContextPtr& parent,
                                       const std::string& threadId) {
  // Only a running process has the thread; nothing is started for this.
  auto [ctx, cancel] = base::Context::WithTimeout(parent ? parent : base::Context::Background(),
                                                  ms(base::Timing().codexUnsubscribeTimeout));
  (void)rpc_->call(ctx, "thread/unsubscribe", base::Json{{"threadId", threadId}});
  cancel();
}

void CodexAppServerClient::reapIdleThreads(base::Duration idle) {
  const auto now = clock_->Now();
  std::vector<std::string> idleThreads;
  {
    base::MutexLock lock(loadedMu_);
    for (auto it = loaded_.begin(); it != loaded_.end();) {
      const bool active = activeTurns_.count(it->first) > 0;
      if (!active && now - it->second.lastUsed > idle) {
        idleThreads.push_back(it->first);
        it = loaded_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : idleThreads) unsubscribe(tasks_.Ctx(), id);
}

void CodexAppServerClient::evictThread(std::string_view threadId) {
  if (threadId.empty()) return;
  base::MutexLock lock(loadedMu_);
  loaded_.erase(std::string(threadId));
}

std::optional<CodexLoadedThread> CodexAppServerClient::loadedThread(
    const std::string& threadId) const {
  base::MutexLock lock(loadedMu_);
  auto it = loaded_.find(threadId);
  if (it == loaded_.end()) return std::nullopt;
  return it->second;
}

void CodexAppServerClient::recordThread(const std::string& threadId, bool readOnly) {
  const CodexDiskProbe probe = probeCodexSessionDisk(sessionsDir(), threadId, "");
  CodexLoadedThread record;
  record.lastUsed = clock_->Now();
  record.filePath = probe.path;
  record.diskMtime = probe.mtime;
  record.diskSize = probe.size;
  record.readOnly = readOnly;
  base::MutexLock lock(loadedMu_);
  loaded_[threadId] = std::move(record);
}

base::Result<std::string> CodexAppServerClient::ensureThread(
    const base::ContextPtr& ctx, const std::string& threadId, const std::string& workdir,
    const std::string& model, std::string_view permissionMode, const EventCallback& emit) {
  const bool readOnly = isCodexReadOnlyMode(permissionMode);
  if (threadId.empty()) {
    status(emit, texts::kTurnCreatingSession);
    auto started = call(ctx, "thread/start", codexThreadStartParams(workdir, model, readOnly));
    if (!started) return base::Fail(started.error());
    std::string newId = extractThreadID(*started);
    if (newId.empty()) return base::Fail("codex thread/start returned empty threadId");
    recordThread(newId, readOnly);
    if (emit) emit(StreamEvent{std::string(kEventSession), "", "", newId});
    return newId;
  }

  std::optional<CodexLoadedThread> record;
  int active = 0;
  {
    base::MutexLock lock(loadedMu_);
    if (auto it = loaded_.find(threadId); it != loaded_.end()) record = it->second;
    if (auto it = activeTurns_.find(threadId); it != activeTurns_.end()) active = it->second;
  }
  if (record && active < 1) {
    // A thread loaded with the other sandbox is loaded again with this turn's, so a read-only
    // turn never runs on a writable thread.
    const bool otherMode = record->readOnly != readOnly;
    const bool stale = !otherMode && isCodexThreadStale(sessionsDir(), threadId, &*record,
                                                        clock_->Now(),
                                                        ms(base::Timing().codexStaleReuse));
    if (stale && emit) emit(StreamEvent{std::string(kEventStatus), texts::kCodexReloading, "", ""});
    if (stale || otherMode) {
      unsubscribe(ctx, threadId);
      evictThread(threadId);
      record.reset();
    }
  }
  if (record) {
    base::MutexLock lock(loadedMu_);
    if (auto it = loaded_.find(threadId); it != loaded_.end()) it->second.lastUsed = clock_->Now();
    return threadId;
  }

  status(emit, texts::kTurnReconnecting);
  auto resumed =
      call(ctx, "thread/resume", codexThreadResumeParams(threadId, workdir, model, readOnly));
  if (!resumed) return base::Fail(formatCodexResumeErr(resumed.error()));
  std::string id = extractThreadID(*resumed);
  if (id.empty()) id = threadId;
  recordThread(id, readOnly);
  return id;
}

void CodexAppServerClient::setHandler(const std::string& threadId,
                                      std::shared_ptr<Handler> handler) {
  base::WriterLock lock(subMu_);
  subs_[threadId] = std::move(handler);
}

void CodexAppServerClient::removeHandler(const std::string& threadId) {
  base::WriterLock lock(subMu_);
  subs_.erase(threadId);
}

// ---- the host's current client ----

namespace {

void installHooks(ProviderHost& host) {
  // The hooks read the host's slot when they run, so they always reach the current client.
  ProviderHost* h = &host;
  host.supervisor().setCodexThreadReaper([h](base::Duration idle) {
    if (auto client = currentCodexAppServerClient(*h)) client->reapIdleThreads(idle);
  });
  host.supervisor().setCodexShutdown([h] { shutdownCodexAppServer(*h); });
}

}  // namespace

std::shared_ptr<CodexAppServerClient> getCodexAppServerClient(ProviderHost& host,
                                                              const std::string& bin) {
  CodexClientSlot& slot = host.codexClient();
  std::shared_ptr<CodexAppServerClient> old;
  std::shared_ptr<CodexAppServerClient> made;
  bool first = false;
  {
    base::MutexLock lock(slot.mu);
    if (slot.client && slot.client->bin() == bin) return slot.client;
    old = std::move(slot.client);
    first = !old;
    made = CodexAppServerClient::Make(bin, host);
    slot.client = made;
    // The old client's process ends under the slot lock, as the lock order allows.
    if (old) old->shutdown();
  }
  if (first) installHooks(host);
  return made;
}

std::shared_ptr<CodexAppServerClient> currentCodexAppServerClient(ProviderHost& host) {
  CodexClientSlot& slot = host.codexClient();
  base::MutexLock lock(slot.mu);
  return slot.client;
}

void shutdownCodexAppServer(ProviderHost& host) {
  if (auto client = currentCodexAppServerClient(host)) client->shutdown();
}

std::pair<bool, int64_t> codexRuntimeStatus(ProviderHost& host) {
  auto client = currentCodexAppServerClient(host);
  if (!client) return {false, 0};
  return client->runtimeStatus();
}

}  // namespace quorvane::provider
