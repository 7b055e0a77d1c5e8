#pragma once
// Reasoning efforts: the many spellings devices and agents use, folded into one canonical set,
// and effort suffixes on model ids ("gpt-5-high") and labels on model names ("GPT-5 (High)").

#include <string>
#include <string_view>

namespace quorvane::provider {

// The canonical efforts in their order; "off" is canonical too but has no place in the order.
inline constexpr std::string_view kCanonicalEfforts[] = {"low",   "medium", "high",
                                                         "xhigh", "max",    "ultra"};

// Trimmed and lower-cased, then: low; med/medium; high; xhigh/extra_high; max; ultra;
// off/none -> "off". Anything else, the empty text included, gives "".
std::string normalizeEffort(std::string_view effort);

struct EffortSplit {
  std::string id;      // the model id without its effort suffix
  std::string name;    // the display name without its effort label
  std::string effort;  // the suffix without its "-"; "" when the id carried none
};

// Splits one of "-xhigh", "-medium", "-high", "-low", "-max" (tested in this order, in any
// letter case) off the end of the id; the name then loses its effort label. Without a
// suffix, id and name come back unchanged.
EffortSplit splitEffortSuffix(std::string_view id, std::string_view name);

// The trimmed name without one trailing effort label such as " (High)" or " (xhigh)".
std::string stripEffortLabel(std::string_view name);

}  // namespace quorvane::provider
