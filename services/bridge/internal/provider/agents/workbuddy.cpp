#include "provider/agents/workbuddy.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/timing.h"
#include "platform/dirs.h"
#include "procutil/process.h"
#include "provider/agents/texts.h"
#include "provider/core/texts.h"
#include "provider/detect/detect.h"
#include "provider/detect/detect_desktop.h"
#include "provider/printmode/print_args.h"
#include "provider/printmode/print_mode.h"

namespace quorvane::provider {
namespace {

using base::ms;

std::vector<ModelOption> workbuddyModels() {
  return {{"default-model", "WorkBuddy Default", {}, ""},
          {"balanced-model", "Balanced Model", {}, ""},
          {"primary-model", "Primary Model", {}, ""},
          {"deep-model", "Deep Model", {}, ""},
          {"fast-model", "Fast Model", {}, ""}};
}

// The model passed with "--model": trimmed; none for the default (and WorkBuddy's own id for
// it in its model list).
std::string passedModel(const TurnRequest& request) {
  std::string model = ChosenModel(request.model);
  if (model == "default-model") return "";
  return model;
}

// The desktop script's version: the first line node prints for it, cached for 5 minutes.
std::string scriptVersion(DetectionCache& cache, const std::string& node,
                          const std::string& script) {
  const std::string key = "wb_mjs|" + node + "|" + script;
  if (auto cached = cache.lookup(key, std::chrono::minutes(5))) return cached->version;

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  ms(base::Timing().scriptVersionProbeTimeout));
  procutil::Command cmd;
  cmd.program = node;
  cmd.args = {script, "--version"};
  cmd.ctx = ctx;
  cmd.mergeStderr = true;
  procutil::HideWindow(&cmd);
  procutil::RunResult run = procutil::Run(std::move(cmd), 64 * 1024);
  cancel();
  // Standard error is merged into the output, so this is the first line of both.
  const std::string& out = run.stdoutText;
  const std::string first(base::TrimSpace(std::string_view(out).substr(0, out.find('\n'))));
  cache.store(key, DetectedBinary{script, first}, std::chrono::minutes(5));
  return first;
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

WorkBuddyCommand detectCommand(DetectionCache& cache) {
  const DetectedBinary onPath =
      cache.detect({"codebuddy", "codebuddy.cmd", "codebuddy.exe", "workbuddy", "workbuddy.cmd"});
  if (!onPath.path.empty()) return {onPath.path, {}, onPath.version};

  for (const std::string& launcher : workbuddyLauncherPaths()) {
    if (!base::FileExists(launcher)) continue;
    const DetectedBinary found = cache.detect({launcher});
    if (!found.path.empty()) return {found.path, {}, found.version};
    return {launcher, {}, ""};
  }

  const std::string node = cache.lookPath("node");
  if (node.empty()) return {};
  for (const std::string& script : workbuddyDesktopScripts()) {
    if (!base::FileExists(script)) continue;
    return {node, {script}, scriptVersion(cache, node, script)};
  }
  return {};
}

ProviderInfo WorkBuddyProvider::Info() const {
  const WorkBuddyCommand cmd = detectCommand(host()->detection());
  ProviderInfo info;
  info.id = "workbuddy";
  info.name = "WorkBuddy (CodeBuddy)";
  info.available = !cmd.command.empty();
  info.protocol = "stream-json";
  info.binaryPath = cmd.leadingArgs.empty() ? cmd.command : cmd.leadingArgs.front();
  info.version = cmd.version;
  info.description =
      "腾讯 WorkBuddy / CodeBuddy CLI（stream-json 流式对话 + ~/.workbuddy 历史会话）";
  info.models = workbuddyModels();
  return info;
}

base::Result<std::vector<std::string>> buildWorkBuddyStreamArgs(
    const std::vector<std::string>& leadingArgs, const TurnRequest& request) {
  return streamJsonPrintArgs(leadingArgs, request)
      .model("--model", passedModel(request))
      .prompt(request.prompt);
}

std::vector<std::pair<std::string, std::string>> workbuddyExtraEnv() {
  auto home = platform::HomeDir();
  if (!home) return {};
  const std::string dir = base::JoinPath(*home, ".workbuddy");
  if (!isDirectory(dir)) return {};
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"CODEBUDDY_CONFIG_DIR", "WORKBUDDY_CONFIG_DIR"}) {
    const char* own = std::getenv(name);
    if (own != nullptr && !base::TrimSpace(own).empty()) continue;
    env.emplace_back(name, dir);
  }
  return env;
}

std::string formatWorkBuddyError(const std::string& text) {
  const std::string lower = base::ToLowerASCII(text);
  if (lower.find("authentication required") != std::string::npos ||
      lower.find("/login") != std::string::npos) {
    return texts::kWorkBuddyNotSignedIn;
  }
  return text;
}

TurnOutcome WorkBuddyProvider::RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                                       const EventCallback& emit) {
  const WorkBuddyCommand cmd = detectCommand(host()->detection());
  if (cmd.command.empty()) {
    return {
        TurnResult{},
        base::Error(texts::kWorkBuddyMissing)};
  }
  auto args = buildWorkBuddyStreamArgs(cmd.leadingArgs, request);
  if (!args) return {TurnResult{}, args.error()};

  if (emit) emit(StreamEvent::Said(kEventStatus, base::Say(texts::kTurnStarting, "WorkBuddy")));
  PrintTurnRun run = runPrintTurn(ctx, StreamDialect::kWorkBuddy, cmd.command, *args, request,
                                  workbuddyExtraEnv(), emit);

  TurnOutcome out{TurnResult{std::string(base::TrimSpace(run.state.answer)), run.state.sessionId},
                  std::nullopt};
  if (!run.status) {
    out.error = run.status.error();
  } else if (!run.state.reportedError.empty()) {
    out.error = base::Error(formatWorkBuddyError(run.state.reportedError));
  }
  return out;
}

base::Result<ACPClientSpec> WorkBuddyProvider::acpClientSpec() const {
  const WorkBuddyCommand cmd = detectCommand(host()->detection());
  if (cmd.command.empty()) {
    return base::Fail(texts::kWorkBuddyMissingForAcp);
  }
  ACPClientSpec spec;
  spec.providerId = "workbuddy";
  spec.displayName = "WorkBuddy";
  spec.program = cmd.command;
  spec.args = cmd.leadingArgs;
  spec.args.push_back("--acp");
  spec.effortConfigId = "reasoning_effort";
  spec.clientKey = "workbuddy|" + cmd.command + "|" + base::Join(cmd.leadingArgs, "|");
  return spec;
}

base::Result<std::shared_ptr<ACPClient>> WorkBuddyProvider::SharedClient() const {
  auto spec = acpClientSpec();
  if (!spec) return base::Fail(spec.error());
  return getACPClient(*host(), *spec);
}

}  // namespace quorvane::provider
