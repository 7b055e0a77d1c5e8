#include "provider/agents/workbuddy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "procutil/process.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/detect/detect.h"

namespace quorvane::provider {
namespace {

using L = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(WorkBuddy, CommandLines) {
  auto req = [](std::string model, std::string resume, std::string mode) {
    TurnRequest r;
    r.prompt = "-x prompt";
    r.model = std::move(model);
    r.remoteSessionId = std::move(resume);
    r.permissionMode = std::move(mode);
    r.reasoningEffort = "high";
    return r;
  };
  const L head = {"-p", "--output-format", "stream-json", "--verbose",
                  "--include-partial-messages"};
  auto with = [&head](L lead, L rest) {
    lead.insert(lead.end(), head.begin(), head.end());
    lead.insert(lead.end(), rest.begin(), rest.end());
    return lead;
  };
  struct Case {
    L lead;
    TurnRequest r;
    L want;
  } cases[] = {
      {{},
       req("default-model", "", ""),
       with({}, {"--dangerously-skip-permissions", "--", "-x prompt"})},
      {{},
       req("  default ", "", "readonly"),
       with({}, {"--permission-mode", "plan", "--", "-x prompt"})},
      {{}, req("MODEL_X", "", ""), with({}, {"--dangerously-skip-permissions", "--", "-x prompt"})},
      {{"/opt/wb/cli.mjs"},
       req(" fast-model ", "sess-1", ""),
       with({"/opt/wb/cli.mjs"}, {"--dangerously-skip-permissions", "--resume", "sess-1", "--model",
                                  "fast-model", "--", "-x prompt"})},
  };
  for (const auto& c : cases) {
    auto args = buildWorkBuddyStreamArgs(c.lead, c.r);
    ASSERT_TRUE(args) << c.r.model << ": " << args.error().Message();
    EXPECT_EQ(*args, c.want) << c.r.model;
  }
  // Ids that could be read as options are refused; the defaults are never checked.
  for (const auto& [model, resume, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"--config=x", "", "invalid model id"},
           {"fast model", "", "invalid model id"},
           {"default", "--continue", "invalid remote session id"},
           {"--x", "-r", "invalid remote session id"}}) {
    auto args = buildWorkBuddyStreamArgs({}, req(model, resume, ""));
    ASSERT_FALSE(args) << model << " " << resume;
    EXPECT_EQ(args.error().Message(), error);
    EXPECT_EQ(args.error().Kind(), base::ErrorKind::kInvalid);
  }
}

TEST(WorkBuddy, ErrorTextsAndEnvironment) {
  const std::string hint =
      "WorkBuddy CLI 尚未授权登录（桌面客户端凭证与命令行隔离）。请在本机终端运行 codebuddy "
      "完成 /login 登录，或配置 CODEBUDDY_API_KEY 环境变量后重试。";
  EXPECT_EQ(formatWorkBuddyError("Authentication Required: run /login"), hint);
  EXPECT_EQ(formatWorkBuddyError("please /LOGIN first"), hint);
  EXPECT_EQ(formatWorkBuddyError("quota exceeded"), "quota exceeded");

  const std::string dir = testing::HomeDir() + "/.workbuddy";
  std::filesystem::remove_all(dir);
  EXPECT_EQ(workbuddyExtraEnv(), Env{});
  std::filesystem::create_directories(dir);
  EXPECT_EQ(workbuddyExtraEnv(),
            (Env{{"CODEBUDDY_CONFIG_DIR", dir}, {"WORKBUDDY_CONFIG_DIR", dir}}));
  setenv("CODEBUDDY_CONFIG_DIR", "/mine", 1);
  setenv("WORKBUDDY_CONFIG_DIR", "  ", 1);
  EXPECT_EQ(workbuddyExtraEnv(), (Env{{"WORKBUDDY_CONFIG_DIR", dir}}));
  unsetenv("CODEBUDDY_CONFIG_DIR");
  unsetenv("WORKBUDDY_CONFIG_DIR");
  std::filesystem::remove_all(dir);
}

TEST(WorkBuddy, FoundOnlyAsTheDesktopScript) {
  for (const char* name :
       {"codebuddy", "codebuddy.cmd", "codebuddy.exe", "workbuddy", "workbuddy.cmd"}) {
    testing::Uninstall(name);
  }
  auto host = testing::NewHost();
  WorkBuddyProvider wb(host);
  EXPECT_FALSE(wb.Info().available);
  auto spec = wb.acpClientSpec();
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().Message(),
            "未检测到 codebuddy / workbuddy CLI，请先安装: npm i -g @tencent-ai/codebuddy-code");

  const std::string local = testing::FreshDir("wb-local");
  setenv("LOCALAPPDATA", local.c_str(), 1);
  const std::string probes = testing::TestRoot() + "/wb-script.probes";
  std::filesystem::remove(probes);
  const std::string script =
      local + "/Programs/WorkBuddyAI/resources/app.asar.unpacked/cli/dist/codebuddy-lite-wb.mjs";
  testing::WriteScript(script,
                       "import fs from 'node:fs';\n"
                       "if (process.argv[2] === '--version') {\n"
                       "  fs.appendFileSync('" +
                           probes +
                           "', 'probe\\n');\n"
                           "  console.error('  wb-cli 3.1.4  ');\n"
                           "  console.log('second line');\n"
                           "}\n");
  ProviderInfo info = wb.Info();
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.binaryPath, script);
  EXPECT_EQ(info.version, "wb-cli 3.1.4");
  EXPECT_EQ(info.protocol, "stream-json");
  EXPECT_EQ(wb.Info().version, "wb-cli 3.1.4");
  EXPECT_EQ(testing::CountLines(probes), 1);

  const std::string node = *testing::LookPath()("node");
  const WorkBuddyCommand cmd = detectCommand(host->detection());
  EXPECT_EQ(cmd.command, node);
  EXPECT_EQ(cmd.leadingArgs, L{script});
  auto acp = wb.acpClientSpec();
  ASSERT_TRUE(acp);
  EXPECT_EQ(acp->program, node);
  EXPECT_EQ(acp->args, (L{script, "--acp"}));
  EXPECT_EQ(acp->clientKey, "workbuddy|" + node + "|" + script);
  EXPECT_EQ(acp->displayName, "WorkBuddy");
  EXPECT_EQ(acp->effortConfigId, "reasoning_effort");

  // The command on the search path wins over the desktop script.
  testing::InstallFake("codebuddy", "echo 'codebuddy 2.0.0'");
  host->detection().clear();
  EXPECT_EQ(wb.Info().binaryPath, testing::BinDir() + "/codebuddy");
  testing::Uninstall("codebuddy");
  unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace quorvane::provider
