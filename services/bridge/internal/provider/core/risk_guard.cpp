#include "provider/core/risk_guard.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "provider/core/texts.h"

namespace quorvane::provider {
namespace {

struct RiskRule {
  std::unique_ptr<RE2> pattern;
  std::string level;
  std::string reason;
};

struct RuleSource {
  const char* level;
  const char* reason;
  const char* pattern;
};

// In table order: the first rule that matches wins. "\b" is an ASCII word boundary, "\s" one
// of space, tab, line feed, form feed and carriage return, "$" the end of the whole text.
constexpr RuleSource kRules[] = {
    {"critical", texts::kRiskRecursiveDelete,
     R"((?i)\brm\s+-[a-z]*r[a-z]*f\b|\brm\s+-[a-z]*f[a-z]*r\b)"},
    {"critical", texts::kRiskRecursiveRemoveItem,
     R"((?i)\bremove-item\b[^\n]*-recurse[^\n]*-force|\bdel\s+/f\s+/s\s+/q\b)"},
    {"high", texts::kRiskForcePush,
     R"((?i)\bgit\s+push\b[^\n]*(--force|-f\b|--force-with-lease))"},
    {"high", texts::kRiskHardReset, R"((?i)\bgit\s+reset\s+--hard\b)"},
    {"high", texts::kRiskCleanUntracked, R"((?i)\bgit\s+clean\s+-[a-z]*f)"},
    {"critical", texts::kRiskDropDatabase,
     R"((?i)\b(drop\s+database|drop\s+table|truncate\s+table)\b)"},
    {"high", texts::kRiskKubectlDelete, R"((?i)\bkubectl\s+delete\b)"},
    {"high", texts::kRiskDockerPrune,
     R"((?i)\bdocker\s+system\s+prune\b)"},
    {"critical", texts::kRiskDiskFormat, R"((?i)\b(mkfs\.|dd\s+if=|format\s+[a-z]:))"},
    {"critical", texts::kRiskShutdown, R"((?i)\b(shutdown|reboot)\b(\s+[-/]|$))"},
    {"high", texts::kRiskChmod777, R"((?i)\bchmod\s+-R\s+777\b)"},
};

const std::vector<RiskRule>& rules() {
  static const std::vector<RiskRule>* table = [] {
    auto* out = new std::vector<RiskRule>();
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const RuleSource& src : kRules) {
      auto re = std::make_unique<RE2>(src.pattern, opts);
      if (!re->ok()) {
        // The table is fixed at build time: a pattern that does not compile is a program fault.
        std::fprintf(stderr, "risk guard: pattern %s: %s\n", src.pattern, re->error().c_str());
        std::abort();
      }
      out->push_back({std::move(re), src.level, src.reason});
    }
    return out;
  }();
  return *table;
}

}  // namespace

void PrepareRiskGuard() { (void)rules(); }

RiskVerdict EvaluateHighRisk(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  const re2::StringPiece input(trimmed.data(), trimmed.size());
  for (const RiskRule& rule : rules()) {
    if (RE2::PartialMatch(input, *rule.pattern)) return {true, rule.level, rule.reason};
  }
  return {};
}

}  // namespace quorvane::provider
