#include "provider/core/types.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quorvane::provider {
namespace {

TEST(StreamEventJson, KeyOrderAndOmission) {
  struct Case {
    StreamEvent ev;
    std::string want;
  };
  const Case cases[] = {
      {{"done", "", "", ""}, R"({"type":"done"})"},
      {{"", "", "", ""}, R"({"type":""})"},  // type is always written
      {{"session", "", "", "th_1"}, R"({"type":"session","remoteSessionId":"th_1"})"},
      {{"tool", "调用工具 Bash", "Bash", ""},
       R"({"type":"tool","text":"调用工具 Bash","toolName":"Bash"})"},
      {{"delta", "a<b", "t", "s"},
       R"({"type":"delta","text":"a\u003cb","toolName":"t","remoteSessionId":"s"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EncodeJson(c.ev.ToJson()), c.want);
    auto back = StreamEvent::FromJson(c.ev.ToJson());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.ev);
  }
}

TEST(StreamEventJson, FromJsonReadsNullAsAbsentAndRefusesWrongTypes) {
  auto parsed = base::ParseJson(R"({"type":"status","text":null,"extra":1})");
  ASSERT_TRUE(parsed.has_value());
  auto ev = StreamEvent::FromJson(*parsed);
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(*ev, (StreamEvent{"status", "", "", ""}));

  for (const char* bad : {R"({"type":"delta","text":5})", R"({"toolName":true})", "[]", "\"x\""}) {
    auto json = base::ParseJson(bad);
    ASSERT_TRUE(json.has_value()) << bad;
    EXPECT_FALSE(StreamEvent::FromJson(*json).has_value()) << bad;
  }
}

TEST(DefaultModel, EmptyDefaultOrPrefixedMeansTheAgentsDefault) {
  struct Case {
    std::string_view model;
    bool isDefault;      // as given
    std::string chosen;  // trimmed
  };
  const Case cases[] = {
      {"", true, ""},
      {"MODEL_DEFAULT", true, ""},
      {"default", true, ""},
      {" default ", false, ""},
      {"Default", false, "Default"},
      {"default-model", false, "default-model"},
      {"  MODEL_X ", false, ""},
      {" gpt-6-sol ", false, "gpt-6-sol"},
      {"   ", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDefaultModel(c.model), c.isDefault) << c.model;
    EXPECT_EQ(ChosenModel(c.model), c.chosen) << c.model;
  }
}

TEST(ProviderInfoJson, OnlyAlwaysKeysWhenEmpty) {
  ProviderInfo info;
  info.id = "claude";
  EXPECT_EQ(base::EncodeJson(info.ToJson()),
            R"({"id":"claude","name":"","available":false,"description":""})");
}

TEST(ProviderInfoJson, EveryKeyInDeclaredOrder) {
  ProviderInfo info;
  info.id = "codex";
  info.name = "ChatGPT / Codex";
  info.available = true;
  info.running = true;
  info.pid = 4242;
  info.protocol = "app-server";
  info.custom = true;
  info.binaryPath = "/usr/bin/codex";
  info.version = "codex-cli 0.63.0";
  info.cleanVersion = "0.63.0";
  info.hasCli = true;
  info.hasDesktop = true;
  info.desktopInstallable = true;
  info.installMethod = "npm";
  info.packageName = "@openai/codex";
  info.homepage = "https://example.test/download";
  info.installHint = "npm install -g @openai/codex@latest";
  info.loginHint = "codex login";
  info.description = "d";
  info.models = {{"m1", "Model 1", {"low", "high"}, "high"}, {"m2", "Model 2", {}, ""}};
  EXPECT_EQ(base::EncodeJson(info.ToJson()),
            R"({"id":"codex","name":"ChatGPT / Codex","available":true,"running":true,)"
            R"("pid":4242,"protocol":"app-server","custom":true,"binaryPath":"/usr/bin/codex",)"
            R"("version":"codex-cli 0.63.0","cleanVersion":"0.63.0","hasCli":true,)"
            R"("hasDesktop":true,"desktopInstallable":true,"installMethod":"npm",)"
            R"("packageName":"@openai/codex","homepage":"https://example.test/download",)"
            R"("installHint":"npm install -g @openai/codex@latest","loginHint":"codex login",)"
            R"("description":"d","models":[{"id":"m1","name":"Model 1",)"
            R"("reasoningLevels":["low","high"],"defaultReasoning":"high"},)"
            R"({"id":"m2","name":"Model 2"}]})");
}

}  // namespace
}  // namespace quorvane::provider
