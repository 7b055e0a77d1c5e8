#include "provider/core/effort.h"

#include "base/strings.h"

namespace quorvane::provider {

std::string normalizeEffort(std::string_view effort) {
  const std::string v = base::ToLowerASCII(base::TrimSpace(effort));
  if (v == "low") return "low";
  if (v == "med" || v == "medium") return "medium";
  if (v == "high") return "high";
  if (v == "xhigh" || v == "extra_high") return "xhigh";
  if (v == "max") return "max";
  if (v == "ultra") return "ultra";
  if (v == "off" || v == "none") return "off";
  return "";
}

EffortSplit splitEffortSuffix(std::string_view id, std::string_view name) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(id));
  for (std::string_view suffix : {"-xhigh", "-medium", "-high", "-low", "-max"}) {
    if (!base::EndsWith(lower, suffix)) continue;
    // Callers pass ids without surrounding blanks, so the cut counts from the id's own end.
    const size_t keep = id.size() >= suffix.size() ? id.size() - suffix.size() : 0;
    return {std::string(id.substr(0, keep)), stripEffortLabel(name), std::string(suffix.substr(1))};
  }
  return {std::string(id), std::string(name), ""};
}

std::string stripEffortLabel(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  for (std::string_view label : {" (Low)", " (Medium)", " (High)", " (XHigh)", " (Max)", " (low)",
                                 " (medium)", " (high)", " (xhigh)", " (max)"}) {
    if (base::EndsWith(trimmed, label)) {
      return std::string(base::TrimSpace(trimmed.substr(0, trimmed.size() - label.size())));
    }
  }
  return std::string(trimmed);
}

}  // namespace quorvane::provider
