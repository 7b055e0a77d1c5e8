#include "provider/detect/detect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/timing.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/detect/detect_desktop.h"
#include "testing/process.h"
#include "testing/wait.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using testing::BinDir;
using testing::CountLines;
using testing::InstallFake;
using testing::TestRoot;
using testing::Uninstall;

// Restores the timing table when a test that shrank it ends.
struct TimingGuard {
  base::TimingTable saved = base::Timing();
  ~TimingGuard() { base::SetTiming(saved); }
};

using base::ms;

// A fake program that counts its runs in <root>/<name>.runs and prints `output`.
std::string fakeWithCounter(const std::string& name, const std::string& output, int code = 0) {
  std::filesystem::remove(TestRoot() + "/" + name + ".runs");
  return InstallFake(name, "echo run >> " + TestRoot() + "/" + name + ".runs\necho '" + output +
                               "'\nexit " + std::to_string(code));
}
int runsOf(const std::string& name) { return CountLines(TestRoot() + "/" + name + ".runs"); }

TEST(Detect, CleanVersionOutputPicksTheVersionLine) {
  struct Case {
    const char *out, *err, *want;
  } cases[] = {
      {"", "tool 1.2.3\n", "tool 1.2.3"},
      {"warning: old config\n  claude 2.0.1 (Claude Code)  \n", "", "claude 2.0.1 (Claude Code)"},
      {"WARN something\nWarn: x\nno version here\nv1.2\n", "", "no version here"},
      {"warning: a\n\n  \nwarn: b\n", "", ""},
      {"warning: a\n", "err 3.4.5", "err 3.4.5"},
      {"first\r\nsecond 9.9.9\r\n", "ignored 1.0.0", "second 9.9.9"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanVersionOutput(c.out, c.err), c.want) << c.out;
}

TEST(Detect, CachesMissesAndFindsAfterClear) {
  auto clock = std::make_shared<base::TestClock>();
  DetectionCache cache(clock, testing::LookPath());
  Uninstall("qv-late");
  Uninstall("qv-later");
  EXPECT_EQ(cache.detect({"qv-late"}), DetectedBinary{});
  fakeWithCounter("qv-late", "late 1.0.0");
  // The miss is remembered: the new program is not seen yet ...
  EXPECT_EQ(cache.detect({"qv-late"}), DetectedBinary{});
  // ... by this cache; another one (another registry's) has its own entries.
  const DetectedBinary late{BinDir() + "/qv-late", "late 1.0.0"};
  EXPECT_EQ(DetectionCache(clock, testing::LookPath()).detect({"qv-late"}), late);
  // Clearing makes this one look again.
  cache.clear();
  EXPECT_EQ(cache.detect({"qv-late"}), late);

  // A miss lives for detectMissTtl only, on the cache's clock.
  EXPECT_EQ(cache.detect({"qv-later"}), DetectedBinary{});
  fakeWithCounter("qv-later", "later 2.0.0");
  clock->Advance(ms(base::Timing().detectMissTtl) - 1ns);
  EXPECT_EQ(cache.detect({"qv-later"}), DetectedBinary{});
  clock->Advance(1ns);
  EXPECT_EQ(cache.detect({"qv-later"}).version, "later 2.0.0");
  Uninstall("qv-late");
  Uninstall("qv-later");
}

TEST(Detect, ProbesOncePerLifetimeAndFirstCandidateWins) {
  auto clock = std::make_shared<base::TestClock>();
  DetectionCache cache(clock, testing::LookPath());
  fakeWithCounter("qv-one", "one 1.0.0");
  fakeWithCounter("qv-two", "two 2.0.0");
  const std::vector<std::string> names = {"qv-missing", "qv-one", "qv-two"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cache.detect(names), (DetectedBinary{BinDir() + "/qv-one", "one 1.0.0"}));
  }
  EXPECT_EQ(runsOf("qv-one"), 1);
  EXPECT_EQ(runsOf("qv-two"), 0);

  // The lifetimes: a found program with a version line detectFoundTtl, one whose probe failed
  // detectProbeFailedTtl (it keeps its line but is asked again sooner).
  fakeWithCounter("qv-bad", "bad 3.0.0", 2);
  EXPECT_EQ(cache.detect({"qv-bad"}).version, "bad 3.0.0");
  EXPECT_EQ(cache.detect({"qv-bad"}).version, "bad 3.0.0");
  EXPECT_EQ(runsOf("qv-bad"), 1);
  const base::Duration failedTtl = ms(base::Timing().detectProbeFailedTtl);
  const base::Duration foundTtl = ms(base::Timing().detectFoundTtl);
  ASSERT_LT(failedTtl, foundTtl);
  clock->Advance(failedTtl - 1ns);
  cache.detect({"qv-bad"});
  cache.detect(names);
  EXPECT_EQ(runsOf("qv-bad"), 1);
  clock->Advance(1ns);
  cache.detect({"qv-bad"});
  cache.detect(names);
  EXPECT_EQ(runsOf("qv-bad"), 2);
  EXPECT_EQ(runsOf("qv-one"), 1);
  clock->Advance(foundTtl - failedTtl);
  cache.detect(names);
  EXPECT_EQ(runsOf("qv-one"), 2);
}

TEST(Detect, ConcurrentCallersShareOneProbe) {
  DetectionCache cache(base::RealClock(), testing::LookPath());
  // The probe lasts long enough for the callers to overlap; whether they do or come after the
  // first one's result, the program runs once.
  std::filesystem::remove(TestRoot() + "/qv-slow.runs");
  InstallFake("qv-slow", "echo run >> " + TestRoot() + "/qv-slow.runs\nsleep 1\necho 'slow 1.2.3'");
  std::vector<DetectedBinary> seen(4);
  std::vector<std::thread> callers;
  for (auto& out : seen) callers.emplace_back([&cache, &out] { out = cache.detect({"qv-slow"}); });
  for (auto& t : callers) t.join();
  for (const auto& out : seen) EXPECT_EQ(out, (DetectedBinary{BinDir() + "/qv-slow", "slow 1.2.3"}));
  EXPECT_EQ(runsOf("qv-slow"), 1);
  // Another list is searched on its own, and a cleared cache searches again.
  fakeWithCounter("qv-other", "other 1.0.0");
  EXPECT_EQ(cache.detect({"qv-other"}).version, "other 1.0.0");
  cache.clear();
  EXPECT_EQ(cache.detect({"qv-slow"}).version, "slow 1.2.3");
  EXPECT_EQ(runsOf("qv-slow"), 2);
  Uninstall("qv-slow");
  Uninstall("qv-other");
}

TEST(Detect, QuickDetectionGivesThePathAtOnceAndTheVersionOnceItsProbeEnds) {
  base::TaskGroup tasks;
  DetectionCache cache(base::RealClock(), testing::LookPath());
  cache.probeOn(&tasks);
  // The probe prints its version only once the test opens the gate.
  const std::string gate = TestRoot() + "/qv-gated.open";
  std::filesystem::remove(gate);
  std::filesystem::remove(TestRoot() + "/qv-gated.runs");
  InstallFake("qv-gated", "echo run >> " + TestRoot() + "/qv-gated.runs\nwhile [ ! -e '" + gate +
                              "' ]; do sleep 0.02; done\necho 'gated 1.0.0'");
  Uninstall("qv-absent");
  const DetectedBinary pathOnly{BinDir() + "/qv-gated", ""};
  {
    DetectionCache::Quick quick;
    EXPECT_EQ(cache.detect({"qv-absent", "qv-gated"}), pathOnly);
    EXPECT_TRUE(cache.probing());
    EXPECT_EQ(cache.detect({"qv-absent", "qv-gated"}), pathOnly) << "a probe under way is not waited for";
    EXPECT_EQ(cache.detect({"qv-absent"}), DetectedBinary{});
  }
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(::quorvane::testing::Eventually("the background probe", [&] { return !cache.probing(); }));
  {
    DetectionCache::Quick quick;
    EXPECT_EQ(cache.detect({"qv-absent", "qv-gated"}), (DetectedBinary{BinDir() + "/qv-gated", "gated 1.0.0"}));
  }
  EXPECT_EQ(runsOf("qv-gated"), 1);

  // Without a group to probe on, or once it has shut down, a Quick probes in place.
  tasks.Shutdown();
  fakeWithCounter("qv-inline", "inline 2.0.0");
  DetectionCache alone(base::RealClock(), testing::LookPath());
  for (DetectionCache* c : {&cache, &alone}) {
    c->clear();
    DetectionCache::Quick quick;
    EXPECT_EQ(c->detect({"qv-inline"}).version, "inline 2.0.0");
    EXPECT_FALSE(c->probing());
  }
  Uninstall("qv-gated");
  Uninstall("qv-inline");
}

TEST(Detect, PathsAndHangingProbes) {
  TimingGuard guard;
  DetectionCache cache(base::RealClock(), testing::LookPath());
  // A candidate with a directory part is a path; one that is not executable is skipped.
  const std::string elsewhere =
      testing::WriteScript(TestRoot() + "/opt/tool", "#!/bin/bash\necho tool 4.5.6\n");
  testing::WriteScript(TestRoot() + "/opt/plain", "not a program");
  std::filesystem::permissions(TestRoot() + "/opt/plain", std::filesystem::perms::owner_read);
  EXPECT_EQ(cache.detect({TestRoot() + "/opt/plain", TestRoot() + "/opt/none", elsewhere}),
            (DetectedBinary{elsewhere, "tool 4.5.6"}));

  // A probe that hangs is killed at the limit and reported found with what it printed.
  base::TimingTable t = base::Timing();
  t.versionProbeTimeout = base::Millis(2000);  // long enough for a loaded machine to print
  base::SetTiming(t);
  InstallFake("qv-hang", "echo hang 0.1.0\nexec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cache.detect({"qv-hang"}), (DetectedBinary{BinDir() + "/qv-hang", "hang 0.1.0"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(Detect, ProviderForms) {
  DetectionCache cache(base::RealClock(), testing::LookPath());
  const std::string local = testing::FreshDir("localappdata");
  setenv("LOCALAPPDATA", local.c_str(), 1);
  Uninstall("codex");
  Uninstall("codex.cmd");

  struct Case {
    const char *id, *path;
    bool available, cli, desktop;
  } before[] = {
      {"workbuddy", "C:/Program Files/Tencent/WorkBuddyAI/resources/app.asar.unpacked/cli/x.mjs",
       true, false, true},
      {"workbuddy", "/usr/bin/codebuddy", true, true, false},
      {"my-agent", "/x/my-agent", true, true, false},
      {"my-agent", "", false, false, false},
      {" Claude ", "/usr/bin/claude", true, true, false},
      {"dsh", "/Apps/DeepSeek/resources/runtime/cli/bin/dsh.cmd", true, false, true},
      {"dsh", "/usr/bin/dsh", true, true, false},
      {"codex", "/Applications/Codex.app/Contents/Resources/codex", true, false, true},
      {"codex", "/usr/bin/codex", true, true, false},
  };
  for (const auto& c : before) {
    ProviderForms f = detectProviderForms(cache, c.id, c.path, c.available);
    EXPECT_EQ(f.hasCli, c.cli) << c.id << " " << c.path;
    EXPECT_EQ(f.hasDesktop, c.desktop) << c.id << " " << c.path;
  }

  // Desktop locations under the user's folders; the Codex command line found on the search
  // path counts even when the chosen program is the desktop one.
  testing::WriteScript(local + "/AnthropicClaude/claude.exe", "");
  testing::WriteScript(local + "/Programs/Codex/bin/codex.exe", "");
  std::filesystem::create_directories(testing::HomeDir() + "/.workbuddy");
  fakeWithCounter("codex", "codex-cli 0.63.0");
  cache.clear();  // the earlier look-up of codex is a cached miss
  EXPECT_EQ(detectProviderForms(cache, "claude", "/usr/bin/claude", true).hasDesktop, true);
  ProviderForms codex = detectProviderForms(cache, "codex", "/Applications/Codex.app/codex", true);
  EXPECT_TRUE(codex.hasCli);
  EXPECT_TRUE(codex.hasDesktop);
  ProviderForms wb = detectProviderForms(cache, "workbuddy", "/usr/bin/codebuddy", true);
  EXPECT_TRUE(wb.hasCli);
  EXPECT_TRUE(wb.hasDesktop);

  unsetenv("LOCALAPPDATA");
  std::filesystem::remove_all(testing::HomeDir() + "/.workbuddy");
  Uninstall("codex");
}

TEST(Detect, DesktopEntryParsing) {
  struct Case {
    const char* text;
    const char *type, *program;
    bool hidden, terminal;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/antigravity %F\n", "Application",
       "antigravity", false, false},
      // Quoted program with blanks; keys with blanks around "="; other groups do not count.
      {"[Desktop Entry]\nType = Application\nExec=\"/opt/Claude Desktop/claude-desktop\" %U\n"
       "[Desktop Action new]\nExec=other --new\nHidden=true\n",
       "Application", "claude-desktop", false, false},
      // env prefixes are looked through; an AppImage counts by its name.
      {"[Desktop Entry]\nType=Application\nExec=env A=1 B=2 /home/u/Apps/WorkBuddy.AppImage\n",
       "Application", "workbuddy", false, false},
      {"# comment\n[Desktop Entry]\nType=Link\nHidden=true\nTerminal=true\nExec=codex\n", "Link",
       "codex", true, true},
      {"Type=Application\nExec=outside-any-group\n", "", "", false, false},
  };
  for (const auto& c : cases) {
    const DesktopEntry e = parseDesktopEntry(c.text);
    EXPECT_EQ(e.type, c.type) << c.text;
    EXPECT_EQ(e.program, c.program) << c.text;
    EXPECT_EQ(e.hidden, c.hidden) << c.text;
    EXPECT_EQ(e.terminal, c.terminal) << c.text;
  }
}

using EnvGuard = quorvane::testing::ScopedEnv;

TEST(Detect, DesktopEntriesLightDesktopForm) {
  const std::string root = testing::FreshDir("xdg");
  EnvGuard dataHome("XDG_DATA_HOME", root + "/user");
  EnvGuard dataDirs("XDG_DATA_DIRS", root + "/none:relative/ignored:" + root + "/system");
  EXPECT_EQ(xdgApplicationDirs(), (std::vector<std::string>{root + "/user/applications",
                                                            root + "/none/applications",
                                                            root + "/system/applications"}));
  auto entry = [&](const std::string& rel, const std::string& body) {
    testing::WriteScript(root + "/" + rel, "[Desktop Entry]\nName=App\n" + body);
  };
  // By file id, and by the launcher's program below a vendor subfolder.
  entry("system/applications/antigravity.desktop", "Type=Application\nExec=/usr/share/antigravity/antigravity %F\n");
  entry("user/applications/vendor/my-claude.desktop",
        "Type=Application\nExec=\"/opt/Claude Desktop/claude-desktop\" %U\n");
  // A user's Hidden entry deletes the system's of the same id.
  entry("system/applications/opencode-desktop.desktop", "Type=Application\nExec=opencode-desktop\n");
  entry("user/applications/opencode-desktop.desktop", "Type=Application\nHidden=true\n");
  // Not an application, or a command line in a terminal: no desktop app.
  entry("system/applications/dsh-desk.desktop", "Type=Link\nURL=https://example.com\n");
  entry("user/applications/codex-desktop.desktop", "Type=Application\nTerminal=true\nExec=codex\n");
  // A launcher of the command line itself does not count.
  entry("user/applications/my-opencode.desktop", "Type=Application\nExec=opencode\n");

  auto clock = std::make_shared<base::TestClock>();
  DetectionCache cache(clock, testing::LookPath());
  struct Case {
    const char* id;
    bool desktop;
  } cases[] = {{"antigravity", true}, {"claude", true},  {"opencode", false},
               {"dsh", false},        {"codex", false},  {"my-agent", false}};
  for (const auto& c : cases) {
    ProviderForms f = detectProviderForms(cache, c.id, "/usr/bin/" + std::string(c.id), true);
    EXPECT_EQ(f.hasDesktop, c.desktop) << c.id;
    EXPECT_TRUE(f.hasCli) << c.id;
  }

  // The scan is cached: a new entry shows only after the miss's lifetime or a clear.
  entry("user/applications/com.deepseek.harness.desktop", "Type=Application\nExec=dsh-desk\n");
  EXPECT_FALSE(detectProviderForms(cache, "dsh", "", false).hasDesktop);
  clock->Advance(ms(base::Timing().detectMissTtl));
  EXPECT_TRUE(detectProviderForms(cache, "dsh", "", false).hasDesktop);
  std::filesystem::remove(root + "/system/applications/antigravity.desktop");
  EXPECT_TRUE(detectProviderForms(cache, "antigravity", "", false).hasDesktop);
  cache.clear();
  EXPECT_FALSE(detectProviderForms(cache, "antigravity", "", false).hasDesktop);
}

}  // namespace
}  // namespace quorvane::provider
