#include "discovery/tool_summary.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace quorvane::discovery {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr size_t kKeyedLimit = 160;
constexpr size_t kPlainLimit = 140;
constexpr size_t kNameLimit = 80;

// Up to the first "\n", trimmed.
std::string_view firstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  return base::TrimSpace(text);
}

void appendValueText(const base::Json& v, std::string& out) {
  switch (v.type()) {
    case base::Json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case base::Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case base::Json::value_t::null: break;
    case base::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendValueText(e, out);
      }
      out += ']';
      break;
    }
    default:
      // Numbers as JSON writes them, objects as compact JSON.
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
  }
}

}  // namespace

std::string cutWithEllipsis(std::string_view text, size_t n) {
  if (base::RuneCount(text) <= n) return std::string(text);
  std::string out = base::TruncateRunes(text, n);
  out += kEllipsis;
  return out;
}

std::string toolStepName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return "tool";
  return cutWithEllipsis(trimmed, kNameLimit);
}

std::string summarizeToolValue(std::string_view value) {
  const std::string_view t = base::TrimSpace(value);
  if (t.empty()) return {};
  return cutWithEllipsis(firstLine(t), kKeyedLimit);
}

std::string summarizeToolArgs(std::string_view args) {
  const std::string_view text = base::TrimSpace(args);
  if (text.empty()) return {};
  if (text.front() == '{') {
    auto parsed = base::ParseJson(text);
    if (parsed && parsed->is_object()) {
      try {
        for (std::string_view key : kToolSummaryKeys) {
          auto it = parsed->find(std::string(key));
          if (it == parsed->end()) continue;
          std::string value;
          appendValueText(*it, value);
          if (std::string summary = summarizeToolValue(value); !summary.empty()) return summary;
        }
      } catch (const std::exception&) {
        // A value that cannot be written out gives the plain summary below.
      }
    }
  }
  return cutWithEllipsis(firstLine(text), kPlainLimit);
}

}  // namespace quorvane::discovery
