#include "provider/agents/dsh_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "provider/agents/agent_fixture_testing.h"
#include "testing/process.h"

namespace quorvane::provider {
namespace {

using testing::FreshDir;
using testing::Slurp;

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using EnvGuard = quorvane::testing::ScopedEnv;

TEST(DshAccount, ParsesPlainKeyValueLines) {
  struct Case {
    const char* text;
    DshWebAccount want;
  } cases[] = {
      {"provider: deepseek-account\nmodel: deepseek-v4-pro\n", {true, "deepseek-v4-pro"}},
      {"  PROVIDER :  'DeepSeek-Account'  \r\n", {true, "deepseek-flash"}},
      {"model: \"deepseek-v4-flash\"\nmodel: second\nprovider: \"deepseek-account\"",
       {true, "deepseek-v4-flash"}},
      {"model: ''\nmodel: 'x'\n", {false, "x"}},
      {"# provider: deepseek-account\nprovider deepseek-account\n", {false, "deepseek-flash"}},
      {"- provider: deepseek-account\n- model: m\n", {false, "deepseek-flash"}},
      {"provider: deepseek-official\nmodel: a:b\n", {false, "a:b"}},
      {"", {false, "deepseek-flash"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDshWebAccountConfig(c.text), c.want) << c.text;
}

class DshSync : public ::testing::Test {
 protected:
  void SetUp() override {
    home = FreshDir("dsh-home");
    web = home + "/.dsh/profiles/web/cordis.patch.yml";
    acp = home + "/.dsh/profiles/acp/cordis.patch.yml";
  }
  std::string home, web, acp;
};

TEST_F(DshSync, FollowsTheWebProfileAndWritesOnlyOnChange) {
  EXPECT_FALSE(syncDshWebAccountToACP(home, false));  // no web profile
  writeText(web, "provider: deepseek-account\nmodel: deepseek-v4-pro\n");
  // The modes are set whatever the process's mask.
  const mode_t oldMask = ::umask(077);
  const bool wrote = syncDshWebAccountToACP(home, false);
  ::umask(oldMask);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(Slurp(acp),
            "# managed-by: quorvane (auto-inherited from web profile)\n"
            "- id: acp\n"
            "  config:\n"
            "    provider: deepseek-account\n"
            "    model: deepseek-v4-pro\n");
  EXPECT_EQ(modeOf(acp), 0600u);
  EXPECT_EQ(modeOf(home + "/.dsh/profiles/acp"), 0755u);

  EXPECT_FALSE(syncDshWebAccountToACP(home, false));  // same content: nothing written

  writeText(web, "provider: deepseek-account\n");
  EXPECT_TRUE(syncDshWebAccountToACP(home, false));
  EXPECT_EQ(Slurp(acp), dshACPProfileContent("deepseek-flash"));

  // With an API key, or without a home folder, nothing is read or written.
  writeText(web, "provider: deepseek-account\nmodel: other\n");
  EXPECT_FALSE(syncDshWebAccountToACP(home, true));
  EXPECT_FALSE(syncDshWebAccountToACP("  ", false));
  EXPECT_EQ(Slurp(acp), dshACPProfileContent("deepseek-flash"));

  // A web profile that stops using the account leaves the file as it is.
  writeText(web, "provider: deepseek-official\nmodel: other\n");
  EXPECT_FALSE(syncDshWebAccountToACP(home, false));
  EXPECT_EQ(Slurp(acp), dshACPProfileContent("deepseek-flash"));
}

TEST_F(DshSync, LeavesTheUsersOwnFileAlone) {
  writeText(web, "provider: deepseek-account\nmodel: m1\n");
  struct Case {
    std::string existing;
    bool replaced;
  } cases[] = {
      {"- id: acp\n  config:\n    Provider: my-own\n", false},
      {"- id: acp\n  config:\n    model: only\n", true},
      {"", true},
      {std::string(kDshManagedMarker) + "\n    provider: deepseek-account\n    model: old\n", true},
  };
  for (const Case& c : cases) {
    writeText(acp, c.existing);
    EXPECT_EQ(syncDshWebAccountToACP(home, false), c.replaced) << c.existing;
    EXPECT_EQ(Slurp(acp), c.replaced ? dshACPProfileContent("m1") : c.existing);
  }

  // Something in the file's place that cannot be read is not replaced either.
  std::filesystem::remove(acp);
  std::filesystem::create_directories(acp);
  EXPECT_FALSE(syncDshWebAccountToACP(home, false));
  EXPECT_TRUE(std::filesystem::is_directory(acp));
}

TEST_F(DshSync, HostSyncUsesHomeAndTheKeyVariable) {
  writeText(web, "provider: deepseek-account\nmodel: m2\n");
  EnvGuard homeVar("HOME", home.c_str());
  {
    EnvGuard key("DEEPSEEK_API_KEY", "sk-set");
    EXPECT_FALSE(syncDshHostAccount());
    EXPECT_FALSE(std::filesystem::exists(acp));
  }
  EnvGuard blankKey("DEEPSEEK_API_KEY", " \t");
  EXPECT_TRUE(syncDshHostAccount());
  EXPECT_EQ(Slurp(acp), dshACPProfileContent("m2"));
}

TEST(DshErrors, LoginFailuresGetTheHintAndKeepTheirCause) {
  const std::string prefix =
      "DeepSeek Harness (dsh) 尚未登录或缺少 API Key：请点击 dsh 的绿色「CLI版」标签（自动打开 dsh "
      "--profile web 完成网页登录），或配置 DEEPSEEK_API_KEY 后重试。（原始错误: ";
  struct Case {
    const char* text;
    bool wrapped;
  } cases[] = {
      {"No API key for provider route deepseek", true},
      {"route DeepSeek-Official failed", true},
      {"user is Not Logged In", true},
      {"HTTP 401 Unauthorized", true},
      {"connection refused", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const base::Error cause(c.text, base::ErrorKind::kClosed);
    const base::Error got = formatDshError(cause);
    if (!c.wrapped) {
      EXPECT_EQ(got.Message(), c.text);
      EXPECT_EQ(got.Cause(), nullptr);
      EXPECT_FALSE(isDshAuthError(got));
      continue;
    }
    EXPECT_EQ(got.Message(), prefix + c.text + "）");
    ASSERT_NE(got.Cause(), nullptr);
    EXPECT_EQ(got.Cause()->Message(), c.text);
    EXPECT_TRUE(got.Is(base::ErrorKind::kClosed));
    EXPECT_TRUE(isDshAuthError(got));
    // Passing it through again (a start failure after a turn's) does not wrap it twice.
    EXPECT_EQ(formatDshError(got).Message(), got.Message());
  }
  EXPECT_FALSE(formatDshError(std::optional<base::Error>{}).has_value());
  EXPECT_EQ(formatDshError(std::optional<base::Error>(base::Error("unauthorized")))->Message(),
            prefix + "unauthorized）");
}

TEST(DshErrors, NormalisesEfforts) {
  const std::pair<const char*, const char*> cases[] = {
      {"off", "off"},   {" None ", "off"}, {"low", "low"},  {"MEDIUM", "high"}, {"high", "high"},
      {"max", "max"},   {"xhigh", "max"},  {"ultra", ""},   {"", ""},           {"minimal", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeDshEffort(in), want) << in;
}

TEST(DshDetect, SearchPathThenTheFirstExistingLauncher) {
  const std::string local = FreshDir("dsh-localappdata");
  EnvGuard localVar("LOCALAPPDATA", local.c_str());
  const std::string first = local + "/Programs/DeepSeek Harness/resources/runtime/cli/bin/dsh.cmd";
  const std::string second = local + "/Programs/DeepseekHarness/resources/runtime/cli/bin/dsh.cmd";

  DetectionCache c0(base::RealClock(), testing::LookPath());
  EXPECT_EQ(detectDsh(c0), DetectedBinary{});

  // A launcher the search does not take (not executable) is used as it is.
  writeText(second, "@echo off\n");
  DetectionCache c1(base::RealClock(), testing::LookPath());
  EXPECT_EQ(detectDsh(c1), (DetectedBinary{second, ""}));

  // An earlier launcher that runs wins, with its version; later ones are not tried.
  testing::WriteScript(first, "#!/bin/bash\necho 'dsh 0.9.1'\n");
  DetectionCache c2(base::RealClock(), testing::LookPath());
  EXPECT_EQ(detectDsh(c2), (DetectedBinary{first, "dsh 0.9.1"}));

  // The search path comes first.
  const std::string onPath = testing::InstallFake("dsh", "echo 'dsh 1.2.0'");
  DetectionCache c3(base::RealClock(), testing::LookPath());
  EXPECT_EQ(detectDsh(c3), (DetectedBinary{onPath, "dsh 1.2.0"}));
  testing::Uninstall("dsh");
}

}  // namespace
}  // namespace quorvane::provider
