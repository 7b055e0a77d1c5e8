#include "provider/agents/acp_agents.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "provider/agents/acp_agents_detect.h"
#include "provider/agents/dsh_account.h"
#include "provider/agents/texts.h"

namespace quorvane::provider {
namespace {

bool isReadonly(std::string_view mode) { return base::ToLowerASCII(base::TrimSpace(mode)) == "readonly"; }

using texts::kAgyMissing;
using texts::kOpenCodeMissing;
using texts::kDshMissing;

TurnOutcome missing(const char* text) { return {TurnResult{}, base::Error(text)}; }

}  // namespace

ACPClientSpec agyClientSpec(const std::string& program, std::string_view dataDir, bool readonly) {
  ACPClientSpec spec;
  spec.providerId = "antigravity";
  spec.displayName = readonly ? "Antigravity (Readonly)" : "Antigravity";
  spec.program = program;
  spec.args = {"acp", "--app-data-dir", std::string(dataDir)};
  if (!readonly) spec.args.push_back("--dangerously-skip-permissions");
  spec.args.push_back("--stdio");
  spec.effortConfigId = "thought_level";
  spec.clientKey =
      fmt::format("{}|{}|{}", readonly ? "antigravity-ro" : "antigravity", program, dataDir);
  spec.diskMtime = [dir = std::string(dataDir)](const std::string& sessionId) {
    return agyDiskMtime(dir, sessionId);
  };
  return spec;
}

ACPClientSpec openCodeClientSpec(const std::string& program) {
  ACPClientSpec spec;
  spec.providerId = "opencode";
  spec.displayName = "OpenCode";
  spec.program = program;
  spec.args = {"acp", "--pure"};
  spec.effortConfigId = "reasoning_effort";
  spec.clientKey = "opencode|" + program;
  return spec;
}

ACPClientSpec dshClientSpec(const std::string& program) {
  ACPClientSpec spec;
  spec.providerId = "dsh";
  spec.displayName = "DeepSeek Harness";
  spec.program = program;
  spec.args = {"--profile", "acp"};
  spec.effortConfigId = "reasoning_effort";
  spec.clientKey = "dsh|" + program;
  return spec;
}

// ---- Antigravity ----

ProviderInfo AntigravityProvider::Info() const {
  auto h = host();
  const DetectedBinary found = detectAntigravity(h->detection());
  ProviderInfo info;
  info.id = "antigravity";
  info.name = "Antigravity";
  info.available = !found.path.empty();
  info.binaryPath = found.path;
  info.version = found.version;
  info.description = "桌面历史会话已支持同步；安装 agy CLI 可启用远程派活与续聊";
  if (!found.path.empty()) info.models = h->antigravityModels().fetch(found.path);
  return info;
}

TurnOutcome AntigravityProvider::RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                                         const EventCallback& emit) {
  auto h = host();
  const ProviderInfo info = Info();
  if (info.binaryPath.empty()) return missing(kAgyMissing);
  if (isReadonly(request.permissionMode)) {
    return getACPClient(*h, agyClientSpec(info.binaryPath, kAgyDataDir, true))
        ->runTurn(ctx, request, emit);
  }
  TurnOutcome first = getACPClient(*h, agyClientSpec(info.binaryPath, kAgyDataDir, false))
                          ->runTurn(ctx, request, emit);
  if (first.ok() || base::TrimSpace(request.remoteSessionId).empty() ||
      !isTrajectoryNotFound(*first.error)) {
    return first;
  }
  // The session may live in the command line's own data directory.
  return getACPClient(*h, agyClientSpec(info.binaryPath, kAgyCliDataDir, false))
      ->runTurn(ctx, request, emit);
}

base::Result<std::shared_ptr<ACPClient>> AntigravityProvider::daemonClient() const {
  auto h = host();
  const DetectedBinary found = detectAntigravity(h->detection());
  if (found.path.empty()) return base::Fail(kAgyMissing);
  return getACPClient(*h, agyClientSpec(found.path, kAgyDataDir, false));
}

// ---- OpenCode ----

ProviderInfo OpenCodeProvider::Info() const {
  const DetectedBinary found = detectOpenCode(host()->detection());
  ProviderInfo info;
  info.id = "opencode";
  info.name = "OpenCode (ACP)";
  info.available = !found.path.empty();
  info.protocol = "acp";
  info.binaryPath = found.path;
  info.version = found.version;
  info.description = "OpenCode 原生常驻 ACP 协议（opencode acp）";
  info.models = {{"default", "OpenCode Default", {}, ""}};
  return info;
}

base::Result<std::shared_ptr<ACPClient>> OpenCodeProvider::SharedClient() const {
  auto h = host();
  const DetectedBinary found = detectOpenCode(h->detection());
  if (found.path.empty()) return base::Fail(kOpenCodeMissing);
  return getACPClient(*h, openCodeClientSpec(found.path));
}

TurnOutcome OpenCodeProvider::RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                                      const EventCallback& emit) {
  auto h = host();  // the client's host stays alive for the turn
  auto client = SharedClient();
  if (!client) return {TurnResult{}, client.error()};
  return (*client)->runTurn(ctx, request, emit);
}

// ---- DeepSeek Harness ----

ProviderInfo DshProvider::Info() const {
  const DetectedBinary found = detectDsh(host()->detection());
  ProviderInfo info;
  info.id = "dsh";
  info.name = "DeepSeek Harness (dsh)";
  info.available = !found.path.empty();
  info.binaryPath = found.path;
  info.version = found.version;
  info.description = "DeepSeek Harness 原生常驻 ACP 协议（dsh --profile acp，无缝续聊桌面会话）";
  const std::vector<std::string> levels = {"off", "low", "high", "max"};
  info.models = {{"deepseek-flash", "DeepSeek-V4.1-Flash", levels, "high"},
                 {"deepseek-v4-pro", "DeepSeek-V4-Pro", levels, "high"},
                 {"deepseek-v4-flash", "deepseek-v4-flash", levels, "high"}};
  return info;
}

TurnOutcome DshProvider::RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                                 const EventCallback& emit) {
  auto h = host();
  const DetectedBinary found = detectDsh(h->detection());
  if (found.path.empty()) return missing(kDshMissing);
  // A changed account profile is read only by a new process.
  if (syncDshHostAccount()) h->supervisor().stopACPClientByProvider("dsh");
  TurnRequest req = request;
  req.reasoningEffort = normalizeDshEffort(request.reasoningEffort);
  TurnOutcome out = getACPClient(*h, dshClientSpec(found.path))->runTurn(ctx, req, emit);
  out.error = formatDshError(out.error);
  return out;
}

base::Result<std::shared_ptr<ACPClient>> DshProvider::daemonClient() const {
  auto h = host();
  const DetectedBinary found = detectDsh(h->detection());
  if (found.path.empty()) return base::Fail(kDshMissing);
  return getACPClient(*h, dshClientSpec(found.path));
}

// ---- custom agents ----

ProviderInfo CustomACPProvider::Info() const {
  const DetectedBinary found = detectCustomCommand(host()->detection(), config_.command);
  ProviderInfo info;
  info.id = config_.id;
  info.name = config_.name;
  info.available = !found.path.empty();
  info.protocol = "acp";
  info.custom = true;
  info.binaryPath = found.path;
  info.version = found.version;
  info.description = customACPDescription(config_);
  info.models = {{"default", config_.name + " Default", {}, ""}};
  return info;
}

base::Result<std::shared_ptr<ACPClient>> CustomACPProvider::SharedClient() const {
  auto h = host();
  const DetectedBinary found = detectCustomCommand(h->detection(), config_.command);
  if (found.path.empty()) return base::Failf(texts::kCustomCommandNotFound, config_.command);
  ACPClientSpec spec;
  spec.providerId = config_.id;
  spec.displayName = config_.name.empty() ? config_.id : config_.name;
  spec.program = found.path;
  spec.args = config_.args;
  spec.effortConfigId = config_.effortConfigId.empty() ? "thought_level" : config_.effortConfigId;
  spec.clientKey = customACPClientKey(config_.id, found.path, config_.args);
  return getACPClient(*h, spec);
}

TurnOutcome CustomACPProvider::RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                                       const EventCallback& emit) {
  auto h = host();
  auto client = SharedClient();
  if (!client) return {TurnResult{}, client.error()};
  return (*client)->runTurn(ctx, request, emit);
}

std::shared_ptr<CustomACPProvider> NewCustomACPProvider(CustomACPAgentConfig config) {
  return std::make_shared<CustomACPProvider>(std::move(config));
}

}  // namespace quorvane::provider
