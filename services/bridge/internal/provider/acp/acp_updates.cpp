// A turn's "session/update" notifications as the bridge's events, and the option a permission
// request is answered with.

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "provider/acp/acp_client.h"
#include "provider/acp/texts.h"

namespace quorvane::provider {
namespace {

// The "text" of a content object; empty when it has none (an image block).
std::string contentText(const base::Json& update) {
  auto content = update.find("content");
  if (content == update.end() || !content->is_object()) return "";
  auto text = content->find("text");
  return text != content->end() && text->is_string() ? text->get<std::string>() : "";
}

std::string textField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void emitTo(const ACPTurnState& turn, StreamEvent ev) {
  if (turn.emit) turn.emit(ev);
}

void markTouched(ACPTurnState& turn) {
  base::MutexLock lock(turn.mu);
  turn.touched = true;
}

}  // namespace

std::string normalizeACPToolTitle(std::string_view title) {
  std::string t(base::TrimSpace(title));
  // "File /C:/work/x" names a Windows path written as a URL path.
  if (base::StartsWith(t, "File /") && t.size() > 8 && t[7] == ':') t.erase(5, 1);
  return t;
}

void handleACPUpdate(const base::Json& params, ACPTurnState& turn) {
  if (!params.is_object()) return;
  auto up = params.find("update");
  if (up == params.end() || !up->is_object()) return;
  const base::Json& update = *up;
  auto kindIt = update.find("sessionUpdate");
  if (kindIt == update.end() || !kindIt->is_string()) return;
  const std::string& kind = kindIt->get_ref<const std::string&>();

  if (kind == "agent_message_chunk") {
    std::string text = contentText(update);
    if (text.empty()) return;
    {
      base::MutexLock lock(turn.mu);
      turn.answer += text;
    }
    emitTo(turn, StreamEvent{std::string(kEventDelta), std::move(text), "", ""});
    return;
  }
  if (kind == "agent_thought_chunk") {
    markTouched(turn);
    std::string text = contentText(update);
    if (text.empty()) {
      emitTo(turn, StreamEvent{std::string(kEventStatus), texts::kAcpReasoning, "", ""});
    } else {
      emitTo(turn, StreamEvent{std::string(kEventThought), std::move(text), "", ""});
    }
    return;
  }
  if (kind != "tool_call" && kind != "tool_call_update") return;
  // The call reached the agent's tools, whether or not it is shown.
  markTouched(turn);

  auto titleIt = update.find("title");
  if (titleIt == update.end() || titleIt->is_null()) return;
  const std::string title = normalizeACPToolTitle(
      titleIt->is_string() ? titleIt->get<std::string>() : base::EncodeJson(*titleIt));
  if (title.empty()) return;
  std::string toolKind = textField(update, "kind");
  if (toolKind.empty()) toolKind = "tool";
  const std::string key = toolKind + "|" + title;
  const std::string id = textField(update, "toolCallId");
  {
    base::MutexLock lock(turn.mu);
    bool repeat = false;
    if (!id.empty()) repeat = !turn.seenToolIds.insert(id).second;
    if (!repeat) {
      if (key == turn.lastToolKey) {
        repeat = true;
      } else {
        turn.lastToolKey = key;
      }
    }
    if (repeat) return;
  }
  emitTo(turn, StreamEvent{std::string(kEventTool), title, toolKind, ""});
}

ACPPermissionChoice chooseACPPermissionOptions(const base::Json& options) {
  ACPPermissionChoice choice;
  if (!options.is_array()) return choice;
  std::string firstAllow;
  std::string allowOnce;
  std::string firstId;
  bool first = true;
  for (const base::Json& opt : options) {
    if (!opt.is_object()) continue;
    const std::string id = textField(opt, "optionId");
    const std::string kind = base::ToLowerASCII(textField(opt, "kind"));
    if (first) {
      firstId = id;
      first = false;
    }
    if (id.empty()) continue;
    if (kind.find("allow") != std::string::npos) {
      if (firstAllow.empty()) firstAllow = id;
      if (allowOnce.empty() && kind == "allow_once") allowOnce = id;
    }
    if (choice.reject.empty() &&
        (kind.find("reject") != std::string::npos || kind.find("deny") != std::string::npos)) {
      choice.reject = id;
    }
  }
  // A one-time grant keeps every later call of the tool in front of the risk guard.
  choice.allow = !allowOnce.empty() ? allowOnce : !firstAllow.empty() ? firstAllow : firstId;
  return choice;
}

base::Json acpPermissionReply(const base::Json& id, const std::string& optionId) {
  base::Json outcome = base::Json::object();
  if (optionId.empty()) {
    outcome["outcome"] = "cancelled";
  } else {
    outcome["optionId"] = optionId;
    outcome["outcome"] = "selected";
  }
  base::Json reply = base::Json::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = {{"outcome", std::move(outcome)}};
  return reply;
}

}  // namespace quorvane::provider
