#include "provider/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/core/supervisor.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;

// A provider that reports a fixed description; `Base` picks whether it keeps a shared agent
// process.
template <class Base>
class FakeProviderOf : public Base {
 public:
  explicit FakeProviderOf(ProviderInfo info) : info_(std::move(info)) {}
  std::string ID() const override { return info_.id; }
  ProviderInfo Info() const override { return info_; }
  TurnOutcome RunTurn(const base::ContextPtr&, const TurnRequest&, const EventCallback&) override {
    return {};
  }

 private:
  ProviderInfo info_;
};
using FakeProvider = FakeProviderOf<AgentProvider>;
// A provider with a shared agent process whose client cannot be made.
class FakeManagedProvider : public FakeProviderOf<ACPManagedProvider> {
 public:
  using FakeProviderOf<ACPManagedProvider>::FakeProviderOf;
  base::Result<std::shared_ptr<ACPClient>> SharedClient() const override {
    return base::Fail("no client here");
  }
};

ProviderInfo info(std::string id, bool available, std::string name = "") {
  ProviderInfo i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.available = available;
  if (available) i.binaryPath = "/opt/agents/" + i.id;
  return i;
}

std::shared_ptr<AgentProvider> fake(std::string id, bool available, std::string name = "") {
  return std::make_shared<FakeProvider>(info(std::move(id), available, std::move(name)));
}

std::vector<std::string> ids(const std::vector<ProviderInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(Registry, SameIdReplacesEarlierProvider) {
  auto first = fake("claude", false, "old");
  auto second = fake("claude", true, "new");
  auto reg = NewRegistry({first, second});
  EXPECT_EQ(reg->Get("claude"), second);

  auto third = fake("claude", false, "newest");
  reg->Register(third);
  EXPECT_EQ(reg->Get("claude"), third);
  auto rows = reg->ListInfo();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "newest");
}

TEST(Registry, IgnoresNullAndEmptyIdAndLooksUpExactly) {
  auto reg = NewRegistry({fake("codex", false), nullptr, fake("", true)});
  reg->Register(nullptr);
  reg->Register(fake("", true));
  EXPECT_EQ(ids(reg->ListInfo()), (std::vector<std::string>{"codex"}));
  EXPECT_EQ(reg->Get(""), nullptr);
  EXPECT_NE(reg->Get("codex"), nullptr);
  EXPECT_EQ(reg->Get("Codex"), nullptr);
  EXPECT_EQ(reg->Get(" codex"), nullptr);

  reg->Unregister("nobody");
  reg->Unregister("codex");
  EXPECT_EQ(reg->Get("codex"), nullptr);
  EXPECT_TRUE(reg->ListInfo().empty());
}

TEST(Registry, ListInfoPutsAvailableAgentsFirstThenById) {
  auto reg = NewRegistry({fake("codex", false), fake("claude", true), fake("opencode", false),
                          fake("antigravity", true), fake("zeta", true), fake("dsh", false)});
  EXPECT_EQ(ids(reg->ListInfo()), (std::vector<std::string>{"antigravity", "claude", "zeta",
                                                            "codex", "dsh", "opencode"}));
}

TEST(Registry, ListInfoFillsProtocolRunningStateAndCleanVersion) {
  struct Case {
    std::string id;
    std::string given;
    std::string want;
  };
  const Case cases[] = {
      {"dsh", "", "acp"},         {"workbuddy", "", "acp"},
      {"antigravity", "", "acp"}, {"codex", "", "app-server"},
      {"claude", "", "cli"},      {"my-agent", "", "cli"},
      {"opencode", "", "cli"},    {"workbuddy", "stream-json", "stream-json"},
      {"my-acp", "acp", "acp"},
  };
  for (const auto& c : cases) {
    ProviderInfo i = info(c.id, true);
    i.protocol = c.given;
    i.running = true;  // Info cannot claim a running process
    i.pid = 99;
    i.version = "tool version 1.4.0-beta+7 (x)";
    auto rows = NewRegistry({std::make_shared<FakeProvider>(i)})->ListInfo();
    ASSERT_EQ(rows.size(), 1u);
    SCOPED_TRACE(c.id + " given \"" + c.given + "\"");
    EXPECT_EQ(rows[0].protocol, c.want);
    EXPECT_FALSE(rows[0].running);
    EXPECT_EQ(rows[0].pid, 0);
    EXPECT_EQ(rows[0].cleanVersion, "1.4.0-beta");
  }
}

// A client of an agent's long-lived process that reports itself running.
class RunningClient : public SupervisedClient {
 public:
  explicit RunningClient(std::string provider) : provider_(std::move(provider)) {}
  std::string providerID() const override { return provider_; }
  std::pair<bool, int64_t> runningProcess() const override {
    std::lock_guard lock(mu_);
    return {running_, running_ ? 321 : 0};
  }
  void shutdown() override {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  void reapIfIdle(base::Duration) override {}

 private:
  const std::string provider_;
  mutable std::mutex mu_;  // guards running_
  bool running_ = true;
};

TEST(Registry, ListInfoAddsRunningProcessFormsAndCatalogFields) {
  ProviderInfo agy = info("antigravity", true);
  agy.packageName = "from-info";  // the catalog row has none: cleared
  agy.loginHint = "from-info";
  ProviderInfo custom = info("my-agent", true);
  custom.installHint = "kept";  // no catalog row: Info's fields stay
  ProviderInfo wb = info("workbuddy", true);
  wb.binaryPath = "/opt/WorkBuddyAI/resources/app.asar.unpacked/cli/dist/x.mjs";
  auto reg = NewRegistry(
      {std::make_shared<FakeProvider>(agy), std::make_shared<FakeProvider>(custom),
       std::make_shared<FakeManagedProvider>(wb), fake("dsh", false), fake("claude", true)});
  reg->host()->supervisor().getACPClient(
      "workbuddy|test-client", [] { return std::make_shared<RunningClient>("workbuddy"); });

  std::map<std::string, ProviderInfo> rows;
  for (auto& r : reg->ListInfo()) rows[r.id] = r;
  const ProviderInfo& a = rows["antigravity"];
  EXPECT_EQ(a.installMethod, "script");
  EXPECT_EQ(a.packageName, "");
  EXPECT_EQ(a.loginHint, "agy");
  EXPECT_TRUE(a.desktopInstallable);
  EXPECT_TRUE(a.hasCli);
  EXPECT_EQ(rows["my-agent"].installHint, "kept");
  EXPECT_EQ(rows["my-agent"].installMethod, "");
  EXPECT_FALSE(rows["my-agent"].desktopInstallable);
  EXPECT_FALSE(rows["my-agent"].hasCli);  // no terminal opens for it
  EXPECT_EQ(rows["dsh"].installHint, "npm install -g @deepseek-ai/dsh@latest");
  EXPECT_TRUE(rows["dsh"].desktopInstallable);  // through its feed
  EXPECT_FALSE(rows["dsh"].hasCli);
  EXPECT_EQ(rows["claude"].packageName, "@anthropic-ai/claude-code");
  EXPECT_EQ(rows["claude"].homepage, "https://claude.ai/download");
  EXPECT_TRUE(rows["claude"].hasCli);
  EXPECT_FALSE(rows["claude"].running);

  // WorkBuddy found as its desktop script is the desktop form, and its process is running.
  const ProviderInfo& w = rows["workbuddy"];
  EXPECT_FALSE(w.hasCli);
  EXPECT_TRUE(w.hasDesktop);
  EXPECT_TRUE(w.running);
  EXPECT_EQ(w.pid, 321);

  EXPECT_TRUE(reg->StopProvider("workbuddy"));
  EXPECT_FALSE(reg->StopProvider("workbuddy"));
  for (auto& r : reg->ListInfo()) {
    if (r.id == "workbuddy") {
      EXPECT_FALSE(r.running);
    }
  }
}

TEST(Registry, StartProviderErrorTexts) {
  ProviderInfo noPath = info("opencode", true);
  noPath.binaryPath.clear();
  auto reg = NewRegistry({fake("claude", true, "Claude Code"), fake("codex", false, "Codex"),
                          std::make_shared<FakeManagedProvider>(noPath)});
  auto ctx = base::Context::Background();
  struct Case {
    std::string id;
    std::string wantError;
    std::string wantInfoName;
    std::string wantInfoId;
  };
  const Case cases[] = {
      {"claude", "provider claude runs on demand per turn and has no daemon", "Claude Code",
       "claude"},
      {"codex", "provider codex is not installed on this computer", "Codex", "codex"},
      {"opencode", "provider opencode is not installed on this computer", "", "opencode"},
      {"ghost", "unknown provider: ghost", "", ""},
      {"Claude", "unknown provider: Claude", "", ""},
  };
  for (const auto& c : cases) {
    auto got = reg->StartProvider(ctx, c.id);
    SCOPED_TRACE(c.id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->Message(), c.wantError);
    EXPECT_EQ(got.info.id, c.wantInfoId);
    EXPECT_EQ(got.info.name, c.wantInfoName);
  }
  EXPECT_EQ(reg->StartProvider(ctx, "ghost").info, ProviderInfo{});
}

TEST(Registry, AgentsWithDaemonsDoNotReportAStartThatDidNotHappen) {
  // An installed agent with a long-lived process whose client cannot be had: the start must
  // fail rather than claim success.
  auto reg = NewRegistry({fake("codex", true), fake("dsh", true), fake("antigravity", true),
                          std::make_shared<FakeManagedProvider>(info("custom-acp", true))});
  for (const char* id : {"codex", "dsh", "antigravity", "custom-acp"}) {
    auto got = reg->StartProvider(base::Context::Background(), id);
    EXPECT_FALSE(got.ok()) << id;
    EXPECT_EQ(got.info.id, id);
    EXPECT_FALSE(reg->StopProvider(id)) << id;
  }
  EXPECT_FALSE(reg->StopProvider("ghost"));
}

// A provider that uses its registry's host.
class HostedFake : public FakeProvider, public HostedProvider {
 public:
  explicit HostedFake(std::string id)
      : FakeProvider(info(std::move(id), true)), HostedProvider(nullptr) {}
};

TEST(Registry, ProvidersShareTheHostOfTheRegistryThatRegisteredThem) {
  auto own = std::make_shared<HostedFake>("a");
  auto before = own->host();
  ASSERT_NE(before, nullptr);
  auto other = std::make_shared<HostedFake>("b");
  auto reg = NewRegistry({own});
  reg->Register(other);
  EXPECT_EQ(own->host(), reg->host());
  EXPECT_EQ(other->host(), reg->host());
  EXPECT_NE(before, reg->host());
  // Registered again elsewhere, it serves that registry.
  auto second = NewRegistry({});
  second->Register(own);
  EXPECT_EQ(own->host(), second->host());
  EXPECT_EQ(other->host(), reg->host());
}

TEST(Registry, ShutdownStopsTheSupervisorEndsTheAgentsProcessesAndJoinsTheTasks) {
  auto clock = std::make_shared<base::TestClock>();
  auto reg = NewRegistry({}, clock);
  auto client = std::make_shared<RunningClient>("workbuddy");
  reg->host()->supervisor().getACPClient("workbuddy|x", [&] { return client; });
  reg->StartDaemons();
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the supervisor waits for its tick on our clock
  std::promise<void> taskEnded;
  ASSERT_TRUE(reg->host()->tasks().Go([&](const base::ContextPtr& ctx) {
    ctx->Wait();  // a provider task that runs until the host shuts down
    taskEnded.set_value();
  }));
  EXPECT_EQ(reg->ListInfo().size(), 0u);

  reg->Shutdown();
  EXPECT_EQ(clock->Sleepers(), 0u);
  EXPECT_EQ(reg->host()->tasks().Running(), 0u);
  EXPECT_EQ(taskEnded.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(client->runningProcess().first);
  // Nothing starts afterwards; a second call and the destructor's are harmless.
  reg->StartDaemons();
  EXPECT_EQ(clock->Sleepers(), 0u);
  EXPECT_FALSE(reg->host()->tasks().Go([] {}));
  reg->Shutdown();
}

TEST(Registry, RuntimeDirHookClearsDetectionWhileTheRegistryLives) {
  std::function<void()> hook;
  {
    auto reg = NewRegistry({}, nullptr, testing::LookPath());
    hook = reg->RuntimeDirChangedHook();
    testing::Uninstall("qv-hooked");
    DetectionCache& detection = reg->host()->detection();
    ASSERT_EQ(detection.detect({"qv-hooked"}), DetectedBinary{});
    testing::InstallFake("qv-hooked", "echo 'hooked 1.2.3'");
    EXPECT_EQ(detection.detect({"qv-hooked"}), DetectedBinary{});  // the miss is cached
    hook();
    EXPECT_EQ(detection.detect({"qv-hooked"}).version, "hooked 1.2.3");
    testing::Uninstall("qv-hooked");
    reg->ClearBinaryCache();
    EXPECT_EQ(detection.detect({"qv-hooked"}), DetectedBinary{});
  }
  hook();  // the registry and its host are gone: nothing happens
}

// A provider whose Info waits until released, as a slow version probe does.
class SlowProvider : public FakeProvider {
 public:
  SlowProvider(ProviderInfo i, std::shared_future<void> release)
      : FakeProvider(std::move(i)), release_(std::move(release)) {}
  ProviderInfo Info() const override {
    entered_.set_value();
    release_.wait();
    return FakeProvider::Info();
  }
  mutable std::promise<void> entered_;

 private:
  std::shared_future<void> release_;
};

TEST(Registry, SlowInfoDoesNotBlockLookupsOrRegistration) {
  std::promise<void> release;
  auto slow = std::make_shared<SlowProvider>(info("slow", true), release.get_future().share());
  auto entered = slow->entered_.get_future();
  auto reg = NewRegistry({slow});

  auto listing = std::async(std::launch::async, [&] { return reg->ListInfo(); });
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  auto others = std::async(std::launch::async, [&] {
    reg->Register(fake("other", false));
    bool found = reg->Get("other") != nullptr;
    reg->Unregister("other");
    return found;
  });
  bool finished = others.wait_for(5s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(finished) << "registry lock held while a provider's Info ran";
  EXPECT_TRUE(others.get());
  EXPECT_EQ(ids(listing.get()), (std::vector<std::string>{"slow"}));
}

}  // namespace
}  // namespace quorvane::provider
