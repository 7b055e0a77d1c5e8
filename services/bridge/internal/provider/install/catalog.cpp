#include "provider/install/catalog.h"

#include <deque>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/strings.h"

namespace quorvane::provider {
namespace {

InstallSpec npmRow(std::string id, std::string package, std::string homepage, std::string login,
                   std::string winget, std::string feed = "") {
  InstallSpec s;
  s.id = std::move(id);
  s.installMethod = "npm";
  s.installHint = "npm install -g " + package + "@latest";
  s.packageName = std::move(package);
  s.homepage = std::move(homepage);
  s.loginHint = std::move(login);
  s.desktopWingetId = std::move(winget);
  s.desktopFeedUrl = std::move(feed);
  return s;
}

std::string https(const std::string& host, std::string_view path) {
  return "https://" + host + std::string(path);
}

}  // namespace

base::Json InstallSpec::ToJson() const {
  base::Json out = base::Json::object();
  out["id"] = id;
  out["installMethod"] = installMethod;
  auto put = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("packageName", packageName);
  put("homepage", homepage);
  put("installHint", installHint);
  put("loginHint", loginHint);
  put("desktopWingetId", desktopWingetId);
  put("desktopFeedUrl", desktopFeedUrl);
  return out;
}

std::vector<InstallSpec> BuildInstallCatalog(const CatalogHosts& h) {
  InstallSpec antigravity;
  antigravity.id = "antigravity";
  antigravity.installMethod = "script";
  antigravity.homepage = https(h.antigravityHomepage, "/download");
  antigravity.installHint =
      "irm " + https(h.antigravityInstallScript, "/cli/install.ps1") + " | iex";
  antigravity.loginHint = "agy";
  antigravity.desktopWingetId = "Google.Antigravity";
  return {
      npmRow("codex", "@openai/codex", https(h.codexHomepage, "/download"), "codex login",
             "OpenAI.ChatGPT"),
      npmRow("claude", "@anthropic-ai/claude-code", https(h.claudeHomepage, "/download"), "claude",
             "Anthropic.Claude"),
      npmRow("opencode", "opencode-ai", https(h.opencodeHomepage, "/download"), "opencode",
             "Anomaly.OpenCode.Desktop"),
      antigravity,
      npmRow("dsh", "@deepseek-ai/dsh", https(h.dshSite, "/"), "dsh --profile web", "",
             https(h.dshSite, "/dsh-desk/feeds/win-x64/stable.yml")),
      npmRow("workbuddy", "@tencent-ai/codebuddy-code", https(h.workbuddyHomepage, "/work"),
             "codebuddy", "Tencent.WorkBuddy"),
  };
}

namespace {

// The rows of each sources table that was in force, the current one last. They follow the
// sources table (sources.h), which start-up and tests may replace, so that a lookup never
// depends on whether it came before or after the sources were read. A table in force lives as
// long as the process, so its address names it. A row handed out stays valid for the life of
// the process, as a sources table does: the tables change only at start-up and in tests, so
// few are ever kept.
class InstallCatalogs {
 public:
  const std::vector<InstallSpec>& current() {
    const base::SourcesTable& table = base::Sources();
    base::MutexLock lock(mu_);
    if (kept_.empty() || kept_.back().table != &table) {
      kept_.push_back({&table, BuildInstallCatalog(table.catalog)});
    }
    return kept_.back().rows;
  }

 private:
  struct Built {
    const base::SourcesTable* table;
    std::vector<InstallSpec> rows;
  };
  base::Mutex mu_;
  std::deque<Built> kept_ GUARDED_BY(mu_);  // a deque: adding never moves the rows handed out
};

InstallCatalogs& installCatalogs() {
  static InstallCatalogs catalogs;
  return catalogs;
}

}  // namespace

const InstallSpec* LookupInstallSpec(std::string_view id) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(id));
  for (const InstallSpec& row : installCatalogs().current()) {
    if (row.id == key) return &row;
  }
  return nullptr;
}

}  // namespace quorvane::provider
