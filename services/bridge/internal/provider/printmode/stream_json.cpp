#include "provider/printmode/stream_json.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "provider/rpc/fast_json.h"
#include "provider/core/texts.h"

namespace quorvane::provider {
namespace {

using nlohmann::json;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text under `key` when it is a text, else "".
std::string_view textOf(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

const json* objectOf(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

class Sender {
 public:
  explicit Sender(const EventCallback& emit) : emit_(emit) {}
  void operator()(std::string_view type, std::string text, std::string toolName = "",
                  std::string sessionId = "") const {
    if (!emit_) return;
    emit_(
        StreamEvent{std::string(type), std::move(text), std::move(toolName), std::move(sessionId)});
  }
  // An event whose text is a catalogue text.
  void said(std::string_view type, const base::Text& text, std::string toolName = "") const {
    if (emit_) emit_(StreamEvent::Said(type, text, std::move(toolName)));
  }

 private:
  const EventCallback& emit_;
};

// Agents write UTF-8, but a stray invalid byte must not cost the whole line: it is replaced
// and the line parsed again.
json parseLine(std::string_view line) {
  json doc;
  if (FastParseJson(line, doc)) return doc;
  doc = json::parse(line, nullptr, false);
  if (doc.is_discarded()) {
    const std::string repaired = base::ValidUTF8(line);
    if (repaired != line) doc = json::parse(repaired, nullptr, false);
  }
  return doc;
}

void onDelta(StreamDialect dialect, const json& event, PrintTurnState& state, const Sender& send) {
  if (textOf(event, "type") != "content_block_delta") return;
  const json* delta = objectOf(event, "delta");
  if (delta == nullptr) return;
  const std::string_view kind = textOf(*delta, "type");
  if (kind == "text_delta") {
    const std::string_view text = textOf(*delta, "text");
    if (text.empty()) return;
    state.streamed = true;
    state.answer.append(text);
    send(kEventDelta, std::string(text));
  } else if (kind == "thinking_delta") {
    const std::string_view thinking = textOf(*delta, "thinking");
    if (!thinking.empty()) {
      send(kEventThought, std::string(thinking));
    } else if (dialect == StreamDialect::kClaude) {
      send.said(kEventStatus, base::Say(texts::kTurnReasoning, "Claude"));
    }
  }
}

void onAssistant(StreamDialect dialect, const json& line, PrintTurnState& state,
                 const Sender& send) {
  const json* message = objectOf(line, "message");
  const json* content = message != nullptr ? member(*message, "content") : nullptr;
  if (content != nullptr && content->is_array()) {
    for (const json& block : *content) {
      const std::string_view kind = textOf(block, "type");
      if (kind == "text") {
        const std::string_view text = textOf(block, "text");
        if (text.empty() || state.streamed) continue;
        if (dialect == StreamDialect::kWorkBuddy &&
            base::ToLowerASCII(text).find("authentication required") != std::string::npos) {
          state.reportedError = std::string(text);
          continue;
        }
        if (!state.answer.empty() && state.answer.back() != '\n') {
          state.answer.append("\n\n");
          send(kEventDelta, "\n\n");
        }
        state.answer.append(text);
        send(kEventDelta, std::string(text));
      } else if (kind == "thinking") {
        const std::string_view thinking = textOf(block, "thinking");
        if (dialect == StreamDialect::kWorkBuddy && !thinking.empty()) {
          send(kEventThought, std::string(thinking));
        }
      } else if (kind == "tool_use") {
        const std::string name(textOf(block, "name"));
        send.said(kEventTool, base::Say(texts::kCallingTool, name), name);
      }
    }
  }
  state.streamed = false;
}

void onResult(const json& line, PrintTurnState& state, const Sender& send) {
  const json* isError = member(line, "is_error");
  if (isError != nullptr && isError->is_boolean() && isError->get<bool>()) {
    std::string reported = firstNonEmpty(line, {"result", "error"});
    if (reported.empty()) {
      const json* errors = member(line, "errors");
      if (errors != nullptr && errors->is_array()) {
        for (const json& e : *errors) {
          if (!e.is_string()) continue;
          const std::string_view text = base::TrimSpace(e.get_ref<const std::string&>());
          if (text.empty()) continue;
          reported = std::string(text);
          break;
        }
      }
    }
    if (!reported.empty()) {
      state.reportedError = std::move(reported);
    } else if (state.reportedError.empty()) {
      // A failed result without any text must still fail the turn.
      const std::string subtype(textOf(line, "subtype"));
      state.reportedError = subtype.empty() ? std::string(kUntoldAgentError)
                                            : std::string(kUntoldAgentError) + " (" + subtype + ")";
    }
    return;
  }
  if (!state.answer.empty()) return;
  std::string result = firstNonEmpty(line, {"result"});
  if (result.empty()) return;
  state.answer.append(result);
  send(kEventDelta, std::move(result));
}

}  // namespace

std::string firstNonEmpty(const json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const std::string_view text = textOf(object, key);
    if (!base::TrimSpace(text).empty()) return std::string(text);
  }
  return "";
}

void parseStreamJsonLine(StreamDialect dialect, std::string_view line, PrintTurnState& state,
                         const EventCallback& emit) {
  const json doc = parseLine(line);
  if (!doc.is_object()) return;
  const Sender send(emit);

  if (std::string sid = firstNonEmpty(doc, {"session_id"}); !sid.empty()) {
    if (dialect == StreamDialect::kClaude || sid != state.sessionId) {
      state.sessionId = sid;
      send(kEventSession, "", "", std::move(sid));
    }
  }

  const std::string_view type = textOf(doc, "type");
  if (type == "stream_event") {
    if (const json* event = objectOf(doc, "event")) onDelta(dialect, *event, state, send);
  } else if (type == "assistant") {
    onAssistant(dialect, doc, state, send);
  } else if (type == "result") {
    onResult(doc, state, send);
  }
}

}  // namespace quorvane::provider
