#include "provider/acp/acp_client.h"

#include <fmt/core.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/host/host.h"
#include "provider/rpc/stdio_rpc.h"
#include "provider/core/texts.h"

namespace quorvane::provider {
namespace {

using base::ms;

// The client's name in "initialize".
constexpr const char* kClientName = "quorvane";
constexpr const char* kClientVersion = "0.12.5";

}  // namespace

std::shared_ptr<ACPClient> ACPClient::Make(const ACPClientSpec& spec, ProviderHost& host) {
  auto client = std::shared_ptr<ACPClient>(new ACPClient(spec, host));
  client->init();
  return client;
}

ACPClient::ACPClient(const ACPClientSpec& spec, ProviderHost& host)
    : providerId_(spec.providerId),
      displayName_(spec.displayName.empty() ? spec.providerId : spec.displayName),
      bin_(spec.program),
      args_(spec.args),
      effortConfigId_(spec.effortConfigId.empty() ? "thought_level" : spec.effortConfigId),
      diskMtimeFn_(spec.diskMtime),
      clock_(host.clock()),
      tasks_(host.tasks()),
      lastActive_(clock_->Now()) {}

void ACPClient::init() {
  std::weak_ptr<ACPClient> weak = weak_from_this();
  StdioRpc::Handlers handlers;
  handlers.onRequest = [weak](RpcMessage&& msg) {
    if (auto self = weak.lock()) self->handleServerRequest(std::move(msg));
  };
  handlers.onRequestRefused = [weak](RpcMessage&& msg) {
    if (auto self = weak.lock()) self->refuseServerRequest(std::move(msg));
  };
  handlers.onNotification = [weak](RpcMessage&& msg) {
    if (auto self = weak.lock()) self->onNotification(std::move(msg));
  };
  handlers.onClosed = [weak](uint64_t generation, const base::Error&) {
    if (auto self = weak.lock()) self->onClosed(generation);
  };
  rpc_ = StdioRpc::Make({"acp", "acp connection closed", "acp stdin closed", "acp error",
                         base::Say(texts::kAgentLineTooLong, displayName_, kDefaultMaxRpcLine >> 20)},
                        std::move(handlers), tasks_);
}

ACPClient::~ACPClient() {
  base::MutexLock lock(mu_);
  if (rpc_) rpc_->reset();
}

base::Status ACPClient::ensureStarted(const base::ContextPtr& ctx) {
  base::MutexLock lock(mu_);
  StdioRpc::Startup how;
  how.program = bin_;
  how.args = args_;
  how.initializeParams = base::Json::object();
  how.initializeParams["protocolVersion"] = 1;
  how.initializeParams["clientCapabilities"] = base::Json::object();
  how.initializeParams["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
  how.initializeTimeout = ms(base::Timing().acpInitializeTimeout);
  how.exitWait = ms(base::Timing().acpInitExitWait);
  how.failure = fmt::format("{} acp initialize failed", providerId_);
  // Both run inside rpc_->ensureStarted, under this function's lock.
  how.onStarted = [this] {
    mu_.AssertHeld();
    processStarts_.fetch_add(1);
    // A new process is new activity: the idle time of the one before does not carry over.
    lastActive_ = clock_->Now();
  };
  how.onFailed = [this] {
    mu_.AssertHeld();
    resetLocked();
  };
  return rpc_->ensureStarted(ctx, how);
}

base::Result<base::Json> ACPClient::call(const base::ContextPtr& ctx, std::string_view method,
                                            base::Json params) {
  if (auto started = ensureStarted(ctx); !started) return base::Fail(started.error());
  StdioRpc::CallTrace trace;
  auto result = rpc_->call(ctx, method, params, &trace);
  if (result || trace.sent || !isACPTransportClosed(result.error())) return result;
  if (ctx && ctx->Done()) return result;
  // The process had ended before the request could go out (its reader had not yet reset the
  // client): nothing reached the agent, so the request goes to a fresh process once.
  {
    base::MutexLock lock(mu_);
    if (trace.generation == 0 || rpc_->isCurrent(trace.generation)) resetLocked();
  }
  if (auto started = ensureStarted(ctx); !started) return base::Fail(started.error());
  return rpc_->call(ctx, method, std::move(params));
}

base::Status ACPClient::sendJSON(const base::Json& message) { return rpc_->post(message); }

void ACPClient::forgetLoadedSessions() {
  base::MutexLock lock(loadedMu_);
  loaded_.clear();
}

void ACPClient::resetLocked() {
  // The sessions go before the process: whoever sees it ended (a warm-up of a session opened
  // once it is gone) finds none of them loaded and waits here for the start of a new one.
  // Ending a process takes a while (its descendants are looked for), long enough for that.
  forgetLoadedSessions();
  rpc_->reset();
}

void ACPClient::onClosed(uint64_t generation) {
  {
    base::MutexLock lock(mu_);
    // A process that a reset already replaced leaves the newer one alone.
    if (rpc_->isCurrent(generation)) resetLocked();
  }
  // Its requests ended with it: nobody is asked about them any longer.
  withdrawPermissions(generation, nullptr);
}

void ACPClient::onNotification(RpcMessage&& msg) {
  if (msg.method == "$/cancel_request" && msg.params.is_object()) {
    if (auto it = msg.params.find("requestId"); it != msg.params.end()) {
      withdrawPermissions(msg.generation, &*it);
    }
    return;
  }
  if (msg.method != "session/update" || !msg.params.is_object()) return;
  auto it = msg.params.find("sessionId");
  if (it == msg.params.end() || !it->is_string()) return;
  const std::string& sessionId = it->get_ref<const std::string&>();
  if (sessionId.empty()) return;
  std::shared_ptr<Subscriber> sub;
  {
    base::ReaderLock lock(subMu_);
    auto found = subs_.find(sessionId);
    if (found == subs_.end()) return;  // no turn listens: a replayed history, a late update
    sub = found->second;
  }
  (*sub)(msg);
}

void ACPClient::setPinned(bool pinned) {
  base::MutexLock lock(mu_);
  pinned_ = pinned;
  lastActive_ = clock_->Now();
}

void ACPClient::touch() {
  base::MutexLock lock(mu_);
  lastActive_ = clock_->Now();
}

std::pair<bool, int64_t> ACPClient::runningProcess() const { return rpc_->runningProcess(); }

void ACPClient::shutdown() {
  // The work under way ends first, so no recovery of it starts a process after the stop.
  work_.stopAll(base::Error(fmt::format("{} was stopped", displayName_), base::ErrorKind::kClosed));
  // The process ends without waiting for a start under way (which holds mu_): its handshake
  // then fails at once. Its sessions are forgotten first, as in resetLocked.
  forgetLoadedSessions();
  rpc_->reset();
  base::MutexLock lock(mu_);
  pinned_ = false;
  resetLocked();
}

void ACPClient::reapIfIdle(base::Duration idle) {
  // A turn, a warm-up's resume or a new session under way keeps the process. Asked again
  // under mu_: work that begins after that look waits in ensureStarted for this reap, so none
  // sends its request to the process being ended. (The first look spares the supervisor a wait
  // for a start under way.)
  if (busy()) return;
  base::MutexLock lock(mu_);
  if (busy()) return;
  if (pinned_ || !rpc_->runningProcess().first) return;
  if (clock_->Now() - lastActive_ < idle) return;
  base::Logf("[acp] {} idle for {} s; stopping its process", displayName_,
             std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - lastActive_).count());
  resetLocked();
}

void ACPClient::setSessionPerm(const std::string& sessionId, std::string_view mode,
                                  ApprovalHandler approve, base::ContextPtr turnScope,
                                  std::weak_ptr<ACPTurnState> turnState) {
  if (sessionId.empty()) return;
  std::string normalized = base::ToLowerASCII(base::TrimSpace(mode));
  base::WriterLock lock(permMu_);
  if (normalized.empty() && !approve && !turnScope && turnState.expired()) {
    sessionPerms_.erase(sessionId);
    return;
  }
  sessionPerms_[sessionId] =
      SessionPolicy{std::move(normalized), std::move(approve), std::move(turnScope),
                    std::move(turnState)};
}

void ACPClient::withdrawPermissions(uint64_t generation, const base::Json* requestId) {
  std::vector<base::CancelFunc> withdraw;
  const std::string id = requestId != nullptr ? base::EncodeJson(*requestId) : "";
  {
    base::ReaderLock lock(permMu_);
    for (const auto& [n, a] : asking_) {
      if (a.generation == generation && (requestId == nullptr || a.requestId == id)) {
        withdraw.push_back(a.withdraw);
      }
    }
  }
  for (const auto& w : withdraw) w();
}

void ACPClient::setSubscriber(const std::string& sessionId, std::shared_ptr<Subscriber> sub) {
  base::WriterLock lock(subMu_);
  subs_[sessionId] = std::move(sub);
}

void ACPClient::removeSubscriber(const std::string& sessionId) {
  base::WriterLock lock(subMu_);
  subs_.erase(sessionId);
}

std::shared_ptr<ACPClient> getACPClient(ProviderHost& host, const ACPClientSpec& spec) {
  auto made = host.supervisor().getACPClient(
      spec.clientKey, [&] { return ACPClient::Make(spec, host); });
  return std::dynamic_pointer_cast<ACPClient>(made);
}

}  // namespace quorvane::provider
