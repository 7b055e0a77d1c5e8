#include "base/json.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::base {
namespace {

// Deeper documents are refused before parsing: writing or copying them recurses per level.
constexpr size_t kMaxDepth = 512;

std::string EscapeHtml(std::string text) {
  size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The byte offset where nesting first exceeds kMaxDepth, or npos.
size_t TooDeepAt(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::string_view::npos;
}

const Json* Lookup(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string EncodeJson(const Json& value) {
  return EscapeHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJsonIndented(const Json& value) {
  return EscapeHtml(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Json> ParseJson(std::string_view text) {
  if (size_t at = TooDeepAt(text); at != std::string_view::npos) {
    return Failf("invalid JSON at byte {}: nesting deeper than {} levels", at + 1, kMaxDepth);
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // what() is "[json.exception.parse_error.101] parse error at line 1, column 2: <detail>".
    std::string_view what = e.what();
    std::string_view detail = what;
    if (size_t p = what.find("parse error"); p != std::string_view::npos) {
      if (size_t colon = what.find(": ", p); colon != std::string_view::npos) {
        detail = what.substr(colon + 2);
      }
    }
    return Fail(fmt::format("invalid JSON at byte {}: {}", e.byte, detail), ErrorKind::kInvalid);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("invalid JSON: {}", e.what()), ErrorKind::kInvalid);
  }
}

Json SortKeys(const Json& value) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    Json out = Json::object();
    for (const std::string* k : keys) out[*k] = SortKeys(value.at(*k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(SortKeys(v));
    return out;
  }
  return value;
}

Result<std::string> JsonString(const Json& object, std::string_view key) {
  const Json* v = Lookup(object, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Failf("json: key \"{}\" is not a string", key);
  return v->get<std::string>();
}

Result<int64_t> JsonInt(const Json& object, std::string_view key) {
  const Json* v = Lookup(object, key);
  if (v == nullptr) return int64_t{0};
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("json: key \"{}\" is out of range", key);
    }
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number()) return Failf("json: key \"{}\" is not an integer", key);
  return Failf("json: key \"{}\" is not a number", key);
}

Result<bool> JsonBool(const Json& object, std::string_view key) {
  const Json* v = Lookup(object, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return Failf("json: key \"{}\" is not a boolean", key);
  return v->get<bool>();
}

bool JsonHas(const Json& object, std::string_view key) { return Lookup(object, key) != nullptr; }

}  // namespace quorvane::base
