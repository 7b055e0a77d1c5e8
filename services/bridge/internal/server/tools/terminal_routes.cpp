#include "server/tools/terminal_routes.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/risk_guard.h"
#include "security/workdir.h"
#include "server/kit/body.h"
#include "server/kit/event_stream.h"
#include "server/settings/settings.h"
#include "server/tools/terminal.h"
#include "server/tools/texts.h"

namespace quorvane::server {
namespace {

HandlerResult handleTerminalCancel(TerminalRuns& runs, httpx::Request& r) {
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  std::string runId;
  if (auto ok = Fields(*body).Text("runId", &runId).Check(); !ok)
    return std::unexpected(ok.error());
  std::string id(base::TrimSpace(runId));
  base::Json reply = base::Json::object();
  reply["cancelled"] = !id.empty() && runs.cancelRun(id);
  return Reply::JSON(std::move(reply));
}

HandlerResult handleTerminalExec(const TerminalRoutesDeps& d, httpx::ResponseWriter& w,
                                 httpx::Request& r) {
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  std::string runIdField, commandField, cwdField;
  auto keys = Fields(*body)
                  .Texts({{"runId", &runIdField}, {"command", &commandField}, {"cwd", &cwdField}})
                  .Check();
  if (!keys) return std::unexpected(keys.error());
  std::string command(base::TrimSpace(commandField));
  if (command.empty()) return HttpFail(400, "command is required");
  std::vector<std::string> allowed = d.settings.allowedDirs();
  auto dirResult = security::ValidateWorkdir(base::TrimSpace(cwdField), allowed);
  if (!dirResult) return HttpFail(403, dirResult.error());
  std::string dir = *dirResult;

  EventStream stream(w, r, Sealing::kSealed);
  stream.Open();
  stream.StartKeepAlive(base::Timing().eventKeepAlive, r.ctx);
  auto send = [&stream](const base::Json& ev) { (void)stream.Send(ev); };
  send(terminalEvent("cwd", {}, dir));

  if (auto [target, isCD] = parseStandaloneCD(command); isCD) {
    if (target.empty()) {
      target = allowed.empty() ? dir : allowed.front();
    } else if (target.front() != '/') {
      target = base::JoinPath(dir, target);
    }
    auto moved = security::ValidateWorkdir(target, allowed);
    if (moved) {
      send(terminalEvent("cwd", {}, *moved));
      send(terminalEvent("exit", {}, *moved, 0));
    } else {
      send(terminalEvent("stderr", moved.error().Message() + "\n"));
      send(terminalEvent("exit", {}, dir, 1));
    }
    return Reply::Written();
  }

  auto [ctx, cancel] = base::Context::WithTimeout(r.ctx, base::Timing().terminalTimeout);
  const std::string runId(base::TrimSpace(runIdField));
  const uint64_t token = d.runs.registerRun(runId, cancel);
  struct Cleanup {
    TerminalRuns& runs;
    const std::string& runId;
    uint64_t token;
    base::CancelFunc cancel;
    ~Cleanup() {
      runs.unregisterRun(runId, token);
      cancel();
    }
  } cleanup{d.runs, runId, token, cancel};

  // Risky commands wait for the user's decision.
  if (d.approve) {
    provider::RiskVerdict risk = provider::EvaluateHighRisk(command);
    if (risk.matched) {
      send(terminalEvent("status",
                         texts::kTerminalRiskWaiting + risk.reason));
      provider::ApprovalPrompt prompt;
      prompt.ProviderID = "terminal";
      prompt.Title = texts::kTerminalApprovalTitle;
      prompt.Reason = risk.reason;
      prompt.Command = command;
      prompt.RiskLevel = risk.level;
      base::Result<bool> decision = d.approve(ctx, prompt);
      if (!decision || !*decision) {
        send(terminalEvent("error", decision ? texts::kTerminalRejected
                                             : texts::kTerminalNotApproved + decision.error().Message()));
        send(terminalEvent("exit", {}, dir, 130));
        return Reply::Written();
      }
      send(terminalEvent("status", texts::kTerminalApproved));
      // The folder may have been swapped for a link out of the allowed folders meanwhile.
      auto still = security::ValidateWorkdir(dir, d.settings.allowedDirs());
      if (!still) {
        send(terminalEvent("error", still.error().Message()));
        send(terminalEvent("exit", {}, dir, 1));
        return Reply::Written();
      }
      dir = std::move(*still);
    }
  }

  // Each reader runs on its own thread and is the only user of its carry.
  // Output chunks are the stream's bulk: their JSON is written directly, without a JSON value.
  Utf8Carry outCarry, errCarry;
  auto forward = [&stream](const char* type, Utf8Carry& carry) {
    return [&stream, type, &carry](std::string_view chunk) {
      std::string whole = carry.take(chunk);
      if (whole.empty()) return;
      const std::string json = terminalEventJSON(type, whole);
      (void)stream.Send(std::string_view(json));
    };
  };
  procutil::Command cmd = buildShellCommand(ctx, command, dir, forward("stdout", outCarry),
                                            forward("stderr", errCarry));
  auto proc = procutil::Process::Start(std::move(cmd));
  if (!proc) {
    send(terminalEvent("error", proc.error().Message()));
    send(terminalEvent("exit", {}, dir, 1));
    return Reply::Written();
  }
  base::Status waited = (*proc)->Wait();
  // The readers have stopped: what a cut left over is sent as it is.
  if (std::string rest = outCarry.rest(); !rest.empty()) send(terminalEvent("stdout", rest));
  if (std::string rest = errCarry.rest(); !rest.empty()) send(terminalEvent("stderr", rest));

  int code = 0;
  if (!waited) {
    std::optional<base::Error> ended = ctx->Err();
    if (ended && ended->Is(base::ErrorKind::kCanceled)) {
      send(terminalEvent("status", texts::kTerminalInterrupted));
      code = 130;
    } else if (ended && ended->Is(base::ErrorKind::kDeadlineExceeded)) {
      send(terminalEvent("status", texts::kTerminalTimedOut));
      code = 124;
    } else if (waited.error().Is(base::ErrorKind::kExited)) {
      code = (*proc)->ExitCode();
    } else {
      code = 1;
    }
  }
  send(terminalEvent("exit", {}, dir, code));
  return Reply::Written();
}

}  // namespace

void AddTerminalRoutes(RouteTable& table, const TerminalRoutesDeps& deps) {
  table.Add({
      {"POST", "/api/v1/terminal/exec", Access::kSigned,
       [deps](httpx::ResponseWriter& w, httpx::Request& r) {
         return handleTerminalExec(deps, w, r);
       }},
      {"POST", "/api/v1/terminal/cancel", Access::kSigned,
       [&runs = deps.runs](httpx::ResponseWriter&, httpx::Request& r) {
         return handleTerminalCancel(runs, r);
       }},
  });
}

}  // namespace quorvane::server
