#include "server/settings/settings.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "server/settings/launch_config.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

// Folder and relay changes from many threads at once, each round started together: whatever
// order their writes take, the launch file ends as the settings are, so the next start sees
// every change.
TEST(SettingsTest, ConcurrentChangesAllReachTheLaunchFile) {
  const testing::TempDir tmp("qv-settings");
  const std::string path = tmp / "launch.json";
  Settings::Initial init;
  init.allowedDirs = {"/w/base"};
  init.launchFile = path;
  Settings settings(std::move(init));

  constexpr int kThreads = 8, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    auto together = [&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads - 1; ++t) {
      threads.emplace_back([&, t] {
        const std::string dir = "/w/r" + std::to_string(round) + "t" + std::to_string(t);
        together();
        // Odd threads take back the folder their round's predecessor added, so removals race
        // with additions too.
        if (t % 2 == 1 && round > 0) {
          EXPECT_TRUE(settings.removeAllowedDir("/w/r" + std::to_string(round - 1) + "t" +
                                                std::to_string(t)));
        }
        EXPECT_TRUE(settings.addAllowedDir(dir));
      });
    }
    threads.emplace_back([&] {
      together();
      settings.setRelayTarget("https://relay.test/" + std::to_string(round), "secret",
                              "node-" + std::to_string(round));
      settings.persistLaunchConfig();
    });
    for (auto& th : threads) th.join();

    const LaunchConfig saved = loadLaunchConfig(path);
    ASSERT_TRUE(saved.damaged.empty()) << saved.damaged;
    ASSERT_EQ(saved.allowDir, base::Join(settings.allowedDirs(), ",")) << "round " << round;
    auto doc = base::ParseJson(*base::ReadFile(path));
    ASSERT_TRUE(doc);
    ASSERT_EQ((*doc)["relay"], settings.relay().url) << "round " << round;
    ASSERT_EQ((*doc)["node"], settings.relay().nodeID) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvane::server
