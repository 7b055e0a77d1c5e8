#include "provider/agents/acp_agents_detect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "provider/agents/agent_fixture_testing.h"
#include "testing/process.h"

namespace quorvane::provider {
namespace {

using testing::FreshDir;
using testing::WriteScript;

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

void setMtime(const std::string& path, int64_t ns) {
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

using EnvGuard = quorvane::testing::ScopedEnv;

DetectedBinary detectWith(DetectedBinary (*detect)(DetectionCache&)) {
  DetectionCache cache(base::RealClock(), testing::LookPath());
  return detect(cache);
}

std::string script(const std::string& path, const std::string& version) {
  return WriteScript(path, "#!/bin/bash\necho '" + version + "'\n");
}

TEST(AcpAgentsDetect, AntigravityCandidatesInOrder) {
  const std::string home = FreshDir("agy-home");
  const std::string local = FreshDir("agy-local");
  EnvGuard homeVar("HOME", home.c_str());
  EnvGuard localVar("LOCALAPPDATA", nullptr);
  const std::string homeAgy = home + "/.local/bin/agy";
  const std::string localAgy = local + "/agy/bin/agy.exe";

  EXPECT_EQ(detectWith(detectAntigravity), DetectedBinary{});
  // Without LOCALAPPDATA the home candidate is tried; one the search does not take counts as
  // nothing.
  writeText(homeAgy, "not a program");
  EXPECT_EQ(detectWith(detectAntigravity), DetectedBinary{});
  script(homeAgy, "agy 1.0.0");
  EXPECT_EQ(detectWith(detectAntigravity), (DetectedBinary{homeAgy, "agy 1.0.0"}));

  // The LOCALAPPDATA program comes before it; when it exists it decides alone.
  EnvGuard setLocal("LOCALAPPDATA", local.c_str());
  script(localAgy, "agy 2.0.0");
  EXPECT_EQ(detectWith(detectAntigravity), (DetectedBinary{localAgy, "agy 2.0.0"}));
  ::chmod(localAgy.c_str(), 0644);
  EXPECT_EQ(detectWith(detectAntigravity), DetectedBinary{});

  const std::string onPath = testing::InstallFake("agy", "echo 'agy 3.0.0'");
  EXPECT_EQ(detectWith(detectAntigravity), (DetectedBinary{onPath, "agy 3.0.0"}));
  testing::Uninstall("agy");
}

TEST(AcpAgentsDetect, OpenCodeCandidatesInOrder) {
  const std::string home = FreshDir("opencode-home");
  const std::string local = FreshDir("opencode-local");
  EnvGuard homeVar("HOME", home.c_str());
  EnvGuard localVar("LOCALAPPDATA", local.c_str());
  const std::string aiDesktop = local + "/Programs/@opencode-aidesktop/resources/opencode-cli.exe";
  const std::string desktop = local + "/Programs/OpenCode/resources/opencode-cli.exe";
  const std::string homeBin = home + "/.opencode/bin/opencode";

  EXPECT_EQ(detectWith(detectOpenCode), DetectedBinary{});
  script(homeBin, "opencode 0.1.0");
  EXPECT_EQ(detectWith(detectOpenCode), (DetectedBinary{homeBin, "opencode 0.1.0"}));
  // The desktop application's command line comes first, used as it is when the search does not
  // take it.
  writeText(desktop, "MZ");
  EXPECT_EQ(detectWith(detectOpenCode), (DetectedBinary{desktop, ""}));
  script(aiDesktop, "opencode 0.2.0");
  EXPECT_EQ(detectWith(detectOpenCode), (DetectedBinary{aiDesktop, "opencode 0.2.0"}));

  const std::string onPath = testing::InstallFake("opencode", "echo 'opencode 1.0.0'");
  EXPECT_EQ(detectWith(detectOpenCode), (DetectedBinary{onPath, "opencode 1.0.0"}));
  testing::Uninstall("opencode");
}

TEST(AcpAgentsDetect, AgyDiskMtimeTakesTheNewerSessionFile) {
  const std::string home = FreshDir("agy-mtime");
  const std::string root = home + "/.gemini/antigravity";
  const std::string conv = root + "/conversations/s1.pb";
  const std::string transcript = root + "/brain/s1/.system_generated/logs/transcript.jsonl";
  const int64_t t1 = 1'700'000'000'123'456'789;
  const int64_t t2 = t1 + 5'000'000'001;

  EXPECT_EQ(agyDiskMtime(home, kAgyDataDir, "s1"), base::TimePoint{});
  writeText(conv, "x");
  setMtime(conv, t1);
  EXPECT_EQ(agyDiskMtime(home, kAgyDataDir, "s1"), base::FromUnixNanos(t1));
  writeText(transcript, "{}");
  setMtime(transcript, t2);
  EXPECT_EQ(agyDiskMtime(home, kAgyDataDir, " s1 "), base::FromUnixNanos(t2));
  setMtime(conv, t2 + 1);
  EXPECT_EQ(agyDiskMtime(home, kAgyDataDir, "s1"), base::FromUnixNanos(t2 + 1));
  // The other data directory knows nothing of it.
  EXPECT_EQ(agyDiskMtime(home, kAgyCliDataDir, "s1"), base::TimePoint{});

  // Ids and data directories that would reach outside the session files give zero, even where
  // a file waits at the place they would reach.
  writeText(root + "/x.pb", "x");
  for (const char* id : {"../x", "..", "a/b", "a\\b", "", "   "}) {
    EXPECT_EQ(agyDiskMtime(home, kAgyDataDir, id), base::TimePoint{}) << id;
  }
  for (const char* dir : {"other", "antigravity/../antigravity", ""}) {
    EXPECT_EQ(agyDiskMtime(home, dir, "s1"), base::TimePoint{}) << dir;
  }
  EXPECT_EQ(agyDiskMtime("", kAgyDataDir, "s1"), base::TimePoint{});

  // The form without a home folder reads the user's.
  EnvGuard homeVar("HOME", home.c_str());
  EXPECT_EQ(agyDiskMtime(kAgyDataDir, "s1"), base::FromUnixNanos(t2 + 1));
}

TEST(AcpAgentsDetect, FirstNonEmptySkipsBlanksAndOtherTypes) {
  const base::Json obj = base::ParseJson(R"({"a":"  ","n":5,"b":" word ","c":"later"})").value();
  EXPECT_EQ(firstNonEmpty(obj, {"a", "b", "c"}), " word ");
  EXPECT_EQ(firstNonEmpty(obj, {"n", "c"}), "later");
  EXPECT_EQ(firstNonEmpty(obj, {"a", "zz"}), "");
  EXPECT_EQ(firstNonEmpty(base::Json::array(), {"a"}), "");
  // The unordered form of the stream parsers is still the one taken for its own type.
  EXPECT_EQ(firstNonEmpty(nlohmann::json{{"k", "v"}}, {"k"}), "v");
}

}  // namespace
}  // namespace quorvane::provider
