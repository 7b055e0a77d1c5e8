// The remote terminal's device routes: one command per request, its output as an encrypted
// event stream, and cancellation by run id.

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/risk_guard.h"
#include "security/workdir.h"
#include "server/server.h"
#include "server/terminal.h"

namespace quorvane::server {
namespace {

base::Json errorJson(const std::string& message) {
  base::Json j = base::Json::object();
  j["error"] = message;
  return j;
}

}  // namespace

uint64_t Server::registerTermRun(const std::string& runId, base::CancelFunc cancel) {
  if (runId.empty()) return 0;
  std::unique_lock lock(mu_);
  uint64_t token = ++termRunSeq_;
  termRuns_[runId] = termRunEntry{token, std::move(cancel)};
  return token;
}

void Server::unregisterTermRun(const std::string& runId, uint64_t token) {
  if (runId.empty()) return;
  std::unique_lock lock(mu_);
  auto it = termRuns_.find(runId);
  // A later command under the same id replaced this one's entry: leave it in place.
  if (it != termRuns_.end() && it->second.token == token) termRuns_.erase(it);
}

bool Server::cancelTermRun(const std::string& runId) {
  base::CancelFunc cancel;
  {
    std::shared_lock lock(mu_);
    auto it = termRuns_.find(runId);
    if (it == termRuns_.end()) return false;
    cancel = it->second.cancel;
  }
  if (!cancel) return false;
  cancel();
  return true;
}

base::Result<std::string> Server::resolveTerminalDir(const std::string& cwd) const {
  return security::ValidateWorkdir(base::TrimSpace(cwd), getAllowedDirs());
}

void Server::handleTerminalCancel(httpx::ResponseWriter& w, httpx::Request& r) {
  auto body = readEncryptedJSON(r);
  if (!body) {
    writeEncryptedJSON(w, r, 400, errorJson(body.error().Message()));
    return;
  }
  auto runId = base::JsonString(*body, "runId");
  if (!runId) {
    writeEncryptedJSON(w, r, 400, errorJson(runId.error().Message()));
    return;
  }
  std::string id(base::TrimSpace(*runId));
  base::Json reply = base::Json::object();
  reply["cancelled"] = !id.empty() && cancelTermRun(id);
  writeEncryptedJSON(w, r, 200, reply);
}

void Server::handleTerminalExec(httpx::ResponseWriter& w, httpx::Request& r) {
  auto body = readEncryptedJSON(r);
  if (!body) {
    writeEncryptedJSON(w, r, 400, errorJson(body.error().Message()));
    return;
  }
  auto runIdField = base::JsonString(*body, "runId");
  auto commandField = base::JsonString(*body, "command");
  auto cwdField = base::JsonString(*body, "cwd");
  for (const auto* f : {&runIdField, &commandField, &cwdField}) {
    if (!*f) {
      writeEncryptedJSON(w, r, 400, errorJson(f->error().Message()));
      return;
    }
  }
  std::string command(base::TrimSpace(*commandField));
  if (command.empty()) {
    writeEncryptedJSON(w, r, 400, errorJson("command is required"));
    return;
  }
  auto dirResult = resolveTerminalDir(*cwdField);
  if (!dirResult) {
    writeEncryptedJSON(w, r, 403, errorJson(dirResult.error().Message()));
    return;
  }
  const std::string dir = *dirResult;

  terminalStream stream(w, r);
  stream.open(base::Timing().eventKeepAlive, r.ctx);
  stream.send(terminalEvent("cwd", {}, dir));

  if (auto [target, isCD] = parseStandaloneCD(command); isCD) {
    std::vector<std::string> allowed = getAllowedDirs();
    if (target.empty()) {
      target = allowed.empty() ? dir : allowed.front();
    } else if (target.front() != '/') {
      target = base::JoinPath(dir, target);
    }
    auto moved = security::ValidateWorkdir(target, allowed);
    if (moved) {
      stream.send(terminalEvent("cwd", {}, *moved));
      stream.send(terminalEvent("exit", {}, *moved, 0));
    } else {
      stream.send(terminalEvent("stderr", moved.error().Message() + "\n"));
      stream.send(terminalEvent("exit", {}, dir, 1));
    }
    return;
  }

  auto [ctx, cancel] =
      base::Context::WithTimeout(r.ctx, base::Timing().terminalTimeout);
  const std::string runId(base::TrimSpace(*runIdField));
  const uint64_t token = registerTermRun(runId, cancel);
  struct Cleanup {
    Server* s;
    const std::string& runId;
    uint64_t token;
    base::CancelFunc cancel;
    ~Cleanup() {
      s->unregisterTermRun(runId, token);
      cancel();
    }
  } cleanup{this, runId, token, cancel};

  // Risky commands wait for the user's decision (terminalApprover_ is the approval broker).
  if (terminalApprover_) {
    provider::RiskVerdict risk = provider::EvaluateHighRisk(command);
    if (risk.matched) {
      stream.send(terminalEvent("status", "⚠️ 检测到高风险终端命令，等待审批：" + risk.reason));
      provider::ApprovalPrompt prompt;
      prompt.ProviderID = "terminal";
      prompt.Title = "远程终端高危命令";
      prompt.Reason = risk.reason;
      prompt.Command = command;
      prompt.RiskLevel = risk.level;
      base::Result<bool> decision = terminalApprover_(ctx, prompt);
      if (!decision || !*decision) {
        stream.send(terminalEvent(
            "error", decision ? "已拒绝执行高风险命令" : "审批未通过：" + decision.error().Message()));
        stream.send(terminalEvent("exit", {}, dir, 130));
        return;
      }
      stream.send(terminalEvent("status", "✅ 审批已通过，开始执行..."));
    }
  }

  // Each reader runs on its own thread and is the only user of its carry.
  utf8Carry outCarry, errCarry;
  auto forward = [&stream](const char* type, utf8Carry& carry) {
    return [&stream, type, &carry](std::string_view chunk) {
      std::string whole = carry.take(chunk);
      if (!whole.empty()) stream.send(terminalEvent(type, whole));
    };
  };
  procutil::Command cmd =
      buildShellCommand(ctx, command, dir, forward("stdout", outCarry), forward("stderr", errCarry));
  auto proc = procutil::Process::Start(std::move(cmd));
  if (!proc) {
    stream.send(terminalEvent("error", proc.error().Message()));
    stream.send(terminalEvent("exit", {}, dir, 1));
    return;
  }
  base::Status waited = (*proc)->Wait();
  // The readers have stopped: what a cut left over is sent as it is.
  if (std::string rest = outCarry.rest(); !rest.empty()) stream.send(terminalEvent("stdout", rest));
  if (std::string rest = errCarry.rest(); !rest.empty()) stream.send(terminalEvent("stderr", rest));

  int code = 0;
  if (!waited) {
    std::optional<base::Error> ended = ctx->Err();
    if (ended && ended->Is(base::ErrorKind::kCanceled)) {
      stream.send(terminalEvent("status", "^C 已中断"));
      code = 130;
    } else if (ended && ended->Is(base::ErrorKind::kDeadlineExceeded)) {
      stream.send(terminalEvent("status", "⏱ 命令执行超时已终止"));
      code = 124;
    } else if (base::StartsWith(waited.error().Message(), "exit status ") ||
               base::StartsWith(waited.error().Message(), "signal: ")) {
      code = (*proc)->ExitCode();
    } else {
      code = 1;
    }
  }
  stream.send(terminalEvent("exit", {}, dir, code));
}

}  // namespace quorvane::server
