#include "server/turns/stored_endings.h"

#include <gtest/gtest.h>

#include "provider/agents/texts.h"
#include "provider/core/texts.h"
#include "server/turns/texts.h"

namespace quorvane::server {
namespace {

TEST(StoredEndings, TheLastBracketedParagraphIsTheEnding) {
  const std::pair<const char*, const char*> cases[] = {
      {"partial\n\n[已中断当前任务]", "已中断当前任务"},
      {"[审批未通过：x]", "审批未通过：x"},
      {"a\n\n[b]\n\n[c]", "c"},
      {"see [1]", nullptr},  // a bracket inside the answer's own words
      {"a\n\n[]", nullptr},
      {"a\n\n[b\n\nc]", nullptr},
      {"", nullptr},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    const auto got = StoredEnding(content);
    if (want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  }
}

// What a turn's catalogue texts make comes back to its code and values; other words do not.
TEST(StoredEndings, EndingsMadeByTheCatalogueComeBackToTheirCodes) {
  const base::Text made[] = {
      base::Say(texts::kRiskNotApproved, "审批超时（5分钟未响应）"),
      base::Say(provider::texts::kAgentLineTooLong, "codex app-server", 64),
      base::Say(provider::texts::kDshAuthHint, "exit status 1 (unauthorized)"),
  };
  for (const base::Text& t : made) {
    SCOPED_TRACE(t.message);
    const auto back = CodedEnding(t.message);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->code, t.code);
    ASSERT_EQ(back->args.size(), t.args.size());
    for (size_t i = 0; i < t.args.size(); ++i) {
      EXPECT_EQ(back->args[i].name, t.args[i].name);
      EXPECT_EQ(back->args[i].value.text, t.args[i].value.text);
    }
  }
  // A refusal whose cause is itself a coded ending keeps it as a nested code.
  const auto nested = CodedEnding(
      base::Say(texts::kRiskNotApproved, base::Say(provider::texts::kAgentLineTooLong, "OpenCode", 64)).message);
  ASSERT_TRUE(nested.has_value());
  ASSERT_NE(nested->args[0].value.coded, nullptr);
  EXPECT_EQ(nested->args[0].value.coded->code, "turn.agentLineTooLong");
  for (const char* words : {"已中断当前任务", "agent crashed", "高风险操作审批未通过：", "审批未通过：x"}) {
    EXPECT_FALSE(CodedEnding(words).has_value()) << words;
  }
}

}  // namespace
}  // namespace quorvane::server
