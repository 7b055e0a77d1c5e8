#include "server/tools/terminal_routes.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/timing.h"
#include "security/workdir.h"
#include "server/approvals/risk_approval.h"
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

// Sends one event on the command's stream.
using SendEvent = std::function<void(const base::Json&)>;

// A lone "cd": the folder it names, when allowed, becomes the device's next folder; nothing runs.
void answerChangeFolder(const SendEvent& send, std::string target, const std::string& dir,
                        const std::vector<std::string>& allowed) {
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
}

// Risky commands wait for the user's decision. Gives the code the command ends with when it may
// not run (its error already sent); after an approval `dir` is the folder as it lies now.
std::optional<int> approveCommand(const TerminalRoutesDeps& d, const base::ContextPtr& ctx,
                                  const std::string& command, std::string& dir,
                                  const SendEvent& send) {
  if (!d.approve) return std::nullopt;
  provider::ApprovalPrompt ask;
  ask.providerId = "terminal";
  ask.title = texts::kTerminalApprovalTitle;
  ask.command = command;
  auto checked = awaitRiskApproval(
      ctx, d.approve, std::move(ask),
      {.waiting = texts::kTerminalRiskWaiting,
       .approved = texts::kTerminalApproved,
       .denied = texts::kTerminalRejected,
       .failed = texts::kTerminalNotApproved},
      [&](const base::Text& text) { send(terminalEvent("status", text.message)); });
  if (!checked) {
    send(terminalEvent("error", checked.error().Message()));
    return 130;
  }
  if (*checked == RiskCheck::kApproved) {
    // The folder may have been swapped for a link out of the allowed folders meanwhile.
    auto still = security::ValidateWorkdir(dir, d.settings.allowedDirs());
    if (!still) {
      send(terminalEvent("error", still.error().Message()));
      return 1;
    }
    dir = std::move(*still);
  }
  return std::nullopt;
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
  const SendEvent send = [&stream](const base::Json& ev) { (void)stream.Send(ev); };
  send(terminalEvent("cwd", {}, dir));

  if (auto [target, isCD] = parseStandaloneCD(command); isCD) {
    answerChangeFolder(send, std::move(target), dir, allowed);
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

  if (auto refused = approveCommand(d, ctx, command, dir, send)) {
    send(terminalEvent("exit", {}, dir, *refused));
    return Reply::Written();
  }
  const TerminalOutput out{[&stream](std::string_view json) { (void)stream.Send(json); }, send};
  auto code = d.runs.runCommand(ctx, command, dir, out);
  if (!code) send(terminalEvent("error", code.error().Message()));
  send(terminalEvent("exit", {}, dir, code.value_or(1)));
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
