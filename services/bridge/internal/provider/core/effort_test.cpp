#include "provider/core/effort.h"

#include <gtest/gtest.h>

namespace quorvane::provider {
namespace {

TEST(Effort, NormalizesSpellingsAfterTrimAndLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"MED", "medium"},       {"  medium \t", "medium"}, {"None", "off"}, {"OFF", "off"},
      {"Extra_High", "xhigh"}, {"xhigh", "xhigh"},        {"Max", "max"},  {"ultra", "ultra"},
      {"low", "low"},          {"HIGH", "high"},          {"", ""},        {"minimal", ""},
      {"extra high", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeEffort(in), want) << in;
}

TEST(Effort, SplitsSuffixKeepingCaseAndStripsLabelOnlyThen) {
  struct Case {
    const char *id, *name, *wantId, *wantName, *wantEffort;
  } cases[] = {
      {"Gemini-3-Pro-XHIGH", "Gemini 3 Pro (XHigh)", "Gemini-3-Pro", "Gemini 3 Pro", "xhigh"},
      {"gemini-3-pro-high", " Gemini 3 Pro (High) ", "gemini-3-pro", "Gemini 3 Pro", "high"},
      // "-xhigh" is tried before "-high", so the whole suffix goes.
      {"m-xhigh", "M", "m", "M", "xhigh"},
      {"claude-opus-max", "Opus (max)", "claude-opus", "Opus", "max"},
      // Without a suffix, the name keeps its label.
      {"gpt-5", "GPT-5 (High)", "gpt-5", "GPT-5 (High)", ""},
      {"high", "High", "high", "High", ""},
  };
  for (const auto& c : cases) {
    EffortSplit s = splitEffortSuffix(c.id, c.name);
    EXPECT_EQ(s.id, c.wantId) << c.id;
    EXPECT_EQ(s.name, c.wantName) << c.id;
    EXPECT_EQ(s.effort, c.wantEffort) << c.id;
  }
  // One label at most.
  EXPECT_EQ(stripEffortLabel("X (High) (Low)"), "X (High)");
  EXPECT_EQ(stripEffortLabel("  X (Ultra) "), "X (Ultra)");
}

}  // namespace
}  // namespace quorvane::provider
