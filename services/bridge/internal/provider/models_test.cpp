#include "provider/models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/timing.h"
#include "provider/agent_fixture_test.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using L = std::vector<std::string>;

std::vector<std::string> ids(const std::vector<ModelOption>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

TEST(Models, AntigravityOutputIsParsedAndGroupedByEffort) {
  const auto parsed = parseAgyModelsOutput(
      "Fetching models...\n"
      "gemini-3-pro-low\tGemini 3 Pro (Low)\n"
      "  gemini-3-pro-high \t Gemini 3 Pro (High) \n"
      "\n"
      "bad id\tSpaced\n"
      "claude-x\n"
      "gpt-y\t  \n"
      "gemini-3-pro-medium\tGemini 3 Pro (Medium)\n"
      "flash-max\tFlash (Max)\n"
      "flash-low\tFlash (Low)\n");
  EXPECT_EQ(ids(parsed), (L{"gemini-3-pro-low", "gemini-3-pro-high", "claude-x", "gpt-y",
                            "gemini-3-pro-medium", "flash-max", "flash-low"}));
  EXPECT_EQ(parsed[1].name, "Gemini 3 Pro (High)");
  EXPECT_EQ(parsed[2].name, "claude-x");
  EXPECT_EQ(parsed[3].name, "gpt-y");

  std::vector<ModelOption> input = parsed;
  input.push_back({"plain", "Plain", {"High", "bogus", "OFF", "low"}, ""});
  const auto grouped = groupAntigravityModels(input);
  ASSERT_EQ(ids(grouped), (L{"gemini-3-pro", "claude-x", "gpt-y", "flash", "plain"}));
  EXPECT_EQ(grouped[0],
            (ModelOption{"gemini-3-pro", "Gemini 3 Pro", {"low", "medium", "high"}, "medium"}));
  EXPECT_EQ(grouped[1], (ModelOption{"claude-x", "claude-x", {}, ""}));
  EXPECT_EQ(grouped[3], (ModelOption{"flash", "Flash", {"low", "max"}, "low"}));
  // The model's own levels join; "off" has no place in the order.
  EXPECT_EQ(grouped[4], (ModelOption{"plain", "Plain", {"low", "high"}, "low"}));
}

TEST(Models, AntigravityListComesFromDiskAtOnceAndOneBackgroundRunRefreshesIt) {
  base::TimingTable saved = base::Timing();
  const std::string cache = agyModelsCachePath();
  ASSERT_EQ(cache, testing::HomeDir() + "/.quorvane/agy_models_cache.json");
  EXPECT_TRUE(fetchAntigravityModels("").empty());

  saveAgyModelsDiskCache({{"old-low", "Old (Low)", {}, ""}, {"old-high", "Old (High)", {}, ""}});
  struct stat st {};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::Slurp(cache),
            R"js([{"id":"old-low","name":"Old (Low)"},{"id":"old-high","name":"Old (High)"}])js");

  const std::string runs = testing::TestRoot() + "/agy.runs";
  const std::string agy =
      testing::InstallFake("agy", "[ \"$1\" = models ] || exit 9\necho run >> " + runs +
                                      "\nsleep 0.3\nprintf 'Fetching...\\nnew-model-low\\tNew "
                                      "(Low)\\nnew-model-medium\\tNew (Medium)\\n'");

  // The first calls answer from the disk cache while one run of "agy models" goes on.
  EXPECT_EQ(fetchAntigravityModels(agy),
            (std::vector<ModelOption>{{"old", "Old", {"low", "high"}, "low"}}));
  EXPECT_EQ(ids(fetchAntigravityModels(agy)), (L{"old"}));
  std::vector<ModelOption> fresh;
  for (int i = 0; i < 300 && (fresh.empty() || fresh[0].id != "new-model"); ++i) {
    std::this_thread::sleep_for(20ms);
    fresh = fetchAntigravityModels(agy);
  }
  ASSERT_EQ(fresh, (std::vector<ModelOption>{{"new-model", "New", {"low", "medium"}, "medium"}}));
  EXPECT_EQ(testing::CountLines(runs), 1);
  // The disk copy is written just after the list in memory is replaced.
  for (int i = 0; i < 250 && loadAgyModelsDiskCache().empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ids(loadAgyModelsDiskCache()), (L{"new-model-low", "new-model-medium"}));

  // Fresh for agyModelsRefresh: no run; stale afterwards: one more.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(testing::CountLines(runs), 1);
  base::TimingTable t = saved;
  t.agyModelsRefresh = base::Millis(50);
  base::SetTiming(t);
  std::this_thread::sleep_for(80ms);
  fetchAntigravityModels(agy);
  for (int i = 0; i < 250 && testing::CountLines(runs) < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testing::CountLines(runs), 2);
  std::this_thread::sleep_for(500ms);  // let the background run finish before the timing changes
  base::SetTiming(saved);
}

void writeJson(const std::string& path, const nlohmann::json& doc) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << doc.dump();
}

TEST(Models, CodexListFromItsCacheFile) {
  const std::string dir = testing::HomeDir() + "/.codex";
  EXPECT_TRUE(fetchCodexModels().empty());

  nlohmann::json models = nlohmann::json::array();
  models.push_back(
      {{"slug", "gpt-a"},
       {"display_name", "GPT A"},
       {"default_reasoning_level", "Extra_High"},
       {"supported_reasoning_levels",
        {{{"effort", "low"}}, {{"effort", "bogus"}}, {{"effort", "LOW"}}, {{"effort", "xhigh"}}}}});
  models.push_back({{"slug", "gpt-hidden"}, {"visibility", "hide"}});
  models.push_back({{"slug", "gpt-a"}, {"display_name", "again"}});
  models.push_back(
      {{"id", "by-id"}, {"name", "By Id"}, {"supported_reasoning_levels", {{{"effort", "med"}}}}});
  for (int i = 0; i < 16; ++i) models.push_back({{"slug", "m" + std::to_string(i)}});
  writeJson(dir + "/models_cache.json", {{"models", models}});

  auto list = fetchCodexModels();
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list[0], (ModelOption{"gpt-a", "GPT A", {"low", "xhigh"}, "xhigh"}));
  EXPECT_EQ(list[1], (ModelOption{"by-id", "By Id", {"medium"}, "medium"}));
  EXPECT_EQ(list[2], (ModelOption{"m0", "m0", {}, ""}));
  EXPECT_EQ(list[15].id, "m13");

  // Unchanged modification time and size: the file is not read again.
  const std::string file = dir + "/models_cache.json";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  std::string text = testing::Slurp(file);
  text.replace(text.find("GPT A"), 5, "GPT Z");
  std::ofstream(file, std::ios::trunc) << text;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(fetchCodexModels()[0].name, "GPT A");

  // A cache with only hidden models falls back to models.json.
  writeJson(file, {{"models", {{{"slug", "h"}, {"visibility", "hide"}}}}});
  writeJson(dir + "/models.json", {{"models", {{{"slug", "fallback"}}}}});
  EXPECT_EQ(ids(fetchCodexModels()), (L{"fallback"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::provider
