#include "provider/install/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace quorvane::provider {
namespace {

TEST(Catalog, LookupTrimsAndFoldsCaseAndKnowsOnlyTheSixAgents) {
  const InstallSpec* codex = LookupInstallSpec("  CODEX ");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->id, "codex");
  EXPECT_EQ(codex->loginHint, "codex login");
  EXPECT_EQ(LookupInstallSpec("my-agent"), nullptr);
  EXPECT_EQ(LookupInstallSpec(""), nullptr);

  const std::vector<InstallSpec> rows = BuildInstallCatalog(CatalogHosts{});
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(base::StartsWith(r.homepage, "https://"));
    if (r.installMethod == "npm") {
      EXPECT_EQ(r.installHint, "npm install -g " + r.packageName + "@latest");
    }
    EXPECT_EQ(*LookupInstallSpec(r.id), r);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude", "opencode", "antigravity", "dsh",
                                           "workbuddy"}));
}

TEST(Catalog, HostsAreSettingsAndPathsAreFixed) {
  CatalogHosts hosts;
  hosts.antigravityInstallScript = "agy.example.test";
  hosts.dshSite = "dsh.example.test";
  const std::vector<InstallSpec> rows = BuildInstallCatalog(hosts);
  EXPECT_EQ(rows[3].installHint, "irm https://agy.example.test/cli/install.ps1 | iex");
  EXPECT_EQ(rows[3].installMethod, "script");
  EXPECT_TRUE(rows[3].packageName.empty());
  EXPECT_EQ(rows[4].homepage, "https://dsh.example.test/");
  EXPECT_EQ(rows[4].desktopFeedUrl, "https://dsh.example.test/dsh-desk/feeds/win-x64/stable.yml");
  EXPECT_TRUE(rows[4].desktopWingetId.empty());

  // Empty fields are left out of the JSON form.
  EXPECT_EQ(
      base::EncodeJson(rows[4].ToJson()),
      R"({"id":"dsh","installMethod":"npm","packageName":"@deepseek-ai/dsh",)"
      R"("homepage":"https://dsh.example.test/","installHint":"npm install -g @deepseek-ai/dsh@latest",)"
      R"("loginHint":"dsh --profile web",)"
      R"("desktopFeedUrl":"https://dsh.example.test/dsh-desk/feeds/win-x64/stable.yml"})");
}

// The rows follow the sources in force whenever they were first looked up, and a row handed out
// earlier stays as it was.
TEST(Catalog, LookupFollowsTheSourcesInForce) {
  const InstallSpec* before = LookupInstallSpec("dsh");
  ASSERT_NE(before, nullptr);
  const InstallSpec kept = *before;
  base::SourcesTable moved;
  moved.catalog.dshSite = "dsh.example.test";
  base::SetSources(moved);
  const InstallSpec* after = LookupInstallSpec("dsh");
  base::SetSources(base::SourcesTable{});
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->homepage, "https://dsh.example.test/");
  EXPECT_EQ(*before, kept);
  EXPECT_EQ(LookupInstallSpec("dsh")->homepage, kept.homepage);
}

}  // namespace
}  // namespace quorvane::provider
