#include "base/sources.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(Sources, IsAcceptableBase) {
  struct Case {
    const char* base;
    bool ok;
  } cases[] = {
      {"https://registry.npmjs.org", true},
      {"https://mirror.example.com:8443/npm/", true},
      {"https://[2001:db8::1]:443/x", true},
      {"http://127.0.0.1:4873", true},
      {"http://127.1.2.3", true},
      {"http://localhost:8080/dist", true},
      {"http://[::1]:9000", true},
      {"http://example.com", false},         // http only for loopback
      {"http://127.evil.example", false},    // a name, not a loopback address
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://10.0.0.1", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user:pw@example.com", false},
      {"https://example.com/?q=1", false},
      {"https://example.com/#frag", false},
      {"https://exa mple.com", false},
      {"https://.example.com", false},
      {"example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAcceptableBase(c.base), c.ok) << c.base;
}

TEST(Sources, ApplySourcesJson) {
  const SourcesTable defaults;
  struct Case {
    const char* name;
    const char* json;
    SourcesTable want;  // built from the defaults by `edit`
    std::vector<std::string> refusedKeys;
  };
  auto with = [&](auto edit) {
    SourcesTable t = defaults;
    edit(t);
    return t;
  };
  std::vector<Case> cases = {
      {"trailing slashes go", R"({"npmRegistry":"https://npm.example.com/","nodeDist":" https://n.example/base// "})",
       with([](SourcesTable& t) {
         t.npmRegistry = "https://npm.example.com";
         t.nodeDist = "https://n.example/base";
       }),
       {}},
      {"loopback http for tests",
       R"({"githubWeb":"http://127.0.0.1:8080","githubApi":"http://localhost:9/api","ghProxyDefault":""})",
       with([](SourcesTable& t) {
         t.githubWeb = "http://127.0.0.1:8080";
         t.githubApi = "http://localhost:9/api";
         t.ghProxyDefault = "";
       }),
       {}},
      {"http elsewhere is refused", R"({"npmRegistry":"http://npm.example.com","gitMirror":"http://127.evil.example"})",
       defaults, {"npmRegistry", "gitMirror"}},
      {"bad types keep defaults", R"({"nodeMirror":42,"releaseRepo":["a/b"],"claudeHomepage":true})",
       defaults, {"nodeMirror", "releaseRepo", "claudeHomepage"}},
      {"null is absent", R"({"npmRegistry":null,"gitPortableSha256":null})", defaults, {}},
      {"other kinds", R"({"releaseRepo":"me/fork","gitPortableFile":"git.zip","gitPortableSha256":")"
                      R"(ABCDEFabcdef0123456789abcdef0123456789abcdef0123456789abcdef0123","dshSite":"d.example:8443",)"
                      R"("ghProxyDefault":"https://proxy.example/gh/"})",
       with([](SourcesTable& t) {
         t.releaseRepo = "me/fork";
         t.gitPortableFile = "git.zip";
         t.gitPortableSha256 = "abcdefabcdef0123456789abcdef0123456789abcdef0123456789abcdef0123";
         t.catalog.dshSite = "d.example:8443";
         t.ghProxyDefault = "https://proxy.example/gh/";
       }),
       {}},
      {"refused values of each kind",
       R"({"releaseRepo":"a/b/c","gitPortableFile":"../git.zip","gitPortableSha256":"abc",)"
       R"("codexHomepage":"https://chatgpt.com","ghProxyDefault":"http://proxy.example/",)"
       R"("githubWeb":"https://u@github.com","nodeDist":""})",
       defaults,
       {"releaseRepo", "gitPortableFile", "gitPortableSha256", "codexHomepage", "ghProxyDefault",
        "githubWeb", "nodeDist"}},
      {"repository path steps", R"({"releaseRepo":"../x"})", defaults, {"releaseRepo"}},
      {"one refused, the rest taken", R"({"npmRegistry":"nope","nodeDist":"https://ok.example"})",
       with([](SourcesTable& t) { t.nodeDist = "https://ok.example"; }), {"npmRegistry"}},
      {"unknown keys are ignored", R"({"somethingElse":"x"})", defaults, {}},
  };
  for (const Case& c : cases) {
    SourcesTable t = defaults;
    std::string refused = ApplySourcesJson(c.json, t);
    EXPECT_EQ(t.npmRegistry, c.want.npmRegistry) << c.name;
    EXPECT_EQ(t.npmRegistryMirror, c.want.npmRegistryMirror) << c.name;
    EXPECT_EQ(t.nodeDist, c.want.nodeDist) << c.name;
    EXPECT_EQ(t.nodeMirror, c.want.nodeMirror) << c.name;
    EXPECT_EQ(t.gitMirror, c.want.gitMirror) << c.name;
    EXPECT_EQ(t.gitPortableFile, c.want.gitPortableFile) << c.name;
    EXPECT_EQ(t.gitPortableSha256, c.want.gitPortableSha256) << c.name;
    EXPECT_EQ(t.catalog.codexHomepage, c.want.catalog.codexHomepage) << c.name;
    EXPECT_EQ(t.catalog.claudeHomepage, c.want.catalog.claudeHomepage) << c.name;
    EXPECT_EQ(t.catalog.dshSite, c.want.catalog.dshSite) << c.name;
    EXPECT_EQ(t.githubWeb, c.want.githubWeb) << c.name;
    EXPECT_EQ(t.githubApi, c.want.githubApi) << c.name;
    EXPECT_EQ(t.releaseRepo, c.want.releaseRepo) << c.name;
    EXPECT_EQ(t.ghProxyDefault, c.want.ghProxyDefault) << c.name;
    // One line per refused key, naming it.
    size_t lines = refused.empty() ? 0 : 1 + std::count(refused.begin(), refused.end(), '\n');
    EXPECT_EQ(lines, c.refusedKeys.size()) << c.name << ": " << refused;
    for (const std::string& key : c.refusedKeys) {
      EXPECT_NE(refused.find("sources.json: " + key + " "), std::string::npos)
          << c.name << ": " << key << " not reported in " << refused;
    }
  }
}

TEST(Sources, TextThatIsNotAnObjectChangesNothing) {
  for (const char* text : {"", "not json", "[1,2]", "\"https://x.example\"", "null", "{\"a\":"}) {
    SourcesTable t;
    t.npmRegistry = "https://kept.example";
    std::string refused = ApplySourcesJson(text, t);
    EXPECT_FALSE(refused.empty()) << text;
    EXPECT_EQ(t.npmRegistry, "https://kept.example") << text;
  }
}

}  // namespace
}  // namespace quorvane::base
