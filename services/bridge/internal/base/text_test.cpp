#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace quorvane::base {
namespace {

constexpr TextDef kReady{"t.ready", "Node.js {version} 已就绪（路径：{path}）"};
constexpr TextDef kFailed{"t.failed", "{verb}失败: {cause}"};
constexpr TextDef kVerb{"t.verb", "安装"};

TEST(TextTest, FieldsTakeTheValuesInTheOrderOfTheWording) {
  Text t = Say(kReady, "v20.11.1", std::string("/opt/node"));
  EXPECT_EQ(t.message, "Node.js v20.11.1 已就绪（路径：/opt/node）");
  EXPECT_EQ(t.code, "t.ready");
  ASSERT_EQ(t.args.size(), 2u);
  EXPECT_EQ(t.args[0].name, "version");
  EXPECT_EQ(t.args[1].name, "path");
  EXPECT_EQ(t.args[1].value.text, "/opt/node");
  EXPECT_EQ(t.args[1].value.coded, nullptr);
  EXPECT_EQ(TextFields(kReady), (std::vector<std::string>{"version", "path"}));
  // A missing value leaves its field visible rather than a text that reads as complete.
  EXPECT_EQ(Say(kReady, 20).message, "Node.js 20 已就绪（路径：{path}）");
}

TEST(TextTest, CausesTravelAsNestedCodesAndPlainCausesAsText) {
  Error coded(Say(kReady, "20", "/n"), ErrorKind::kNotFound);
  Error wrapped = Wrapf(coded, kFailed, kVerb, coded);
  EXPECT_EQ(wrapped.Message(), "安装失败: Node.js 20 已就绪（路径：/n）");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  const Text* t = wrapped.CodedText();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->code, "t.failed");
  ASSERT_NE(t->args[0].value.coded, nullptr);
  EXPECT_EQ(t->args[0].value.coded->code, "t.verb");
  ASSERT_NE(t->args[1].value.coded, nullptr);
  EXPECT_EQ(t->args[1].value.coded->code, "t.ready");
  EXPECT_EQ(t->args[1].value.coded->args[0].value.text, "20");

  Error plain = Wrapf(Error("exit status 1"), kFailed, kVerb, Error("exit status 1"));
  EXPECT_EQ(plain.CodedText()->args[1].value.coded, nullptr);
  EXPECT_EQ(plain.CodedText()->args[1].value.text, "exit status 1");
  EXPECT_EQ(Error("plain").CodedText(), nullptr);
}

TEST(TextTest, WordsComeBackToTheirEntryWithTheValuesAndNestedCodes) {
  constexpr TextDef kLong{"t.long", "{agent} 输出了超过 {limit} MiB 的单行内容，已被停止"};
  constexpr TextDef kRefused{"t.refused", "审批未通过：{cause}"};
  constexpr TextDef kHint{"t.hint", "尚未登录（原始错误: {cause}）"};
  const TextDef defs[] = {kLong, kRefused, kHint, kVerb};
  struct Case {
    std::string words;
    std::string code;  // empty: no entry fits
    std::vector<std::pair<std::string, std::string>> args;
    std::string nestedCode;  // of the first value
  };
  const Case cases[] = {
      {"codex app-server 输出了超过 16 MiB 的单行内容，已被停止", "t.long", {{"agent", "codex app-server"}, {"limit", "16"}}, ""},
      // The last field runs to the wording's end, even past words that look like its end.
      {"尚未登录（原始错误: exit（1） status）", "t.hint", {{"cause", "exit（1） status"}}, ""},
      {"审批未通过：安装", "t.refused", {{"cause", "安装"}}, "t.verb"},
      {"审批未通过：审批未通过：x", "t.refused", {{"cause", "审批未通过：x"}}, "t.refused"},
      {"审批未通过：", "", {}, ""},                      // a field is never empty
      {"xx 审批未通过：y", "", {}, ""},                  // wording before the entry's
      {" 输出了超过 16 MiB 的单行内容，已被停止", "", {}, ""},
      {"a 输出了超过 16 MiB 的单行内容，已被停止。", "", {}, ""},  // words after the entry's
      {"安装", "t.verb", {}, ""},
      {"安装了", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const auto got = MatchText(defs, c.words);
    if (c.code.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->message, c.words);
    ASSERT_EQ(got->args.size(), c.args.size());
    for (size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(got->args[i].name, c.args[i].first);
      EXPECT_EQ(got->args[i].value.text, c.args[i].second);
    }
    if (!c.nestedCode.empty()) {
      ASSERT_NE(got->args[0].value.coded, nullptr);
      EXPECT_EQ(got->args[0].value.coded->code, c.nestedCode);
    } else if (!got->args.empty()) {
      EXPECT_EQ(got->args[0].value.coded, nullptr);
    }
  }
  // What an entry makes comes back whole.
  const Text made = Say(kLong, "OpenCode", 8);
  const auto back = MatchText(defs, made.message);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args[1].value.text, "8");
}

}  // namespace
}  // namespace quorvane::base
