#include "provider/agents/claude.h"

#include "base/strings.h"
#include "provider/agents/texts.h"
#include "provider/core/texts.h"
#include "provider/detect/detect.h"
#include "provider/core/effort.h"
#include "provider/printmode/print_args.h"
#include "provider/printmode/print_mode.h"

namespace quorvane::provider {
namespace {

std::vector<ModelOption> claudeModels() {
  const std::vector<std::string> levels = {"low", "medium", "high", "max"};
  return {{"claude-sonnet-4-5", "Claude Sonnet 4.5", levels, "medium"},
          {"claude-opus-4-1", "Claude Opus 4.1", levels, "high"}};
}

}  // namespace

ProviderInfo ClaudeProvider::Info() const {
  const DetectedBinary found = host()->detection().detect({"claude", "claude.cmd", "claude.exe"});
  ProviderInfo info;
  info.id = "claude";
  info.name = "Claude Code";
  info.available = !found.path.empty();
  info.binaryPath = found.path;
  info.version = found.version;
  info.description = "Anthropic Claude Code CLI（stream-json + --resume 续聊）";
  info.models = claudeModels();
  return info;
}

base::Result<std::vector<std::string>> buildClaudeStreamArgs(const TurnRequest& request) {
  PrintArgs args = streamJsonPrintArgs({}, request);
  if (!IsDefaultModel(request.model)) args.model("--model", request.model);
  if (std::string effort = normalizeEffort(request.reasoningEffort); !effort.empty()) {
    args.value("--effort", effort == "xhigh" ? "max" : effort);
  }
  return args.prompt(request.prompt);
}

TurnOutcome ClaudeProvider::RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                                    const EventCallback& emit) {
  const ProviderInfo info = Info();
  if (!info.available) {
    return {TurnResult{}, base::Error(texts::kClaudeMissing)};
  }
  auto args = buildClaudeStreamArgs(request);
  if (!args) return {TurnResult{}, args.error()};

  if (emit) emit(StreamEvent::Said(kEventStatus, base::Say(texts::kTurnStarting, "Claude Code")));
  PrintTurnRun run =
      runPrintTurn(ctx, StreamDialect::kClaude, info.binaryPath, *args, request, {}, emit);

  TurnOutcome out{TurnResult{std::string(base::TrimSpace(run.state.answer)), run.state.sessionId},
                  std::nullopt};
  if (!run.status) {
    out.error = run.status.error();
  } else if (!run.state.reportedError.empty()) {
    out.error = base::Error(run.state.reportedError);
  }
  return out;
}

}  // namespace quorvane::provider
