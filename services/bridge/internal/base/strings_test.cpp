#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace quorvane::base {
namespace {

TEST(StringsTest, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"   ", ""},
      {"\xC2\x85" "a\xC2\xA0", "a"},
      {"\xE1\x9A\x80" "a" "\xE2\x80\x80", "a"},
      {"\xE2\x80\x8A" "a" "\xE2\x80\xA8\xE2\x80\xA9", "a"},
      {"\xE2\x80\xAF" "a b" "\xE2\x81\x9F\xE3\x80\x80", "a b"},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // U+200B zero width space: not White_Space
      {"a\xC2", "a\xC2"},                        // truncated sequence kept
      {"\xC3\xA0", "\xC3\xA0"},                  // U+00E0 (shares no pattern)
      {" \xE4\xB8\xAD ", "\xE4\xB8\xAD"},
      {"\xE3\x80\x80", ""},
      {"\xC2\xA0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimTrailingSlashes) {
  EXPECT_EQ(TrimTrailingSlashes("http://h:1///"), "http://h:1");
  EXPECT_EQ(TrimTrailingSlashes("/r/node"), "/r/node");
  EXPECT_EQ(TrimTrailingSlashes("///"), "");
  EXPECT_EQ(TrimTrailingSlashes(" a/ "), " a/ ");  // blanks are the caller's to trim
}

TEST(StringsTest, ParseInt) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // out of range
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},  // blanks are the caller's to trim
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << "\"" << c.in << "\"";
}

TEST(StringsTest, Ascii) {
  EXPECT_EQ(ToLowerASCII("HeLLo \xC3\x89"), "hello \xC3\x89");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_TRUE(StartsWith("prefix-rest", "prefix"));
  EXPECT_FALSE(StartsWith("pre", "prefix"));
  EXPECT_TRUE(EndsWith("file.json", ".json"));
  EXPECT_FALSE(EndsWith("json", ".json"));
}

TEST(StringsTest, SplitJoin) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ','), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ','), (V{""}));
  EXPECT_EQ(Split(",", ','), (V{"", ""}));
  EXPECT_EQ(Split("abc", ','), (V{"abc"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join(Split("x:y:z", ':'), ":"), "x:y:z");
}

TEST(StringsTest, ValidUTF8) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xFF\xFE", R + R},
      {"\xC0\xAF", R + R},              // overlong '/'
      {"\xE0\x80\xAF", R + R + R},      // overlong
      {"\xED\xA0\x80", R + R + R},      // surrogate U+D800
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xE4\xB8", R},                  // truncated: one maximal subpart
      {"\xE4\xB8" "a", R + "a"},
      {"\xF0\x9F\x98", R},
      {"\x80", R},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF ok
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
}

TEST(StringsTest, Runes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("h\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(TruncateRunes("h\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 2), "h\xC3\xA9");
  EXPECT_EQ(TruncateRunes("h\xC3\xA9\xE4\xB8\xAD", 3), "h\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(TruncateRunes("abc", 10), "abc");
  EXPECT_EQ(TruncateRunes("abc", 0), "");
}

}  // namespace
}  // namespace quorvane::base
