#include "provider/codex/codex.h"

#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "provider/codex/codex_app_server.h"
#include "provider/codex/texts.h"
#include "provider/core/texts.h"
#include "provider/detect/detect_desktop.h"
#include "provider/core/effort.h"
#include "provider/printmode/print_args.h"
#include "provider/printmode/print_mode.h"

namespace quorvane::provider {
namespace {

constexpr const char* kFallbackModel = "gpt-6-sol";

int64_t number(const std::string& digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() ? v : 0;
}

std::string jsonText(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

CodexSemver parseCodexSemver(std::string_view text) {
  static const RE2 kPattern(R"((\d+)\.(\d+)\.(\d+)(-[0-9A-Za-z.-]+)?)");
  std::string major, minor, patch, pre;
  CodexSemver out;
  if (!RE2::PartialMatch(text, kPattern, &major, &minor, &patch, &pre)) return out;
  out.major = number(major);
  out.minor = number(minor);
  out.patch = number(patch);
  out.pre = pre;
  out.found = true;
  return out;
}

bool isNewerCodexVersion(std::string_view a, std::string_view b) {
  const CodexSemver va = parseCodexSemver(a);
  if (!va.found) return false;
  const CodexSemver vb = parseCodexSemver(b);
  if (!vb.found) return true;
  if (va.major != vb.major) return va.major > vb.major;
  if (va.minor != vb.minor) return va.minor > vb.minor;
  if (va.patch != vb.patch) return va.patch > vb.patch;
  if (vb.pre.empty()) return false;
  return va.pre.empty() || va.pre > vb.pre;
}

DetectedBinary chooseCodexBinary(const DetectedBinary& cli,
                                 const std::vector<DetectedBinary>& desktops) {
  DetectedBinary best = cli;
  for (const auto& d : desktops) {
    if (d.path.empty() || base::EqualFoldASCII(d.path, best.path)) continue;
    if (best.path.empty() || isNewerCodexVersion(d.version, best.version)) best = d;
  }
  return best;
}

DetectedBinary detectCodexBinary(DetectionCache& cache) {
  const DetectedBinary cli = cache.detect({"codex", "codex.cmd", "codex.exe"});
  std::vector<DetectedBinary> desktops;
  for (const std::string& path : detectCodexDesktopPaths()) {
    if (path.empty() || base::EqualFoldASCII(path, cli.path)) continue;
    desktops.push_back(cache.detect({path}));
  }
  return chooseCodexBinary(cli, desktops);
}

std::vector<std::string> codexModelCandidates(std::string_view asked,
                                              const std::vector<std::string>& catalog) {
  const std::string_view want = base::TrimSpace(asked);
  std::vector<std::string> out;
  if (!want.empty()) out.emplace_back();
  int picked = 0;
  for (const std::string& raw : catalog) {
    const std::string id(base::TrimSpace(raw));
    if (id.empty() || base::EqualFoldASCII(id, want)) continue;
    out.push_back(id);
    if (++picked == 2) break;
  }
  if (picked == 0) out.emplace_back(kFallbackModel);
  return out;
}

base::Result<std::vector<std::string>> buildCodexExecArgs(const TurnRequest& request) {
  const bool readOnly = isReadOnlyTurn(request);
  const std::string session(base::TrimSpace(request.remoteSessionId));
  std::vector<std::string> args = {"exec"};
  if (!session.empty()) {
    if (auto valid = checkCodexThreadId(session); !valid) return base::Fail(valid.error());
    args.push_back("resume");
  }
  args.push_back("--json");
  args.push_back("--skip-git-repo-check");
  // `exec resume` has no sandbox flag; the setting reaches it through -c.
  if (session.empty()) {
    args.push_back("--sandbox");
    args.push_back(readOnly ? "read-only" : "workspace-write");
  } else if (readOnly) {
    args.push_back("-c");
    args.push_back("sandbox_mode=\"read-only\"");
  }
  if (!IsDefaultModel(request.model)) {
    if (auto valid = checkModelId(request.model); !valid) return base::Fail(valid.error());
    args.push_back("--model=" + request.model);
  }
  if (std::string effort = normalizeEffort(request.reasoningEffort); !effort.empty()) {
    args.push_back("-c");
    args.push_back(fmt::format("model_reasoning_effort=\"{}\"", effort));
  }
  if (session.empty() && !request.workdir.empty()) args.push_back("--cd=" + request.workdir);
  args.push_back("--");
  if (!session.empty()) args.push_back(session);
  args.push_back(request.prompt);
  return args;
}

void parseCodexExecLine(std::string_view line, CodexExecState& state, const EventCallback& emit) {
  const auto send = [&](StreamEvent e) {
    if (emit) emit(e);
  };
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_object()) {
    std::string text = std::string(line) + "\n";
    state.answer += text;
    send(StreamEvent{std::string(kEventDelta), text, "", ""});
    return;
  }
  const base::Json& obj = *parsed;
  if (std::string id = jsonText(obj, "thread_id"); !id.empty()) {
    state.sessionId = id;
    send(StreamEvent{std::string(kEventSession), "", "", id});
  }
  auto item = obj.find("item");
  if (item == obj.end() || !item->is_object()) return;
  const std::string type = jsonText(*item, "type");
  if (type == "agent_message") {
    const std::string text = jsonText(*item, "text");
    if (jsonText(obj, "type") == "item.completed" && !text.empty()) {
      state.answer += text;
      send(StreamEvent{std::string(kEventDelta), text, "", ""});
    }
  } else if (type == "command_execution") {
    send(StreamEvent{std::string(kEventTool), jsonText(*item, "command"), "shell", ""});
  } else if (type == "file_change") {
    send(StreamEvent{std::string(kEventTool), texts::kCodexEditingFiles, "file_edit", ""});
  }
}

TurnOutcome runExecFallback(const base::ContextPtr& ctx, const std::string& bin,
                            const TurnRequest& request, const EventCallback& emit) {
  CodexExecState state;
  state.sessionId = std::string(base::TrimSpace(request.remoteSessionId));
  auto args = buildCodexExecArgs(request);
  if (!args) return {TurnResult{"", state.sessionId}, args.error()};
  if (emit) emit(StreamEvent::Said(kEventStatus, base::Say(texts::kTurnStarting, "Codex")));
  base::Status run = runStreamLinesWithEnv(
      ctx, bin, *args, request.workdir, {},
      [&](std::string_view line) { parseCodexExecLine(line, state, emit); });
  if (!run) return {TurnResult{state.answer, state.sessionId}, run.error()};
  return {TurnResult{std::string(base::TrimSpace(state.answer)), state.sessionId}, std::nullopt};
}

ProviderInfo CodexProvider::Info() const {
  auto h = host();
  const DetectedBinary found = detectCodexBinary(h->detection());
  ProviderInfo info;
  info.id = "codex";
  info.name = "ChatGPT / Codex";
  info.description = "OpenAI Codex CLI（流式 JSONL + 原生多轮续聊）";
  info.available = !found.path.empty();
  info.binaryPath = found.path;
  info.version = found.version;
  info.models = h->codexModels().fetch();
  return info;
}

TurnOutcome CodexProvider::RunTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                                   const EventCallback& emit) {
  const ProviderInfo info = Info();
  if (info.binaryPath.empty()) {
    return {TurnResult{}, base::Error(texts::kCodexMissing)};
  }
  auto h = host();
  auto client = getCodexAppServerClient(*h, info.binaryPath);
  TurnOutcome out = client->runTurn(ctx, request, emit);
  if (out.ok() || (ctx && ctx->Done())) return out;

  if (base::TrimSpace(out.result.assistantText).empty() && isCodexModelUnsupportedErr(*out.error)) {
    const std::string asked(base::TrimSpace(request.model));
    std::vector<std::string> catalog;
    for (const auto& m : info.models) catalog.push_back(m.id);
    for (const std::string& candidate : codexModelCandidates(asked, catalog)) {
      const std::string shown = candidate.empty() ? texts::kCodexDefaultModel : candidate;
      if (emit) {
        emit(StreamEvent::Said(kEventStatus, base::Say(texts::kTurnModelFallback, asked, shown)));
      }
      client->evictThread(base::TrimSpace(request.remoteSessionId));
      TurnRequest retry = request;
      retry.model = candidate;
      out = client->runTurn(ctx, retry, emit);
      if (out.ok() || !isCodexModelUnsupportedErr(*out.error) || (ctx && ctx->Done())) break;
    }
    if (out.ok() || (ctx && ctx->Done())) return out;
  }

  const std::string lower = base::ToLowerASCII(out.error->Message());
  if (lower.find("initialize failed") != std::string::npos ||
      lower.find("unrecognized subcommand") != std::string::npos) {
    return runExecFallback(ctx, info.binaryPath, request, emit);
  }
  return out;
}

}  // namespace quorvane::provider
