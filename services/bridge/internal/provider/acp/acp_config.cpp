// A session's configuration options (model and reasoning effort) and the error tests the
// turn's recovery uses.

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "provider/acp/acp_client.h"

namespace quorvane::provider {
namespace {

std::string textOf(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool containsAny(const base::Error& err, std::initializer_list<std::string_view> needles) {
  const std::string lower = base::ToLowerASCII(err.Message());
  for (std::string_view n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ACPConfigState parseACPConfigState(const base::Json& result) {
  ACPConfigState state;
  if (!result.is_object()) return state;
  auto it = result.find("configOptions");
  if (it == result.end() || !it->is_array()) return state;
  for (const base::Json& option : *it) {
    if (!option.is_object()) continue;
    const std::string id = textOf(option, "id");
    const std::string category = textOf(option, "category");
    if (id == "model" || category == "model") {
      state.model = textOf(option, "currentValue");
      if (auto opts = option.find("options"); opts != option.end()) {
        collectACPModelValues(*opts, state.modelValueMap);
      }
    } else if (id == "thought_level" || id == "reasoning_effort" || category == "thought_level") {
      state.effort = textOf(option, "currentValue");
    }
  }
  return state;
}

void collectACPModelValues(const base::Json& options, std::map<std::string, std::string>& map) {
  if (!options.is_array()) return;
  for (const base::Json& entry : options) {
    if (!entry.is_object()) continue;
    if (auto nested = entry.find("options"); nested != entry.end()) {
      collectACPModelValues(*nested, map);
    }
    const std::string value = textOf(entry, "value");
    if (value.empty()) continue;
    map[value] = value;
    if (entry.contains("name")) {
      const std::string name = textOf(entry, "name");
      if (!name.empty()) map[base::ToLowerASCII(name)] = value;
    }
    // A value such as ["provider","model"] is also chosen by its last element.
    if (value.front() == '[') {
      auto parsed = base::ParseJson(value);
      if (parsed && parsed->is_array() && !parsed->empty() && parsed->back().is_string()) {
        bool allText = true;
        for (const auto& e : *parsed) allText = allText && e.is_string();
        const std::string last = parsed->back().get<std::string>();
        if (allText && !last.empty()) map[base::ToLowerASCII(last)] = value;
      }
    }
  }
}

std::string resolveACPModelValue(const ACPLoadedSession* session, std::string_view model) {
  const std::string trimmed(base::TrimSpace(model));
  if (trimmed.empty() || session == nullptr || session->modelValueMap.empty()) return trimmed;
  const auto& map = session->modelValueMap;
  if (auto it = map.find(trimmed); it != map.end()) return it->second;
  if (auto it = map.find(base::ToLowerASCII(trimmed)); it != map.end()) return it->second;
  return trimmed;
}

bool isACPMethodUnsupported(const base::Error& err) {
  return containsAny(err, {"-32601", "method not found", "not supported", "unknown method"});
}

bool isACPTransportClosed(const base::Error& err) {
  return containsAny(err,
                     {"acp connection closed", "acp stdin closed", "broken pipe", "pipe has been ended"});
}

bool isTrajectoryNotFound(const base::Error& err) {
  return containsAny(err, {"trajectory not found", "not_found", "not found"});
}

}  // namespace quorvane::provider
