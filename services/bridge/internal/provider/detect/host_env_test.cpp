#include "provider/detect/host_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/sources.h"
#include "base/strings.h"
#include "procutil/runtime_dir.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/install/loopback_server_testing.h"
#include "provider/registry.h"

namespace quorvane::provider {
namespace {

using testing::DeadURL;
using testing::FileServer;

// Points the npm registries somewhere for one test.
struct RegistriesGuard {
  base::SourcesTable saved = base::Sources();
  RegistriesGuard(const std::string& mirror, const std::string& official) {
    base::SourcesTable t = saved;
    t.npmRegistryMirror = mirror;
    t.npmRegistry = official;
    base::SetSources(t);
  }
  ~RegistriesGuard() { base::SetSources(saved); }
};

// A folder served as an npm registry: "<package>/latest" holds `body`.
std::string registryDir(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& latest) {
  const std::string dir = testing::FreshDir(name);
  for (const auto& [pkg, body] : latest) {
    std::filesystem::create_directories(dir + "/" + pkg);
    std::ofstream(dir + "/" + pkg + "/latest") << body;
  }
  return dir;
}

TEST(NpmLatest, MirrorFirstThenOfficial) {
  FileServer empty(registryDir("npm-empty", {}), false);
  FileServer official(
      registryDir("npm-official",
                  {{"@anthropic-ai/claude-code", R"({"name":"x","version":" 2.1.347 "})"},
                   {"noversion", R"({"name":"noversion"})"},
                   {"notjson", "<html>"}}),
      false);
  ASSERT_TRUE(empty.ok() && official.ok());
  const auto bg = base::Context::Background();
  const std::string dead = DeadURL("");

  {  // A mirror without the package (404) falls through to the official registry.
    RegistriesGuard g(empty.URL(""), official.URL("/"));
    auto v = fetchNpmLatestVersion(bg, "@anthropic-ai/claude-code");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, "2.1.347");
    const std::string line = "/@anthropic-ai/claude-code/latest\tQuorvane-AgentManager/1.0\t"
                             "application/json\n";
    EXPECT_EQ(empty.RequestLog(), line);
    EXPECT_EQ(official.RequestLog(), line);
  }
  {  // The mirror answers: the official registry is not asked.
    RegistriesGuard g(official.URL(""), DeadURL(""));
    EXPECT_EQ(fetchNpmLatestVersion(bg, "@anthropic-ai/claude-code").value_or(""), "2.1.347");
  }
  struct Case {
    std::string mirror, official, package, want;
  } failures[] = {
      // When both fail the second one's error counts.
      {official.URL(""), empty.URL(""), "noversion", "registry HTTP 404"},
      {empty.URL(""), official.URL(""), "noversion", "registry HTTP 200"},
      {empty.URL(""), official.URL(""), "notjson", "registry HTTP 200"},
      {official.URL(""), dead, "noversion", "GET " + dead + "/noversion/latest"},
  };
  for (const auto& c : failures) {
    RegistriesGuard g(c.mirror, c.official);
    auto v = fetchNpmLatestVersion(bg, c.package);
    ASSERT_FALSE(v) << c.package;
    EXPECT_TRUE(base::StartsWith(v.error().Message(), c.want)) << v.error().Message();
  }

  // A name that is no npm package name never reaches an address.
  const std::string before = empty.RequestLog();
  RegistriesGuard g(empty.URL(""), empty.URL(""));
  for (const char* bad : {"../etc/passwd", "a/b", "@scope/../x", "x?y", "x#y", "", "@/x", ".hidden",
                          "a b", "@scope/x/y"}) {
    auto v = fetchNpmLatestVersion(bg, bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(base::StartsWith(v.error().Message(), "invalid npm package name")) << bad;
  }
  EXPECT_EQ(empty.RequestLog(), before);
}

class FakeAgent : public AgentProvider {
 public:
  explicit FakeAgent(ProviderInfo info) : info_(std::move(info)) {}
  std::string ID() const override { return info_.id; }
  ProviderInfo Info() const override { return info_; }
  TurnOutcome RunTurn(const base::ContextPtr&, const TurnRequest&, const EventCallback&) override {
    return {};
  }

 private:
  ProviderInfo info_;
};

std::shared_ptr<AgentProvider> agent(const std::string& id, bool available,
                                     const std::string& version) {
  ProviderInfo i;
  i.id = id;
  i.available = available;
  i.version = version;
  if (available) i.binaryPath = "/opt/agents/" + id;
  return std::make_shared<FakeAgent>(i);
}

TEST(NpmLatest, CheckLatestVersionsPerAgent) {
  FileServer reg(registryDir("npm-agents", {{"@anthropic-ai/claude-code", R"({"version":"2.1.347"})"},
                                            {"@openai/codex", R"({"version":"0.70.0"})"},
                                            {"opencode-ai", R"({"version":"1.0.0"})"},
                                            {"@tencent-ai/codebuddy-code", R"({"version":"1.0.0"})"}}),
                 false);
  ASSERT_TRUE(reg.ok());
  RegistriesGuard g(DeadURL(""), reg.URL(""));
  auto registry = NewRegistry({agent("claude", true, "claude 2.0.1 (Claude Code)"),
                               agent("codex", false, ""),           // not installed
                               agent("opencode", true, "unknown"),  // version not read
                               agent("workbuddy", true, "1.0.0"),   // up to date
                               agent("dsh", true, "0.1.0"),         // not published here
                               agent("antigravity", true, "1.0.0"),  // a script install
                               agent("my-agent", true, "1.0.0")},   // no catalog row
                              base::RealClock(), testing::LookPath());
  const auto bg = base::Context::Background();

  auto all = CheckLatestVersions(registry->ListInfo(), bg, "");
  std::vector<std::string> ids;
  for (const auto& [id, r] : all) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "dsh", "opencode", "workbuddy"}));
  EXPECT_EQ(base::EncodeJson(all["claude"].ToJson()),
            R"({"id":"claude","packageName":"@anthropic-ai/claude-code","installedVersion":"2.0.1",)"
            R"("latestVersion":"2.1.347","hasUpdate":true})");
  EXPECT_EQ(base::EncodeJson(all["codex"].ToJson()),
            R"({"id":"codex","packageName":"@openai/codex","latestVersion":"0.70.0","hasUpdate":false})");
  EXPECT_TRUE(all["opencode"].hasUpdate);  // an empty clean version is older than any
  EXPECT_FALSE(all["workbuddy"].hasUpdate);
  EXPECT_EQ(all["dsh"].error, "registry HTTP 404");
  EXPECT_FALSE(all["dsh"].hasUpdate);
  EXPECT_TRUE(all["dsh"].latestVersion.empty());

  EXPECT_TRUE(CheckLatestVersions(registry->ListInfo(), bg, "antigravity").empty());
  EXPECT_TRUE(CheckLatestVersions(registry->ListInfo(), bg, "my-agent").empty());
  auto one = CheckLatestVersions(registry->ListInfo(), bg, " CLAUDE ");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one["claude"].latestVersion, "2.1.347");

  // The caller's context bounds every request: each entry carries its error.
  auto [done, cancel] = base::Context::WithCancel(bg);
  cancel();
  auto canceled = CheckLatestVersions(registry->ListInfo(), done, "");
  ASSERT_EQ(canceled.size(), 5u);
  for (const auto& [id, r] : canceled) {
    EXPECT_NE(r.error.find("context canceled"), std::string::npos) << id << ": " << r.error;
    EXPECT_FALSE(r.hasUpdate);
  }
}

TEST(HostEnv, ReportsTheHostsTools) {
  DetectionCache cache(base::RealClock(), testing::LookPath());
  const HostEnvStatus env = DetectHostEnv(cache);
  EXPECT_EQ(env.os, "linux");
  EXPECT_EQ(env.runtimeDir, procutil::GetRuntimeDir());
  ASSERT_EQ(env.tools.size(), 4u);
  EXPECT_FALSE(env.tools.at("winget").available);
  const EnvToolStatus& git = env.tools.at("git");
  ASSERT_TRUE(git.available);  // the machine's git in /usr/bin
  EXPECT_EQ(git.path, "/usr/bin/git");
  EXPECT_TRUE(base::StartsWith(git.version, "git version ")) << git.version;

  const base::Json j = env.ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "runtimeDir", "tools"}));
  std::vector<std::string> tools;
  for (const auto& [k, v] : j["tools"].items()) tools.push_back(k);
  EXPECT_EQ(tools, (std::vector<std::string>{"git", "node", "npm", "winget"}));
  EXPECT_EQ(base::EncodeJson(j["tools"]["winget"]), R"({"available":false})");
  EXPECT_EQ(base::EncodeJson(j["tools"]["git"]),
            base::EncodeJson(base::Json{{"available", true}, {"path", "/usr/bin/git"},
                                        {"version", git.version}}));
}

}  // namespace
}  // namespace quorvane::provider
