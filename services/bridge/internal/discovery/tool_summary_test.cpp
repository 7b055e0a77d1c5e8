#include "discovery/tool_summary.h"

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

TEST(ToolSummaryTest, SummarizesArguments) {
  const std::string long200(200, 'x');
  std::string cjk;
  for (int i = 0; i < 170; ++i) cjk += "\xe6\x96\x87";  // 文
  std::string cjk160;
  for (int i = 0; i < 160; ++i) cjk160 += "\xe6\x96\x87";
  struct Case {
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  \n\t ", ""},
      {R"({"command":["bash","-lc","ls -la"]})", "[bash -lc ls -la]"},
      {R"({"command":"","path":"/src/main.cpp"})", "/src/main.cpp"},
      {R"({"command":"  ","cmd":"echo hi\nsecond line"})", "echo hi"},
      {R"({"url":"https://x","query":"needle","pattern":"p*"})", "p*"},
      {R"({"file_path":"/a","path":"/b"})", "/a"},
      {R"({"command":true})", "true"},
      {R"({"path":12})", "12"},
      {R"({"command":null,"query":"q"})", "q"},
      {R"({"command":[]})", "[]"},
      {R"({"query":")" + long200 + R"("})", std::string(160, 'x') + "\u2026"},
      {R"({"query":")" + cjk + R"("})", cjk160 + "\u2026"},
      // No known key, or no object: the text's own first line, cut to 140.
      {R"({"content":"x"})", R"({"content":"x"})"},
      {"  *** Begin Patch\n*** Update File: a.txt\n", "*** Begin Patch"},
      {long200, std::string(140, 'x') + "\u2026"},
      {R"(["ls"])", R"(["ls"])"},
      {"{broken json", "{broken json"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeToolArgs(c.args), c.want) << c.args;
}

TEST(ToolSummaryTest, ToolNames) {
  EXPECT_EQ(toolStepName("  exec_command "), "exec_command");
  EXPECT_EQ(toolStepName(" \t"), "tool");
  EXPECT_EQ(toolStepName(std::string(81, 'n')), std::string(80, 'n') + "\u2026");
  EXPECT_EQ(toolStepName(std::string(80, 'n')), std::string(80, 'n'));
}

}  // namespace
}  // namespace quorvane::discovery
