#include "provider/builtin.h"

#include <map>

#include <gtest/gtest.h>

#include "provider/registry.h"

namespace quorvane::provider {
namespace {

TEST(BuiltinProviders, StartUpOrderNamesAndDescriptions) {
  struct Want {
    std::string id, name, description;
    bool managed;
  };
  const Want want[] = {
      {"antigravity", "Antigravity", "桌面历史会话已支持同步；安装 agy CLI 可启用远程派活与续聊",
       false},
      {"codex", "ChatGPT / Codex", "OpenAI Codex CLI（流式 JSONL + 原生多轮续聊）", false},
      {"dsh", "DeepSeek Harness (dsh)",
       "DeepSeek Harness 原生常驻 ACP 协议（dsh --profile acp，无缝续聊桌面会话）", false},
      {"workbuddy", "WorkBuddy (CodeBuddy)",
       "腾讯 WorkBuddy / CodeBuddy CLI（stream-json 流式对话 + ~/.workbuddy 历史会话）", true},
      {"claude", "Claude Code", "Anthropic Claude Code CLI（stream-json + --resume 续聊）", false},
      {"opencode", "OpenCode (ACP)", "OpenCode 原生常驻 ACP 协议（opencode acp）", true},
  };
  auto providers = BuiltinProviders();
  ASSERT_EQ(providers.size(), std::size(want));
  for (size_t i = 0; i < providers.size(); ++i) {
    const auto& p = providers[i];
    ProviderInfo info = p->Info();
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(p->ID(), want[i].id);
    EXPECT_EQ(info.id, want[i].id);
    EXPECT_EQ(info.name, want[i].name);
    EXPECT_EQ(info.description, want[i].description);
    EXPECT_FALSE(info.available);
    EXPECT_TRUE(info.binaryPath.empty());
    EXPECT_EQ(dynamic_cast<ACPManagedProvider*>(p.get()) != nullptr, want[i].managed);
  }
}

TEST(BuiltinProviders, TurnsFailAsNotInstalledWithoutEvents) {
  // Claude Code and WorkBuddy detect their programs and name what to install.
  const std::map<std::string, std::string> own = {
      {"claude", "未检测到 claude CLI，请在电脑端安装 Claude Code 后重试"},
      {"workbuddy",
       "未检测到 codebuddy / workbuddy CLI，请安装 WorkBuddy 桌面端或运行: npm i -g "
       "@tencent-ai/codebuddy-code"}};
  for (const auto& p : BuiltinProviders()) {
    int events = 0;
    TurnRequest req;
    req.prompt = "hello";
    auto out = p->RunTurn(base::Context::Background(), req, [&](const StreamEvent&) { events++; });
    ASSERT_FALSE(out.ok()) << p->ID();
    auto it = own.find(p->ID());
    EXPECT_EQ(out.error->Message(), it != own.end()
                                        ? it->second
                                        : "provider " + p->ID() + " is not installed on this computer");
    EXPECT_EQ(events, 0);
  }
}

TEST(BuiltinProviders, RegistryListsThemWithProtocolsAndRefusesToStartThem) {
  auto reg = NewRegistry(BuiltinProviders());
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

}  // namespace
}  // namespace quorvane::provider
