#include "server/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane::server {
namespace {

TEST(TerminalTest, ParseStandaloneCD) {
  struct Case {
    const char* command;
    bool isCD;
    const char* target;
  } cases[] = {
      {"cd", true, ""},
      {"  cd  ", true, ""},
      {"cd sub", true, "sub"},
      {"cd \"My Dir\"", true, "My Dir"},
      {"cd 'x'", true, "x"},
      {"cd /abs/Path", true, "/abs/Path"},
      {"Cd sub", true, "sub"},  // "cd " is matched in any case, the target keeps its case
      {"CD", false, ""},
      {"cd..", false, ""},
      {"cd\tsub", false, ""},
      {"cd sub && ls", false, ""},
      {"cd a | b", false, ""},
      {"cd a; ls", false, ""},
      {"cd a\nls", false, ""},
      {"cdx", false, ""},
      {"ls", false, ""},
  };
  for (const auto& c : cases) {
    auto [target, isCD] = parseStandaloneCD(c.command);
    EXPECT_EQ(isCD, c.isCD) << c.command;
    EXPECT_EQ(target, c.target) << c.command;
  }
}

// A character cut between two reads reaches the device whole; bytes that are not UTF-8 at all
// are never held back.
TEST(TerminalTest, Utf8CarryKeepsCharactersWhole) {
  const std::string zh = "中";     // 3 bytes
  const std::string emoji = "😀";  // 4 bytes
  utf8Carry c;
  EXPECT_EQ(c.take("ab" + zh.substr(0, 1)), "ab");
  EXPECT_EQ(c.take(zh.substr(1, 1)), "");
  EXPECT_EQ(c.take(zh.substr(2) + "x" + emoji.substr(0, 3)), zh + "x");
  EXPECT_EQ(c.take(emoji.substr(3)), emoji);
  EXPECT_EQ(c.take("plain\xff"), "plain\xff");
  EXPECT_EQ(c.take("\x80\x80"), "\x80\x80");
  EXPECT_EQ(c.take("end\xe4"), "end");
  EXPECT_EQ(c.rest(), "\xe4");
  EXPECT_EQ(c.rest(), "");
}

TEST(TerminalTest, EventOmitsEmptyFields) {
  EXPECT_EQ(base::EncodeJson(terminalEvent("cwd", {}, "/w")), R"({"type":"cwd","cwd":"/w"})");
  EXPECT_EQ(base::EncodeJson(terminalEvent("exit", {}, "/w", 0)), R"({"type":"exit","cwd":"/w"})");
  EXPECT_EQ(base::EncodeJson(terminalEvent("exit", {}, "/w", 3)),
            R"({"type":"exit","cwd":"/w","code":3})");
  EXPECT_EQ(base::EncodeJson(terminalEvent("stdout", "a<b")), R"({"type":"stdout","text":"a\u003cb"})");
}

TEST(TerminalTest, ShellCommand) {
  procutil::Command c = buildShellCommand(nullptr, "echo hi", "/tmp", nullptr, nullptr);
  EXPECT_EQ(c.program, "bash");
  EXPECT_THAT(c.args, ::testing::ElementsAre("--noprofile", "--norc", "-c", "echo hi"));
  EXPECT_EQ(c.dir, "/tmp");
  EXPECT_FALSE(c.pipeStdin);
  EXPECT_THAT(c.env, ::testing::Contains(std::make_pair(std::string("LANG"), std::string("C.UTF-8"))));
  EXPECT_TRUE(static_cast<bool>(c.cancel));
  EXPECT_EQ(c.waitDelay, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace quorvane::server
