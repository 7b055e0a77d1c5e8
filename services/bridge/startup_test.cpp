#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::bridge {
namespace {

TEST(ParseAllowedDirsTest, Cases) {
  struct Case {
    std::string list;
    std::vector<std::string> want;
  };
  Case cases[] = {
      {" , ,, ", {"/home/u/proj"}},
      {"", {"/home/u/proj"}},
      {"a, b/c", {"/home/u/proj/a", "/home/u/proj/b/c"}},
      {"/srv/x/,/srv/x", {"/srv/x", "/srv/x"}},
      {" /Srv/Y ,../z", {"/Srv/Y", "/home/u/z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseAllowedDirs(c.list, "/home/u/proj"), c.want) << c.list;
  }
}

TEST(DefaultNodeIDTest, SlugAndFingerprint) {
  const std::string pub = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  struct Case {
    std::string host, slug;
  };
  Case cases[] = {
      {"DESKTOP-7Q3 (Work)", "desktop-7q3-work"},
      {"", "node"},
      {"工作站", "node"},
      {"--a--b--", "a-b"},
      {std::string(40, 'x'), std::string(16, 'x')},
      {"abcdefghijklmno-pq", "abcdefghijklmno"},
  };
  for (const auto& c : cases) {
    std::string id = deriveDefaultNodeID(c.host, pub);
    ASSERT_GE(id.size(), 17u) << c.host;
    EXPECT_EQ(id.substr(0, id.size() - 17), c.slug) << c.host;
    EXPECT_THAT(id.substr(id.size() - 17), ::testing::MatchesRegex("-[0-9a-f]{16}"));
    EXPECT_LE(id.size(), 33u);
  }
  // The fingerprint covers the trimmed public key only.
  EXPECT_EQ(deriveDefaultNodeID("h", pub), deriveDefaultNodeID("h", "  " + pub + "\n"));
  EXPECT_NE(deriveDefaultNodeID("h", pub), deriveDefaultNodeID("h", pub + "x"));
}

TEST(BannerTest, Layout) {
  std::vector<provider::ProviderInfo> providers(2);
  providers[0].name = "Claude Code";
  providers[0].available = true;
  providers[0].version = "2.0.1";
  providers[1].name = "A very long agent name";
  std::string b = formatBanner("0.0.0.0:7890", 7890, "pc", {"/a", "/b"}, providers);
  std::string eq(46, '=');
  EXPECT_THAT(b, ::testing::StartsWith(eq + "\n  Quorvane E2EE Bridge v"));
  EXPECT_THAT(b, ::testing::HasSubstr("\n" + eq + "\n  Listen    : http://0.0.0.0:7890\n"
                                      "  Local UI  : http://127.0.0.1:7890/ui\n"
                                      "  Device    : pc\n"
                                      "  Whitelist : /a, /b\n"
                                      "  Providers :\n"
                                      "    [OK ] Claude Code      2.0.1\n"
                                      "    [OFF] A very long agent name \n" +
                                      std::string(46, '-') + "\n"));
}

}  // namespace
}  // namespace quorvane::bridge
