#include "provider/core/models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/task_group.h"
#include "base/timing.h"
#include "provider/agents/agent_fixture_testing.h"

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

// A fake "agy" that records each run, then waits until the gate file exists before it prints
// its list.
struct FakeAgy {
  std::string path;
  std::string runs = testing::TestRoot() + "/agy.runs";
  std::string gate = testing::TestRoot() + "/agy.gate";

  FakeAgy() {
    std::filesystem::remove(runs);
    std::filesystem::remove(gate);
    path = testing::InstallFake(
        "agy", "[ \"$1\" = models ] || exit 9\necho run >> " + runs + "\nwhile [ ! -e " + gate +
                   " ]; do sleep 0.02; done\nprintf 'Fetching...\\nnew-model-low\\tNew "
                   "(Low)\\nnew-model-medium\\tNew (Medium)\\n'");
  }
  ~FakeAgy() {
    testing::Uninstall("agy");
    std::filesystem::remove(gate);
  }
  void open() const { std::ofstream(gate) << "go"; }
  int count() const { return testing::CountLines(runs); }
  // Waits until the run count reaches `n` (a run starts on a task of its own).
  bool waitForRuns(int n) const {
    for (int i = 0; i < 1000 && count() < n; ++i) std::this_thread::sleep_for(10ms);
    return count() >= n;
  }
};

TEST(Models, AntigravityListComesFromDiskAtOnceAndOneBackgroundRunRefreshesIt) {
  auto clock = std::make_shared<base::TestClock>();
  base::TaskGroup tasks;
  AntigravityModels agyModels(clock, tasks);
  const std::string cache = agyModelsCachePath();
  ASSERT_EQ(cache, testing::HomeDir() + "/.quorvane/agy_models_cache.json");
  EXPECT_TRUE(agyModels.fetch("").empty());

  saveAgyModelsDiskCache({{"old-low", "Old (Low)", {}, ""}, {"old-high", "Old (High)", {}, ""}});
  struct stat st {};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::Slurp(cache),
            R"js([{"id":"old-low","name":"Old (Low)"},{"id":"old-high","name":"Old (High)"}])js");

  FakeAgy agy;
  // The first calls answer from the disk cache while one run of "agy models" goes on.
  EXPECT_EQ(agyModels.fetch(agy.path),
            (std::vector<ModelOption>{{"old", "Old", {"low", "high"}, "low"}}));
  ASSERT_TRUE(agy.waitForRuns(1));
  EXPECT_EQ(ids(agyModels.fetch(agy.path)), (L{"old"}));
  EXPECT_FALSE(agyModels.refresh(agy.path));  // one is under way
  agy.open();
  ASSERT_TRUE(tasks.WaitIdle(20s));
  EXPECT_EQ(agy.count(), 1);
  EXPECT_EQ(agyModels.fetch(agy.path),
            (std::vector<ModelOption>{{"new-model", "New", {"low", "medium"}, "medium"}}));
  // The disk copy is written before the run's task ends.
  EXPECT_EQ(ids(loadAgyModelsDiskCache()), (L{"new-model-low", "new-model-medium"}));

  // Fresh for agyModelsRefresh on the clock: no run; stale afterwards: one more. A run starts
  // inside fetch, so once the tasks are idle no run can still be on its way.
  const auto refresh = std::chrono::duration_cast<base::Duration>(base::Timing().agyModelsRefresh);
  clock->Advance(refresh - 1ns);
  EXPECT_EQ(ids(agyModels.fetch(agy.path)), (L{"new-model"}));
  ASSERT_TRUE(tasks.WaitIdle(20s));
  EXPECT_EQ(agy.count(), 1);
  clock->Advance(1ns);
  EXPECT_EQ(ids(agyModels.fetch(agy.path)), (L{"new-model"}));
  ASSERT_TRUE(tasks.WaitIdle(20s));
  EXPECT_EQ(agy.count(), 2);
}

TEST(Models, ShutdownEndsAndJoinsTheAntigravityRun) {
  base::TaskGroup tasks;
  AntigravityModels agyModels(base::RealClock(), tasks);
  FakeAgy agy;  // its gate stays closed: the run would wait for agyModelsTimeout
  EXPECT_TRUE(agyModels.refresh(agy.path));
  ASSERT_TRUE(agy.waitForRuns(1));
  EXPECT_EQ(tasks.Running(), 1u);
  const auto start = std::chrono::steady_clock::now();
  tasks.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(tasks.Running(), 0u);
  // Nothing starts afterwards, and the refusal leaves no run marked as under way.
  EXPECT_FALSE(agyModels.refresh(agy.path));
  EXPECT_FALSE(agyModels.refresh(agy.path));
  EXPECT_EQ(agy.count(), 1);
}

void writeJson(const std::string& path, const nlohmann::json& doc) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << doc.dump();
}

TEST(Models, CodexListFromItsCacheFile) {
  const std::string dir = testing::HomeDir() + "/.codex";
  CodexModels codex;
  EXPECT_TRUE(codex.fetch().empty());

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

  auto list = codex.fetch();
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
  EXPECT_EQ(codex.fetch()[0].name, "GPT A");

  // A cache with only hidden models falls back to models.json.
  writeJson(file, {{"models", {{{"slug", "h"}, {"visibility", "hide"}}}}});
  writeJson(dir + "/models.json", {{"models", {{{"slug", "fallback"}}}}});
  EXPECT_EQ(ids(codex.fetch()), (L{"fallback"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::provider
