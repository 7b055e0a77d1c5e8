// Requests the agent sends to the bridge: tool permissions, put to the risk guard and the
// user; everything else is refused (the client offers no capabilities).

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/acp/acp_client.h"
#include "provider/core/risk_guard.h"
#include "provider/rpc/stdio_rpc.h"

namespace quorvane::provider {
namespace {

using base::ms;

base::Json methodNotSupported(const base::Json& id) {
  base::Json reply = base::Json::object();
  reply["error"] = {{"code", -32601}, {"message", "method not supported"}};
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

std::string textField(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the user is asked to approve: the command the tool call runs when its input names one
// (the title is the agent's own wording and may repeat it or say something else), else the
// title followed by the input as JSON.
std::string approvalCommand(const std::string& title, const base::Json& toolCall,
                            const std::string& rawInput) {
  if (toolCall.is_object()) {
    if (auto it = toolCall.find("rawInput"); it != toolCall.end()) {
      const std::string command(base::TrimSpace(textField(*it, "command")));
      if (!command.empty()) return command;
    }
  }
  return std::string(base::TrimSpace(title + " " + rawInput));
}

}  // namespace

void ACPClient::handleServerRequest(RpcMessage&& msg) {
  if (msg.method == "session/request_permission") {
    answerPermission(msg, false);
    return;
  }
  (void)rpc_->sendTo(msg.generation, methodNotSupported(msg.id));
}

void ACPClient::refuseServerRequest(RpcMessage&& msg) {
  if (msg.method == "session/request_permission") {
    answerPermission(msg, true);
    return;
  }
  (void)rpc_->sendTo(msg.generation, methodNotSupported(msg.id));
}

void ACPClient::answerPermission(const RpcMessage& msg, bool refuseAll) {
  const base::Json& params = msg.params;
  const std::string sessionId = textField(params, "sessionId");
  const base::Json toolCall =
      params.is_object() && params.contains("toolCall") ? params["toolCall"] : base::Json();
  const ACPPermissionChoice choice =
      chooseACPPermissionOptions(params.is_object() && params.contains("options")
                                     ? params["options"]
                                     : base::Json());
  const auto answer = [&](const std::string& optionId) {
    (void)rpc_->sendTo(msg.generation, acpPermissionReply(msg.id, optionId));
  };
  if (refuseAll) {
    answer(choice.reject);
    return;
  }

  SessionPolicy policy;
  {
    base::ReaderLock lock(permMu_);
    if (auto it = sessionPerms_.find(sessionId); it != sessionPerms_.end()) policy = it->second;
  }
  // Asked about a tool, the agent has gone to work: its prompt is not sent again.
  if (auto turn = policy.turnState.lock()) {
    base::MutexLock lock(turn->mu);
    turn->touched = true;
  }
  if (policy.mode == "readonly") {
    answer(choice.reject);
    return;
  }

  const std::string title = textField(toolCall, "title");
  std::string rawInput;
  if (toolCall.is_object()) {
    if (auto it = toolCall.find("rawInput"); it != toolCall.end()) rawInput = base::EncodeJson(*it);
  }
  const std::string command(base::TrimSpace(title + " " + rawInput));
  const RiskVerdict risk = EvaluateHighRisk(command);
  if (!risk.matched) {
    answer(choice.allow);
    return;
  }
  if (!policy.approve) {
    // Nobody can be asked about a risky call: it does not run.
    base::Logf("[acp] {}: risky tool call \"{}\" refused: no one to ask", displayName_, title);
    answer(choice.reject);
    return;
  }

  // A question of a turn that has ended is not put to anyone: the request is withdrawn.
  if (policy.turn && policy.turn->Done()) {
    answer("");
    return;
  }

  ApprovalPrompt prompt;
  prompt.sessionId = sessionId;
  prompt.providerId = providerId_;
  prompt.title = title;
  prompt.reason = risk.reason;
  prompt.command = approvalCommand(title, toolCall, rawInput);
  prompt.riskLevel = risk.level;
  // The user's decision has a limit of its own; a stop of the agent or the bridge's shutdown
  // ends it, and so does the end of the turn or of the request (the agent cancelled it or its
  // process ended): the question is then withdrawn from the user and answered "cancelled".
  StopScope::Entry work = work_.enter(tasks_.Ctx());
  auto [ctx, cancel] =
      base::Context::WithTimeout(work.ctx(), ms(base::Timing().acpPermissionTimeout));
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  const base::CancelFunc withdraw = [ctx = std::weak_ptr<base::Context>(ctx), withdrawn] {
    withdrawn->store(true);
    if (auto c = ctx.lock()) c->Cancel(base::Error::Canceled());
  };
  uint64_t asking;
  {
    base::WriterLock lock(permMu_);
    asking = ++nextAsking_;
    asking_[asking] = Asking{msg.generation, base::EncodeJson(msg.id), withdraw};
  }
  const uint64_t turnHook = policy.turn ? policy.turn->OnDone(withdraw) : 0;
  // A process that ended before the question was listed withdraws it here.
  if (!rpc_->isCurrent(msg.generation)) withdraw();
  base::Result<bool> decided = policy.approve(ctx, prompt);
  if (turnHook != 0) policy.turn->RemoveOnDone(turnHook);
  {
    base::WriterLock lock(permMu_);
    asking_.erase(asking);
  }
  cancel();
  if (withdrawn->load()) {
    answer("");
    return;
  }
  answer(decided && *decided ? choice.allow : choice.reject);
}

}  // namespace quorvane::provider
