#include "provider/acp/acp_client.h"

#include <fmt/core.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "provider/host.h"
#include "provider/rpc/stdio_rpc.h"

namespace quorvane::provider {
namespace {

base::Duration ms(base::Millis m) { return std::chrono::duration_cast<base::Duration>(m); }

// The client's name in "initialize".
constexpr const char* kClientName = "quorvane";
constexpr const char* kClientVersion = "0.12.5";

}  // namespace

std::shared_ptr<AcpClient> AcpClient::Make(const ACPClientSpec& spec, ProviderHost& host) {
  auto client = std::shared_ptr<AcpClient>(new AcpClient(spec, host));
  client->init();
  return client;
}

AcpClient::AcpClient(const ACPClientSpec& spec, ProviderHost& host)
    : providerId_(spec.providerId),
      displayName_(spec.displayName.empty() ? spec.providerId : spec.displayName),
      bin_(spec.program),
      args_(spec.args),
      effortConfigId_(spec.effortConfigId.empty() ? "thought_level" : spec.effortConfigId),
      diskMtimeFn_(spec.diskMtime),
      clock_(host.clock()),
      tasks_(host.tasks()),
      lastActive_(clock_->Now()) {}

void AcpClient::init() {
  std::weak_ptr<AcpClient> weak = weak_from_this();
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
  handlers.onClosed = [weak](uint64_t generation) {
    if (auto self = weak.lock()) self->onClosed(generation);
  };
  rpc_ = StdioRpc::Make({"acp", "acp connection closed", "acp stdin closed", "acp error"},
                        std::move(handlers), tasks_);
}

AcpClient::~AcpClient() {
  std::lock_guard lock(mu_);
  if (rpc_) rpc_->reset();
}

base::Status AcpClient::ensureStarted(const base::ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  if (rpc_->runningProcess().first) return base::Ok();
  // A turn that a stop ended, or that its user gave up, starts nothing.
  if (ctx && ctx->Done()) return base::Fail(ctx->Err().value_or(base::Error::Canceled()));

  // The child inherits the search path as it is now.
  procutil::RefreshProcessPath();
  procutil::Command cmd;
  cmd.program = bin_;
  cmd.args = args_;
  procutil::HideWindow(&cmd);
  auto started = rpc_->start(std::move(cmd));
  if (!started) return base::Fail(started.error());
  processStarts_.fetch_add(1);
  // A new process is new activity: the idle time of the one before does not carry over.
  lastActive_ = clock_->Now();
  const std::shared_ptr<RpcConnection> conn = *started;

  base::Json params = base::Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = base::Json::object();
  params["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
  auto [initCtx, cancel] = base::Context::WithTimeout(
      ctx ? ctx : base::Context::Background(), ms(base::Timing().acpInitializeTimeout));
  auto answered = rpc_->call(initCtx, "initialize", std::move(params));
  cancel();
  if (answered) return base::Ok();

  resetLocked();
  // The process's last words reach the tail buffer before it is read.
  conn->waitExited(ms(base::Timing().acpInitExitWait));
  const std::string tail = conn->stderrTail()->String();
  if (!tail.empty()) {
    return base::Fail(base::Wrapf(answered.error(), "{} acp initialize failed: {} ({})",
                                  providerId_, answered.error().Message(), tail));
  }
  return base::Fail(base::Wrapf(answered.error(), "{} acp initialize failed: {}", providerId_,
                                answered.error().Message()));
}

base::Result<base::Json> AcpClient::call(const base::ContextPtr& ctx, std::string_view method,
                                            base::Json params) {
  if (auto started = ensureStarted(ctx); !started) return base::Fail(started.error());
  StdioRpc::CallTrace trace;
  auto result = rpc_->call(ctx, method, params, &trace);
  if (result || trace.sent || !isACPTransportClosed(result.error())) return result;
  if (ctx && ctx->Done()) return result;
  // The process had ended before the request could go out (its reader had not yet reset the
  // client): nothing reached the agent, so the request goes to a fresh process once.
  {
    std::lock_guard lock(mu_);
    if (trace.generation == 0 || rpc_->isCurrent(trace.generation)) resetLocked();
  }
  if (auto started = ensureStarted(ctx); !started) return base::Fail(started.error());
  return rpc_->call(ctx, method, std::move(params));
}

base::Status AcpClient::sendJSON(const base::Json& message) { return rpc_->post(message); }

void AcpClient::resetLocked() {
  rpc_->reset();
  std::lock_guard lock(loadedMu_);
  loaded_.clear();
}

void AcpClient::onClosed(uint64_t generation) {
  std::lock_guard lock(mu_);
  // A process that a reset already replaced leaves the newer one alone.
  if (rpc_->isCurrent(generation)) resetLocked();
}

void AcpClient::onNotification(RpcMessage&& msg) {
  if (msg.method != "session/update" || !msg.params.is_object()) return;
  auto it = msg.params.find("sessionId");
  if (it == msg.params.end() || !it->is_string()) return;
  const std::string& sessionId = it->get_ref<const std::string&>();
  if (sessionId.empty()) return;
  std::shared_ptr<Subscriber> sub;
  {
    std::shared_lock lock(subMu_);
    auto found = subs_.find(sessionId);
    if (found == subs_.end()) return;  // no turn listens: a replayed history, a late update
    sub = found->second;
  }
  (*sub)(msg);
}

void AcpClient::setPinned(bool pinned) {
  std::lock_guard lock(mu_);
  pinned_ = pinned;
  lastActive_ = clock_->Now();
}

void AcpClient::touch() {
  std::lock_guard lock(mu_);
  lastActive_ = clock_->Now();
}

std::pair<bool, int64_t> AcpClient::runningProcess() const { return rpc_->runningProcess(); }

void AcpClient::shutdown() {
  // The work under way ends first, so no recovery of it starts a process after the stop.
  work_.stopAll(base::Error(fmt::format("{} was stopped", displayName_), base::ErrorKind::kClosed));
  // The process ends without waiting for a start under way (which holds mu_): its handshake
  // then fails at once.
  rpc_->reset();
  std::lock_guard lock(mu_);
  pinned_ = false;
  resetLocked();
}

void AcpClient::reapIfIdle(base::Duration idle) {
  // A turn, a warm-up's resume or a new session under way keeps the process.
  if (busy()) return;
  std::lock_guard lock(mu_);
  if (pinned_ || !rpc_->runningProcess().first) return;
  if (clock_->Now() - lastActive_ < idle) return;
  base::Logf("[acp] {} idle for {} s; stopping its process", displayName_,
             std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - lastActive_).count());
  resetLocked();
}

void AcpClient::setSessionPerm(const std::string& sessionId, std::string_view mode,
                                  ApprovalHandler approve) {
  if (sessionId.empty()) return;
  std::string normalized = base::ToLowerASCII(base::TrimSpace(mode));
  std::unique_lock lock(permMu_);
  if (normalized.empty() && !approve) {
    sessionPerms_.erase(sessionId);
    return;
  }
  sessionPerms_[sessionId] = SessionPolicy{std::move(normalized), std::move(approve)};
}

void AcpClient::setSubscriber(const std::string& sessionId, std::shared_ptr<Subscriber> sub) {
  std::unique_lock lock(subMu_);
  subs_[sessionId] = std::move(sub);
}

void AcpClient::removeSubscriber(const std::string& sessionId) {
  std::unique_lock lock(subMu_);
  subs_.erase(sessionId);
}

std::shared_ptr<AcpClient> getACPClient(ProviderHost& host, const ACPClientSpec& spec) {
  auto made = host.supervisor().getACPClient(
      spec.clientKey, [&] { return AcpClient::Make(spec, host); });
  return std::dynamic_pointer_cast<AcpClient>(made);
}

}  // namespace quorvane::provider
