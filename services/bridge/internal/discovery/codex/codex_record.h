#pragma once
// The record shape of Codex's session files, shared by the listing and the opening.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "discovery/line_file.h"

namespace quorvane::discovery {

// One line of a session file: {timestamp, type, payload}. The payload is any JSON value; its
// readers decide whether it has the shape they need.
struct CodexRecord {
  std::string type;
  std::string timestamp;
  base::Json payload;
};

// A line that is a JSON object whose `type` and `timestamp` are texts (or absent).
bool parseCodexRecord(std::string_view line, CodexRecord& out);

// `key` of `object` as text: absent or null reads as "", another type is false (a payload of
// the wrong shape).
inline bool codexText(const base::Json& object, const char* key, std::string& out) {
  out.clear();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// A list of objects whose `text` is text, joined through `part`; absent or null is an empty
// list. False when the list or one of its entries has another shape.
template <class F>
bool codexTextParts(const base::Json& object, const char* key, F&& part) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::string text;
  for (const auto& entry : *it) {
    if (entry.is_null()) {
      part(std::string_view());
      continue;
    }
    if (!entry.is_object() || !codexText(entry, "text", text)) return false;
    part(std::string_view(text));
  }
  return true;
}

// The keys of a "session_meta" payload; false when the payload has another shape.
struct CodexSessionMeta {
  std::string id;
  std::string cwd;
  bool subAgent = false;  // a nickname or a structured source: a session the agent spawned
};
bool readCodexSessionMeta(const base::Json& payload, CodexSessionMeta& out);

// The end of a turn as an "event_msg" payload type names it.
bool isCodexTurnEnd(std::string_view eventType);

}  // namespace quorvane::discovery
