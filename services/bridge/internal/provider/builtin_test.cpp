#include "provider/builtin.h"

#include <gtest/gtest.h>

#include <map>

#include "provider/agents/agent_fixture_testing.h"
#include "provider/registry.h"

namespace quorvane::provider {
namespace {

TEST(BuiltinProviders, StartUpOrderNamesAndWhichKeepAnAgentProcess) {
  struct Want {
    std::string id, name;
    bool managed;  // keeps a long-lived Agent Client Protocol process
  };
  const Want want[] = {
      {"antigravity", "Antigravity", false},    {"codex", "ChatGPT / Codex", false},
      {"dsh", "DeepSeek Harness (dsh)", false}, {"workbuddy", "WorkBuddy (CodeBuddy)", true},
      {"claude", "Claude Code", false},         {"opencode", "OpenCode (ACP)", true},
  };
  auto providers = BuiltinProviders();
  auto reg = NewRegistry(providers, nullptr, testing::LookPath());
  ASSERT_EQ(providers.size(), std::size(want));
  for (size_t i = 0; i < providers.size(); ++i) {
    const auto& p = providers[i];
    ProviderInfo info = p->Info();
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(p->ID(), want[i].id);
    EXPECT_EQ(info.id, want[i].id);
    EXPECT_EQ(info.name, want[i].name);
    EXPECT_FALSE(info.description.empty());
    // None of the programs is on this test's search path.
    EXPECT_FALSE(info.available);
    EXPECT_TRUE(info.binaryPath.empty());
    EXPECT_EQ(dynamic_cast<ACPManagedProvider*>(p.get()) != nullptr, want[i].managed);
  }
}

TEST(BuiltinProviders, TurnsFailAsNotInstalledWithoutEvents) {
  // Every agent detects its program and names what to install.
  const std::map<std::string, std::string> own = {
      {"codex", "未检测到 codex CLI，请先安装并登录 Codex"},
      {"claude", "未检测到 claude CLI，请在电脑端安装 Claude Code 后重试"},
      {"antigravity", "未检测到 agy CLI，请在电脑端安装 Antigravity CLI 后重试"},
      {"opencode", "未检测到 OpenCode CLI，请先安装 OpenCode Desktop 或 opencode CLI"},
      {"dsh", "未检测到 DeepSeek Harness (dsh)，请先安装 DeepSeek Harness 桌面端或 dsh CLI"},
      {"workbuddy",
       "未检测到 codebuddy / workbuddy CLI，请安装 WorkBuddy 桌面端或运行: npm i -g "
       "@tencent-ai/codebuddy-code"}};
  auto providers = BuiltinProviders();
  auto reg = NewRegistry(providers, nullptr, testing::LookPath());
  for (const auto& p : providers) {
    int events = 0;
    TurnRequest req;
    req.prompt = "hello";
    auto out = p->RunTurn(base::Context::Background(), req, [&](const StreamEvent&) { events++; });
    ASSERT_FALSE(out.ok()) << p->ID();
    auto it = own.find(p->ID());
    ASSERT_NE(it, own.end()) << p->ID();
    EXPECT_EQ(out.error->Message(), it->second);
    EXPECT_EQ(events, 0);
  }
}

TEST(BuiltinProviders, RegistryListsThemWithProtocolsAndRefusesToStartThem) {
  auto reg = NewRegistry(BuiltinProviders(), nullptr, testing::LookPath());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& row : reg->ListInfo()) got.emplace_back(row.id, row.protocol);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"antigravity", "acp"},
                                                                   {"claude", "cli"},
                                                                   {"codex", "app-server"},
                                                                   {"dsh", "acp"},
                                                                   {"opencode", "acp"},
                                                                   {"workbuddy", "stream-json"}}));
  auto started = reg->StartProvider(base::Context::Background(), "claude");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error->Message(), "provider claude is not installed on this computer");
}

TEST(BuiltinProviders, AnAgentInstalledLaterAppearsWhenTheRuntimeFolderChanges) {
  auto reg = NewRegistry(BuiltinProviders(), nullptr, testing::LookPath());
  auto available = [&reg](const std::string& id) {
    for (const auto& row : reg->ListInfo()) {
      if (row.id == id) return row.available;
    }
    return false;
  };
  testing::Uninstall("claude");
  EXPECT_FALSE(available("claude"));
  testing::InstallFake("claude", "echo 'claude 1.0.0'");
  EXPECT_FALSE(available("claude"));  // the registry's detection remembers the miss
  // The hook start-up installs reaches the agents of this registry.
  reg->RuntimeDirChangedHook()();
  EXPECT_TRUE(available("claude"));
  EXPECT_EQ(reg->Get("claude")->Info().binaryPath, testing::BinDir() + "/claude");
  testing::Uninstall("claude");
}

// The table of built-in ids is the one the server and the custom agents read: it must name
// the providers that start, in their order.
TEST(BuiltinProviders, TableNamesEveryProviderInStartUpOrder) {
  auto providers = BuiltinProviders();
  ASSERT_EQ(providers.size(), std::size(kBuiltinAgents));
  for (size_t i = 0; i < providers.size(); ++i) {
    EXPECT_EQ(providers[i]->ID(), kBuiltinAgents[i].id);
    EXPECT_EQ(FindBuiltinAgent(kBuiltinAgents[i].id), &kBuiltinAgents[i]);
  }
  EXPECT_EQ(FindBuiltinAgent("my-agent"), nullptr);
}

}  // namespace
}  // namespace quorvane::provider
