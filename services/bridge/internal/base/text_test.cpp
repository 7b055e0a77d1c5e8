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

}  // namespace
}  // namespace quorvane::base
