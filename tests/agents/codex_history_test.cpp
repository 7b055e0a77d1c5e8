// Codex's own session files as the real program writes them: `codex exec` (installed from npm
// by the agent_peers_install fixture) runs offline against the loopback model in a private
// home, and the history reader lists and opens the session it left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "codex_fake_config_testing.h"
#include "base/context.h"
#include "discovery/codex/codex_history.h"
#include "procutil/process.h"
#include "testing/temp_dir.h"

namespace quorvane::discovery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCodexPeers = QV_SOURCE_DIR "/tests/peers/codex";

std::string realCodex() {
  for (const std::string& p :
       {std::string(QV_AGENT_PEERS_DIR "/node_modules/.bin/codex"),
        std::string(QV_SOURCE_DIR "/build/h3/codex/node_modules/.bin/codex")}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

// A turn that reasons and runs a command before it answers, then a second plain one.
constexpr const char* kScript = R"({"scenarios": {"history": [
  [{"reasoning": "Looking around first."}, {"call": {"cmd": "echo history-ok"}}],
  [{"text": "Listed: $LAST_OUTPUT_LINE"}]
]}})";

class RealCodexHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = realCodex();
    if (bin_.empty()) GTEST_SKIP() << "the Codex program is not installed (agent_peers_install)";
    const std::string made = testing::MakeTempDir("codex_history_real");
    ASSERT_FALSE(made.empty());
    root_ = fs::canonical(made).string();
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    fs::create_directories(home_ + "/.codex");
    fs::create_directories(work_);
    std::ofstream(root_ + "/script.json") << kScript;

    procutil::Command cmd;
    cmd.program = "node";
    cmd.args = {kCodexPeers + "/fake_model.mjs", "--script", root_ + "/script.json"};
    cmd.stdoutMode = procutil::Output::kPipe;
    auto started = procutil::Process::Start(std::move(cmd));
    ASSERT_TRUE(started) << started.error().Message();
    model_ = std::move(*started);
    auto port = model_->Stdout()->ReadLine();
    ASSERT_TRUE(port && *port) << "the model endpoint did not start";
    std::ofstream(home_ + "/.codex/config.toml") << quorvane::testing::FakeCodexConfig(**port);
  }
  void TearDown() override {
    if (model_) {
      (void)model_->KillTree();
      (void)model_->Wait();
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs `codex exec --json <args>` in the work folder; gives the thread id it reported.
  std::string exec(const std::vector<std::string>& args) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
    procutil::Command cmd;
    cmd.program = bin_;
    cmd.args = {"exec", "--json", "--skip-git-repo-check"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.dir = work_;
    cmd.env = {{"HOME", home_},
               {"CODEX_HOME", home_ + "/.codex"},
               {"FAKE_MODEL_API_KEY", "dummy-key"},
               {"NO_COLOR", "1"}};
    cmd.stdoutMode = procutil::Output::kPipe;
    cmd.ctx = ctx;
    auto started = procutil::Process::Start(std::move(cmd));
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      return {};
    }
    std::string thread;
    while (auto line = (*started)->Stdout()->ReadLine()) {
      if (!*line) break;
      auto ev = nlohmann::json::parse(**line, nullptr, false);
      if (ev.is_object() && ev.value("type", "") == "thread.started") {
        thread = ev.value("thread_id", "");
      }
    }
    auto done = (*started)->Wait();
    cancel();
    EXPECT_TRUE(done) << done.error().Message();
    return thread;
  }

  std::string bin_;
  std::string root_, home_, work_;
  std::unique_ptr<procutil::Process> model_;
};

TEST_F(RealCodexHistory, ExecSessionIsListedAndOpened) {
  if (auto why = quorvane::testing::CodexSandboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string thread = exec({"Show the folder [fake:history]"});
  ASSERT_FALSE(thread.empty());
  ASSERT_EQ(exec({"resume", thread, "And now? [fake:reasoning]"}), thread);

  auto idx = NewCodexIndex(home_ + "/.codex/sessions");
  auto rows = idx->List(60);
  ASSERT_EQ(rows.size(), 1u);
  const SessionSummary& row = rows[0];
  EXPECT_EQ(row.ID, "cdx_" + thread);
  EXPECT_EQ(row.RemoteSessionID, thread);
  EXPECT_EQ(row.ProviderID, "codex");
  EXPECT_EQ(row.Source, "local");
  EXPECT_EQ(row.Workdir, work_);
  EXPECT_EQ(row.ProjectName, "work");
  EXPECT_EQ(row.Title, "Show the folder [fake:history]");
  EXPECT_EQ(row.Model, "gpt-6-sol");
  // Written moments ago, but the last record ends the turn.
  EXPECT_FALSE(row.Running);

  auto d = idx->Load(thread);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, "cdx_" + thread);
  EXPECT_EQ(d->Title, "Show the folder [fake:history]");
  EXPECT_EQ(d->Workdir, work_);
  EXPECT_EQ(d->Model, "gpt-6-sol");
  const auto& m = d->Messages;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].ID, "cm_1");
  EXPECT_EQ(m[0].Role, "user");
  EXPECT_EQ(m[0].Content, "Show the folder [fake:history]");
  EXPECT_EQ(m[1].Role, "assistant");
  EXPECT_EQ(m[1].Content, "Listed: history-ok");
  EXPECT_EQ(m[1].Thought, "Looking around first.");
  ASSERT_EQ(m[1].ToolSteps.size(), 1u);
  EXPECT_EQ(m[1].ToolSteps[0].ToolName, "exec_command");
  EXPECT_EQ(m[1].ToolSteps[0].Summary, "echo history-ok");
  EXPECT_EQ(m[2].Content, "And now? [fake:reasoning]");
  EXPECT_EQ(m[3].Content, "Reasoned answer.");
  EXPECT_EQ(m[3].Thought, "Thinking about the question.");
  EXPECT_TRUE(m[3].ToolSteps.empty());
  // The records' times keep the zone they were written in (UTC).
  EXPECT_FALSE(m[0].CreatedAt.local);
  EXPECT_EQ(m[0].CreatedAt.offsetSeconds, 0);
  EXPECT_LE(m[0].CreatedAt, m[3].CreatedAt);
}

}  // namespace
}  // namespace quorvane::discovery
