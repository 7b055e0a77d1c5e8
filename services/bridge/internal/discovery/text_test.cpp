#include "discovery/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

struct Pair {
  std::string in;
  std::string want;
};

TEST(TextTest, DecodesHTMLReferencesOnce) {
  const std::vector<Pair> cases = {
      {"a &amp;lt; b", "a &lt; b"},  // a doubly escaped reference comes out singly escaped
      {"&lt;tag&gt; &quot;q&quot; &#39;s&#39;", "<tag> \"q\" 's'"},
      {"&amp &copy 2024", "& \xC2\xA9 2024"},           // legacy names stand without ';'
      {"&notit; &notin;", "\xC2\xACit; \xE2\x88\x89"},  // the longest name that fits
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},      // two code points
      {"&#65;&#x42;&#X43;&#68", "ABCD"},
      {"&#128; &#x9d;", "\xE2\x82\xAC \xC2\x9D"},  // the windows-1252 remap, holes kept
      {"&#0; &#xD800; &#x110000; &#99999999999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&#; &#x; &#xg; & ;&bogus; &ampx", "&#; &#x; &#xg; & ;&bogus; &x"},
      {"&", "&"},
      {"&#", "&#"},
      {"tail &amp", "tail &"},
      {"&AMP;&lt&LT;", "&<<"},
  };
  for (const Pair& c : cases) EXPECT_EQ(DecodeHTMLEntities(c.in), c.want) << c.in;
}

TEST(TextTest, CleanTextRemovesReturnsDecodesAndTrims) {
  const std::vector<Pair> cases = {
      {"  a\r\nb \t", "a\nb"},
      {"\xC2\xA0\xE3\x80\x80 text \xE2\x80\xA8", "text"},  // Unicode white space too
      {"&#32;&nbsp;x&#10;", "x"},                          // decoded before the trim
      {"a&\r#65;", "aA"},                                   // returns removed before decoding
      {"", ""},
  };
  for (const Pair& c : cases) EXPECT_EQ(cleanText(c.in), c.want) << c.in;
}

TEST(TextTest, TruncateTitleTakesTheFirstLineAndCountsCodePoints) {
  const std::string s36(36, 'a');
  std::string han36;
  for (int i = 0; i < 36; ++i) han36 += "\xE4\xB8\xAD";
  const std::vector<Pair> cases = {
      {s36, s36},
      {s36 + "b", s36 + "..."},
      {han36, han36},
      {han36 + "\xE4\xB8\xAD", han36 + "..."},
      {"\n\n  \r\n  first line  \nsecond", "first line"},
      {"&lt;b&gt;\nrest", "<b>"},
      {"", ""},
  };
  for (const Pair& c : cases) EXPECT_EQ(truncateTitle(c.in, 36), c.want) << c.in;
  EXPECT_EQ(CountCodePoints(truncateTitle(s36 + "b", 36)), 39u);
}

TEST(TextTest, ProjectNameFromPath) {
  const std::vector<Pair> cases = {
      {"/home/u/proj", "proj"},
      {"  /home/u/proj//  ", "proj"},
      {"C:\\Users\\u\\proj\\", "proj"},
      {"C:/work/app", "app"},
      {"C:proj", "proj"},
      {"C:\\", "未分组"},
      {"c:", "未分组"},
      {"\\\\host\\share", "未分组"},
      {"\\\\host\\share\\", "未分组"},
      {"//host/share/repo", "repo"},
      {".", "未分组"},
      {"/", "未分组"},
      {"\\/\\", "未分组"},
      {"", "未分组"},
      {" \t ", "未分组"},
      {"proj", "proj"},
  };
  for (const Pair& c : cases) EXPECT_EQ(projectNameFromPath(c.in), c.want) << c.in;
}

TEST(TextTest, ClassifyArtifactByLastExtension) {
  const std::vector<Pair> cases = {
      {"Notes.TXT", "doc"},    {"a.md", "doc"},         {"c.yaml", "doc"},   {"x.log", "doc"},
      {"p.JPeG", "image"},     {"i.webp", "image"},     {"v.MOV", "video"},  {"w.webm", "video"},
      {"b.tar.gz", "file"},    {"README", "file"},      {"dir.md/file", "file"},
      {"dir.md\\file", "file"}, {"trailing.", "file"},  {".md", "doc"},
  };
  for (const Pair& c : cases) EXPECT_EQ(classifyArtifact(c.in), c.want) << c.in;
}

TEST(TextTest, ProjectBaseNameAndTrimRunes) {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"/home/u/app", "app"}, {"C:\\w\\app\\", "app"}, {" app ", "app"},
      {"", "FB"},             {"/", "FB"},             {".", "FB"},
      {"a/.", "FB"},          {"C:", "C:"},
  };
  for (const auto& [in, want] : base) EXPECT_EQ(projectBaseName(in, "FB"), want) << in;

  struct Runes {
    std::string in;
    size_t n;
    std::string want;
  };
  const std::vector<Runes> runes = {
      {" one\r\ntwo\n", 64, "one  two"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6", 3, "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97..."},
      {"ab\ncdef", 4, "ab c..."},  // the break counts as one
  };
  for (const Runes& c : runes) EXPECT_EQ(trimRunes(c.in, c.n), c.want) << c.in;
}

TEST(TextTest, CodePointHelpers) {
  bool cut = true;
  EXPECT_EQ(CutCodePoints("a\xE4\xB8\xAD" "b", 2, &cut), "a\xE4\xB8\xAD");
  EXPECT_TRUE(cut);
  EXPECT_EQ(CutCodePoints("ab", 5, &cut), "ab");
  EXPECT_FALSE(cut);
  EXPECT_EQ(CountCodePoints("a\xE4\xB8\xAD\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(ToValidUTF8("ok\xC3\x28\xE2\x82"), "ok\xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace quorvane::discovery
