// The Agent Client Protocol client against a real agent on the protocol's own library
// (tests/peers/agents/acp_agent.mjs): turns and their events, session reuse, model and effort
// options, permission requests, cancel, resume fallbacks, recovery, start failures, runaway
// lines, a peer that stops reading, idle reaping, warm-ups and disk reloads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/timing.h"
#include "provider/agents/acp_agents.h"
#include "provider/acp/acp_client.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/agents/custom_agents.h"
#include "provider/registry.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace pt = provider::testing;

const std::string kAgent = QV_SOURCE_DIR "/tests/peers/agents/acp_agent.mjs";
const std::string kWrappers = QV_SOURCE_DIR "/tests/peers/agents/bin";

struct Turn {
  TurnOutcome outcome;
  std::vector<StreamEvent> events;

  std::vector<std::string> of(std::string_view type) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.type == type) out.push_back(e.text + (type == "tool" ? "|" + e.toolName : ""));
    }
    return out;
  }
  bool hasStatus(std::string_view text) const {
    for (const auto& s : of("status")) {
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// One agent program on the test's search path, with its configuration and log.
struct Agent {
  std::string name;
  std::string log;

  std::vector<json> entries() const {
    std::vector<json> out;
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  // The requests and notifications the agent received with this method.
  std::vector<json> received(const std::string& method) const {
    std::vector<json> out;
    for (const auto& e : entries()) {
      if (e.value("event", "") == "recv" && e.contains("message") &&
          e["message"].value("method", "") == method) {
        out.push_back(e["message"]);
      }
    }
    return out;
  }
  int starts() const {
    int n = 0;
    for (const auto& e : entries()) n += e.value("event", "") == "start";
    return n;
  }
  bool waitReceived(const std::string& method, size_t count, std::chrono::milliseconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (received(method).size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

Agent installAgent(const std::string& name, json config = json::object()) {
  Agent a{name, pt::TestRoot() + "/" + name + ".log"};
  std::filesystem::remove(a.log);
  config["log"] = a.log;
  const std::string cfg = pt::TestRoot() + "/" + name + ".json";
  std::ofstream(cfg, std::ios::trunc) << config.dump();
  pt::InstallFake(name, "if [ \"$1\" = --version ]; then echo '" + name + " 1.4.2'; exit 0; fi\n"
                        "FAKE_ACP_CONFIG=" + cfg + " QV_AGENT_PEERS_DIR=" QV_AGENT_PEERS_DIR
                        " exec node " + kAgent + " \"$@\"");
  return a;
}

std::shared_ptr<CustomACPProvider> customAgent(const std::string& id) {
  CustomACPAgentConfig cfg;
  cfg.id = id;
  cfg.name = "Agent " + id;
  cfg.command = id;
  auto valid = ValidateCustomACPAgent(cfg);
  EXPECT_TRUE(valid.has_value());
  return NewCustomACPProvider(*valid);
}

Turn run(AgentProvider& agent, TurnRequest req,
         const base::ContextPtr& ctx = base::Context::Background()) {
  Turn t;
  std::mutex mu;
  t.outcome = agent.RunTurn(ctx, req, [&](const StreamEvent& e) {
    std::lock_guard lock(mu);
    t.events.push_back(e);
  });
  return t;
}

TurnRequest prompt(std::string text, std::string session = "") {
  TurnRequest r;
  r.prompt = std::move(text);
  r.remoteSessionId = std::move(session);
  r.workdir = pt::TestRoot();
  return r;
}

std::shared_ptr<ACPClient> clientOf(const CustomACPProvider& p) {
  auto c = p.SharedClient();
  EXPECT_TRUE(c.has_value());
  return c ? *c : nullptr;
}

// ---- turns ----

TEST(ACPClient, TurnStreamsEachToolOnceAndTheNextTurnReusesProcessAndSession) {
  Agent agent = installAgent("acp-basic");
  auto provider = customAgent("acp-basic");
  auto reg = NewRegistry({provider}, nullptr, pt::LookPath());

  TurnRequest first = prompt("hello");
  first.model = "model-b-high";  // the effort rides on the model id
  Turn t1 = run(*provider, first);
  ASSERT_TRUE(t1.outcome.ok()) << t1.outcome.error->Message();
  EXPECT_THAT(t1.outcome.result.assistantText, StartsWith("Hello from the test agent. You said: hello."));
  const std::string session = t1.outcome.result.remoteSessionId;
  ASSERT_THAT(session, StartsWith("sess-"));
  ASSERT_FALSE(t1.events.empty());
  EXPECT_EQ(t1.events.front().text, "正在创建 Agent acp-basic 会话...");
  EXPECT_EQ(t1.events[1].type, "session");
  EXPECT_EQ(t1.events[1].remoteSessionId, session);
  EXPECT_EQ(t1.of("tool"), (std::vector<std::string>{"Run ls|execute", "Search files|search",
                                                      "File C:/repo/app.py|read"}));
  EXPECT_EQ(t1.of("thought"), (std::vector<std::string>{"Thinking it over."}));
  EXPECT_TRUE(t1.hasStatus("正在深度推理..."));
  std::string deltas;
  for (const auto& d : t1.of("delta")) deltas += d;
  EXPECT_EQ(std::string(base::TrimSpace(deltas)), t1.outcome.result.assistantText);

  // The grouped choice is sent by its option value; the effort through the effort option.
  auto configs = agent.received("session/set_config_option");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0]["params"]["configId"], "model");
  EXPECT_EQ(configs[0]["params"]["value"], "[\"provider\",\"model-b\"]");
  EXPECT_EQ(configs[1]["params"]["configId"], "thought_level");
  EXPECT_EQ(configs[1]["params"]["value"], "high");

  first.remoteSessionId = session;
  Turn t2 = run(*provider, first);
  ASSERT_TRUE(t2.outcome.ok()) << t2.outcome.error->Message();
  EXPECT_EQ(t2.outcome.result.remoteSessionId, session);
  EXPECT_EQ(agent.received("initialize").size(), 1u);
  EXPECT_EQ(agent.received("session/new").size(), 1u);
  EXPECT_TRUE(agent.received("session/resume").empty());
  EXPECT_EQ(agent.received("session/set_config_option").size(), 2u);  // nothing changed
  EXPECT_EQ(clientOf(*provider)->processStarts(), 1);

  // The model list's "default" asks for no model: no option is set for it.
  TurnRequest byDefault = prompt("as it is", session);
  byDefault.model = "default";
  Turn t3 = run(*provider, byDefault);
  ASSERT_TRUE(t3.outcome.ok()) << t3.outcome.error->Message();
  EXPECT_EQ(agent.received("session/set_config_option").size(), 2u);

  bool listed = false;
  for (const auto& row : reg->ListInfo()) {
    if (row.id != "acp-basic") continue;
    listed = true;
    EXPECT_TRUE(row.available);
    EXPECT_TRUE(row.custom);
    EXPECT_EQ(row.protocol, "acp");
    EXPECT_EQ(row.version, "acp-basic 1.4.2");
    EXPECT_TRUE(row.running);
    EXPECT_GT(row.pid, 0);
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(reg->StopProvider("acp-basic"));
  EXPECT_FALSE(reg->StopProvider("acp-basic"));
}

TEST(ACPClient, PermissionRequestsAndTheAgentsOtherRequests) {
  installAgent("acp-perm");
  auto provider = customAgent("acp-perm");
  auto reg = NewRegistry({provider}, nullptr, pt::LookPath());
  base::TimingTable timing = base::Timing();
  // Only the undecided question waits for its limit; the others are answered at once, so
  // their limit is only an upper bound that a loaded machine must not reach.
  const auto permissionLimit = [&](std::chrono::milliseconds limit) {
    base::TimingTable t = timing;
    t.acpPermissionTimeout = limit;
    base::SetTiming(t);
  };

  enum class Ask { kNone, kYes, kNo, kNever };
  struct Case {
    const char* name;
    std::string text;
    std::string mode;
    Ask ask;
    bool asked;
    std::string want;
  } cases[] = {
      {"approved", "[risky] go", "", Ask::kYes, true, "permission: selected allow-once"},
      {"denied", "[risky] go", "", Ask::kNo, true, "permission: selected reject-once"},
      {"undecided", "[risky] go", "", Ask::kNever, true, "permission: selected reject-once"},
      {"nobody to ask", "[risky] go", "", Ask::kNone, false, "permission: selected reject-once"},
      {"read-only", "[risky] go", "READONLY ", Ask::kYes, false,
       "permission: selected reject-once"},
      {"no reject option", "[risky-allow-only] go", "", Ask::kNo, true, "permission: cancelled"},
      {"file request", "[read-file] go", "", Ask::kNone, false, "read_text_file: error -32601"},
  };
  std::string session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    permissionLimit(c.ask == Ask::kNever ? 300ms : 60s);
    std::vector<ApprovalPrompt> asked;
    std::mutex mu;
    TurnRequest req = prompt(c.text, session);
    req.permissionMode = c.mode;
    if (c.ask != Ask::kNone) {
      req.approve = [&, ask = c.ask](const base::ContextPtr& ctx,
                                     const ApprovalPrompt& p) -> base::Result<bool> {
        {
          std::lock_guard lock(mu);
          asked.push_back(p);
        }
        if (ask == Ask::kNever) {
          ctx->Wait();
          return base::Fail(*ctx->Err());
        }
        return ask == Ask::kYes;
      };
    }
    Turn t = run(*provider, req);
    ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
    session = t.outcome.result.remoteSessionId;
    EXPECT_THAT(t.outcome.result.assistantText, HasSubstr(c.want));
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(asked[0].sessionId, session);
      EXPECT_EQ(asked[0].providerId, "acp-perm");
      EXPECT_EQ(asked[0].riskLevel, "critical");
      // The command the tool runs, not the title and the input's JSON after it.
      EXPECT_EQ(asked[0].command, "rm -rf /tmp/x");
    }
  }
  base::SetTiming(timing);
}

TEST(ACPClient, AQuestionIsWithdrawnWhenItsTurnOrTheAgentsRequestEnds) {
  const std::string asked = pt::TestRoot() + "/acp-withdraw.asked";
  Agent agent = installAgent("acp-withdraw", {{"withdrawWhenFile", asked}});
  auto provider = customAgent("acp-withdraw");
  auto reg = NewRegistry({provider}, nullptr, pt::LookPath());
  // The user's own limit is far off: only the withdrawal ends the question in time.
  base::TimingTable timing = base::Timing();
  base::TimingTable t0 = timing;
  t0.acpPermissionTimeout = 10min;
  base::SetTiming(t0);
  struct Case {
    const char* name;
    std::string text;
    std::string answer;  // in the turn's answer; empty: the turn ended before it
  } cases[] = {
      {"the turn ends", "[ask-and-leave] go", ""},
      {"the agent cancels its request", "[ask-then-withdraw] go", "permission: cancelled"},
  };
  size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(asked);
    auto withdrawn = std::make_shared<std::promise<bool>>();
    TurnRequest req = prompt(c.text);
    req.approve = [withdrawn, asked](const base::ContextPtr& ctx,
                                     const ApprovalPrompt&) -> base::Result<bool> {
      std::ofstream(asked) << "asked";
      const bool ended = ctx->WaitFor(60s);
      withdrawn->set_value(ended);
      return base::Fail(ctx->Err().value_or(base::Error("still asked")));
    };
    Turn t = run(*provider, req);
    ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
    if (!c.answer.empty()) EXPECT_THAT(t.outcome.result.assistantText, HasSubstr(c.answer));
    auto done = withdrawn->get_future();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // The agent hears the question withdrawn, not a decision.
    ++answered;
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<json> outcomes;
    while (std::chrono::steady_clock::now() < until) {
      outcomes.clear();
      for (const auto& e : agent.entries()) {
        if (e.value("event", "") == "permission") outcomes.push_back(e["outcome"]);
      }
      if (outcomes.size() >= answered) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(outcomes.size(), answered);
    EXPECT_EQ(outcomes.back().value("outcome", ""), "cancelled");
  }
  base::SetTiming(timing);
}

TEST(ACPClient, CancelSendsOneSessionCancelAndEndsTheTurnAtOnce) {
  Agent agent = installAgent("acp-cancel");
  auto provider = customAgent("acp-cancel");
  auto reg = NewRegistry({provider}, nullptr, pt::LookPath());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::promise<void> thinking;
  std::once_flag once;
  Turn t;
  std::thread turn([&, ctx = ctx] {
    t.outcome = provider->RunTurn(ctx, prompt("[hold] wait"), [&](const StreamEvent& e) {
      if (e.type == "thought") std::call_once(once, [&] { thinking.set_value(); });
    });
  });
  ASSERT_EQ(thinking.get_future().wait_for(20s), std::future_status::ready);
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel();
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 2s);
  ASSERT_FALSE(t.outcome.ok());
  EXPECT_EQ(t.outcome.error->Message(), "context canceled");
  const std::string session = t.outcome.result.remoteSessionId;
  ASSERT_FALSE(session.empty());

  // A later turn's prompt reaches the agent after any cancel sent before it.
  Turn next = run(*provider, prompt("after", session));
  ASSERT_TRUE(next.outcome.ok()) << next.outcome.error->Message();
  auto cancels = agent.received("session/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["sessionId"], session);
  EXPECT_FALSE(cancels[0].contains("id"));
}

// ---- sessions ----

TEST(ACPClient, ResumeFallsBackToLoadOnceAndForGood) {
  for (const char* mode : {"none", "method-not-found"}) {
    SCOPED_TRACE(mode);
    const std::string name = std::string("acp-load-") + (mode[0] == 'n' ? "a" : "b");
    Agent agent = installAgent(name, {{"resume", mode}});
    auto provider = customAgent(name);
    auto reg = NewRegistry({provider}, nullptr, pt::LookPath());
    Turn t1 = run(*provider, prompt("one", "old-1"));
    ASSERT_TRUE(t1.outcome.ok()) << t1.outcome.error->Message();
    EXPECT_TRUE(t1.hasStatus("正在连接原 Agent " + name + " 会话..."));
    Turn t2 = run(*provider, prompt("two", "old-2"));
    ASSERT_TRUE(t2.outcome.ok()) << t2.outcome.error->Message();
    // One refused resume, then loads only; the replayed history is not part of the answer.
    EXPECT_EQ(agent.received("session/resume").size(), 1u);
    EXPECT_EQ(agent.received("session/load").size(), 2u);
    EXPECT_THAT(t1.outcome.result.assistantText, ::testing::Not(HasSubstr("earlier answer")));
  }
}

TEST(ACPClient, LostSessionIsResumedOnceAndThePromptSentAgain) {
  Agent once = installAgent("acp-lost-once", {{"trajectoryNotFound", {{"session/prompt", 1}}}});
  auto p1 = customAgent("acp-lost-once");
  Agent always = installAgent("acp-lost-always",
                              {{"trajectoryNotFound", {{"session/prompt", "always"}}}});
  auto p2 = customAgent("acp-lost-always");
  auto reg = NewRegistry({p1, p2}, nullptr, pt::LookPath());

  Turn t1 = run(*p1, prompt("hi"));
  ASSERT_TRUE(t1.outcome.ok()) << t1.outcome.error->Message();
  EXPECT_EQ(once.received("session/prompt").size(), 2u);
  EXPECT_EQ(once.received("session/resume").size(), 1u);

  Turn t2 = run(*p2, prompt("hi"));
  ASSERT_FALSE(t2.outcome.ok());
  EXPECT_THAT(t2.outcome.error->Message(), HasSubstr("trajectory not found"));
  EXPECT_EQ(always.received("session/prompt").size(), 2u);

  // An error that reads the same after the turn's tools ran is the turn's end: the prompt is
  // not sent again, so no tool runs twice.
  Turn t3 = run(*p1, prompt("[fail-after-tools] build it"));
  ASSERT_FALSE(t3.outcome.ok());
  EXPECT_THAT(t3.outcome.error->Message(), HasSubstr("file not found"));
  EXPECT_FALSE(t3.of("tool").empty());
  EXPECT_EQ(once.received("session/prompt").size(), 3u);
  EXPECT_EQ(once.received("session/resume").size(), 1u);

  // Work the user never saw reached the agent's tools all the same: a tool call without a
  // title, a permission question answered without asking anyone.
  for (const char* marker : {"[lost-after-hidden-tool]", "[lost-after-permission]"}) {
    SCOPED_TRACE(marker);
    const size_t before = once.received("session/prompt").size();
    Turn t = run(*p1, prompt(std::string(marker) + " list it"));
    ASSERT_FALSE(t.outcome.ok());
    EXPECT_THAT(t.outcome.error->Message(), HasSubstr("trajectory not found"));
    EXPECT_EQ(once.received("session/prompt").size(), before + 1);
  }
  EXPECT_EQ(once.received("session/resume").size(), 1u);
}

TEST(ACPClient, AgentDeathBeforeAnyAnswerIsRecoveredOnlyThen) {
  Agent agent = installAgent("acp-die");
  auto provider = customAgent("acp-die");
  auto reg = NewRegistry({provider}, nullptr, pt::LookPath());
  auto client = clientOf(*provider);

  // Tool events went out before the death: nothing is sent again.
  Turn before = run(*provider, prompt("[die-before] x"));
  ASSERT_FALSE(before.outcome.ok());
  EXPECT_EQ(before.outcome.error->Message(), "acp connection closed");
  EXPECT_FALSE(before.hasStatus("进程断开"));
  EXPECT_EQ(agent.received("session/prompt").size(), 1u);

  Turn after = run(*provider, prompt("[die-after] x"));
  ASSERT_FALSE(after.outcome.ok());
  EXPECT_EQ(after.outcome.error->Message(), "acp connection closed");
  EXPECT_EQ(after.outcome.result.assistantText, "Hello");
  EXPECT_FALSE(after.hasStatus("进程断开"));

  // The next turn starts a new process.
  Turn again = run(*provider, prompt("fine"));
  ASSERT_TRUE(again.outcome.ok()) << again.outcome.error->Message();
  EXPECT_EQ(client->processStarts(), 3);
  EXPECT_EQ(agent.starts(), 3);
}

TEST(ACPClient, StartFailuresNameTheAgentAndItsLastWords) {
  base::TimingTable timing = base::Timing();
  struct Case {
    const char* name;
    json config;
    std::string want;  // "" = the turn works
    // The handshake's limit: only the mute agent's turn waits for it (and ends the same way
    // however loaded the machine is); the others must never reach theirs.
    std::chrono::milliseconds initLimit;
  } cases[] = {
      {"acp-init-exit", {{"initStderr", "cannot open workspace database"}, {"initExit", 4}},
       "acp-init-exit acp initialize failed: acp connection closed (cannot open workspace "
       "database)",
       60s},
      {"acp-init-mute", {{"ignoreInitialize", true}},
       "acp-init-mute acp initialize failed: context deadline exceeded", 1500ms},
      {"acp-banner", {{"banner", "agent v1 starting up"}}, "", 60s},
  };
  std::vector<std::shared_ptr<AgentProvider>> providers;
  for (const auto& c : cases) {
    installAgent(c.name, c.config);
    providers.push_back(customAgent(c.name));
  }
  auto reg = NewRegistry(providers, nullptr, pt::LookPath());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    base::TimingTable t0 = timing;
    t0.acpInitializeTimeout = cases[i].initLimit;
    // The wait for a failed agent's exit ends with the exit; its limit only bounds it.
    t0.acpInitExitWait = 30s;
    base::SetTiming(t0);
    Turn t = run(*providers[i], prompt("hi"));
    if (cases[i].want.empty()) {
      EXPECT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
    } else {
      ASSERT_FALSE(t.outcome.ok());
      EXPECT_EQ(t.outcome.error->Message(), cases[i].want);
      EXPECT_FALSE(reg->StopProvider(cases[i].name));  // nothing was kept running
    }
  }
  base::SetTiming(timing);
}

TEST(ACPClient, RunawayLineEndsTheAgentAndTheTurnSaysWhy) {
  Agent agent = installAgent("acp-big");
  auto provider = customAgent("acp-big");
  auto reg = NewRegistry({provider}, nullptr, pt::LookPath());
  // The agent is stopped for it, and the turn ends saying so: it is not sent again to an agent
  // that would likely write the same line.
  Turn big = run(*provider, prompt("[big-line] x"));
  ASSERT_FALSE(big.outcome.ok());
  EXPECT_EQ(big.outcome.error->Message(), "Agent acp-big 输出了超过 64 MiB 的单行内容，已被停止");
  EXPECT_EQ(big.outcome.error->Kind(), base::ErrorKind::kTooLarge);
  EXPECT_FALSE(big.hasStatus("进程断开"));
  EXPECT_EQ(agent.received("session/prompt").size(), 1u);
  Turn next = run(*provider, prompt("small"));
  ASSERT_TRUE(next.outcome.ok()) << next.outcome.error->Message();
  EXPECT_EQ(agent.starts(), 2);
}

// How many live processes run the agent installed as `name` (found by the configuration in
// their environment; an ended process that is not yet reaped has none).
int agentProcesses(const std::string& name) {
  const std::string mark = "FAKE_ACP_CONFIG=" + pt::TestRoot() + "/" + name + ".json";
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(f, var, '\0');) {
      if (var == mark) {
        ++n;
        break;
      }
    }
  }
  return n;
}

TEST(ACPClient, StopEndsAWriteBlockedOnAnAgentThatStoppedReading) {
  Agent agent = installAgent("acp-deaf");
  auto provider = customAgent("acp-deaf");
  auto reg = NewRegistry({provider}, nullptr, pt::LookPath());
  Turn first = run(*provider, prompt("[stop-reading] x"));
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.error->Message();
  const std::string session = first.outcome.result.remoteSessionId;

  // A turn whose prompt is far more than a pipe holds: once it says it is thinking it writes
  // the prompt, which the deaf agent never reads, so it cannot end by itself. (The second one
  // finds the pipe full of the first one's prompt and waits behind it.)
  struct Blocked {
    std::promise<void> prompting;
    std::future<TurnOutcome> outcome;
  };
  const auto startBlocked = [&](Blocked& b, base::ContextPtr ctx) {
    auto once = std::make_shared<std::once_flag>();
    b.outcome = std::async(std::launch::async, [&, ctx, once] {
      return provider->RunTurn(ctx, prompt(std::string(4 << 20, 'y'), session),
                               [&, once](const StreamEvent& e) {
                                 if (e.text.find("正在思考") == std::string::npos) return;
                                 std::call_once(*once, [&] { b.prompting.set_value(); });
                               });
    });
    ASSERT_EQ(b.prompting.get_future().wait_for(30s), std::future_status::ready)
        << "the turn never came to its prompt";
    ASSERT_TRUE(pt::WaitInputFull(static_cast<int>(clientOf(*provider)->runningProcess().second),
                                  30s))
        << "the agent's input never filled";
    EXPECT_EQ(b.outcome.wait_for(300ms), std::future_status::timeout);
  };
  // Waits for the turn's end; a turn that does not end is let go by a stop before failing.
  const auto ends = [&](Blocked& b, const char* after) {
    const bool ended = b.outcome.wait_for(15s) == std::future_status::ready;
    if (!ended) reg->StopProvider("acp-deaf");
    EXPECT_TRUE(ended) << "the blocked turn did not end after " << after;
    return ended;
  };

  // The user's cancel ends a turn whose prompt is being written; the agent stays.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Blocked cancelled;
  ASSERT_NO_FATAL_FAILURE(startBlocked(cancelled, ctx));
  cancel();
  ASSERT_TRUE(ends(cancelled, "its cancel"));
  TurnOutcome c = cancelled.outcome.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error->Message(), "context canceled");

  // The stop ends a turn queued behind that unfinished prompt at once, with the stop's error,
  // and nothing is started for it afterwards.
  Blocked stopped;
  ASSERT_NO_FATAL_FAILURE(startBlocked(stopped, base::Context::Background()));
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(reg->StopProvider("acp-deaf"));
  ASSERT_TRUE(ends(stopped, "the stop"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stopAt);
  RecordProperty("stop_to_turn_end_ms", static_cast<int>(took.count()));
  EXPECT_LT(took, 10s);
  TurnOutcome s = stopped.outcome.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->Message(), "Agent acp-deaf was stopped");

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (agentProcesses("acp-deaf") > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(agentProcesses("acp-deaf"), 0) << "the agent's processes did not end after the stop";
  EXPECT_FALSE(clientOf(*provider)->runningProcess().first);
  EXPECT_EQ(clientOf(*provider)->processStarts(), 1);
  EXPECT_EQ(agent.starts(), 1);
}

// ---- the idle supervisor, pins, warm-ups ----

TEST(ACPClient, IdleProcessesAreReapedUnlessPinned) {
  installAgent("acp-idle");
  auto provider = customAgent("acp-idle");
  auto clock = std::make_shared<base::TestClock>();
  auto reg = NewRegistry({provider}, clock, pt::LookPath());
  auto& sup = reg->host()->supervisor();

  ASSERT_TRUE(run(*provider, prompt("hi")).outcome.ok());
  ASSERT_TRUE(sup.acpRuntimeStatus("acp-idle").first);
  clock->Advance(14min);
  sup.reapIdleACPClients(15min);
  EXPECT_TRUE(sup.acpRuntimeStatus("acp-idle").first);
  clock->Advance(1min);
  sup.reapIdleACPClients(15min);
  EXPECT_FALSE(sup.acpRuntimeStatus("acp-idle").first);

  auto started = reg->StartProvider(base::Context::Background(), "acp-idle");
  ASSERT_TRUE(started.ok()) << started.error->Message();
  EXPECT_TRUE(started.info.running);
  EXPECT_GT(started.info.pid, 0);
  clock->Advance(24h);
  sup.reapIdleACPClients(15min);
  EXPECT_TRUE(sup.acpRuntimeStatus("acp-idle").first);
  reg->ShutdownAll();
  EXPECT_FALSE(sup.acpRuntimeStatus("acp-idle").first);
}

// Whether the process has ended: gone, or a zombie nobody has waited for yet.
bool processEnded(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
         stat[paren + 2] == 'X';
}

TEST(ACPClient, AWarmUpAsTheReapedProcessEndsStartsAnother) {
  // The warm-up comes the moment the reaped process is seen to have ended, while the reap is
  // still finishing: the sessions of that process no longer count as loaded.
  Agent agent = installAgent("acp-rewarm");
  auto provider = customAgent("acp-rewarm");
  auto clock = std::make_shared<base::TestClock>();
  auto reg = NewRegistry({provider}, clock, pt::LookPath());
  auto& sup = reg->host()->supervisor();
  auto client = clientOf(*provider);
  ASSERT_TRUE(client);

  Turn t = run(*provider, prompt("hi"));
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  const auto [running, pid] = sup.acpRuntimeStatus("acp-rewarm");
  ASSERT_TRUE(running);
  clock->Advance(15min);
  std::thread reap([&] { sup.reapIdleACPClients(15min); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!processEnded(pid) && std::chrono::steady_clock::now() < until) {
  }
  const bool ended = processEnded(pid);
  if (ended) client->warmSession(base::Context::Background(), t.outcome.result.remoteSessionId, pt::TestRoot());
  reap.join();
  ASSERT_TRUE(ended) << "the reaped process " << pid << " is still running";

  EXPECT_EQ(agent.starts(), 2);
  const auto resumed = agent.received("session/resume");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["params"].value("sessionId", ""), t.outcome.result.remoteSessionId);
  EXPECT_TRUE(sup.acpRuntimeStatus("acp-rewarm").first);
  reg->ShutdownAll();
}

TEST(ACPClient, WarmUpAndTurnShareOneResume) {
  // The warm-up's resume is answered once the turn has come to wait for it.
  const std::string hold = pt::TestRoot() + "/acp-warm.resume";
  Agent agent = installAgent("acp-warm", {{"resumeHoldFile", hold}});
  auto provider = customAgent("acp-warm");
  auto reg = NewRegistry({provider}, nullptr, pt::LookPath());
  std::thread warm([&] { reg->WarmSession("acp-warm", "old-w", pt::TestRoot()); });
  ASSERT_TRUE(agent.waitReceived("session/resume", 1));
  std::promise<void> waiting;
  std::once_flag once;
  std::thread release([&, f = waiting.get_future()] {
    f.wait_for(30s);  // let a turn that never waits go on too
    std::ofstream{hold};
  });
  Turn t;
  std::mutex mu;
  t.outcome = provider->RunTurn(base::Context::Background(), prompt("go", "old-w"),
                                [&](const StreamEvent& e) {
                                  if (e.text.find("正在复用预热中") != std::string::npos) {
                                    std::call_once(once, [&] { waiting.set_value(); });
                                  }
                                  std::lock_guard lock(mu);
                                  t.events.push_back(e);
                                });
  std::call_once(once, [&] { waiting.set_value(); });
  release.join();
  warm.join();
  ASSERT_TRUE(t.outcome.ok()) << t.outcome.error->Message();
  EXPECT_TRUE(t.hasStatus("正在复用预热中的 Agent acp-warm 会话..."));
  EXPECT_EQ(agent.received("session/resume").size(), 1u);

  // Warm-ups of nothing start nothing.
  reg->WarmSession("acp-warm", "  ", "");
  reg->WarmSession("ghost", "old-w", "");
  EXPECT_EQ(agent.received("session/resume").size(), 1u);
}

TEST(ACPClient, AntigravitySessionChangedOnDiskIsReloaded) {
  std::filesystem::create_symlink(kWrappers + "/agy", pt::BinDir() + "/agy");
  const std::string argvLog = pt::TestRoot() + "/agy.argv";
  const std::string agentLog = pt::TestRoot() + "/agy.log";
  const std::string cfg = pt::TestRoot() + "/agy.json";
  std::ofstream(cfg) << json{{"log", agentLog}}.dump();
  setenv("FAKE_ACP_ARGV_LOG", argvLog.c_str(), 1);
  setenv("FAKE_ACP_CONFIG", cfg.c_str(), 1);
  setenv("QV_AGENT_PEERS_DIR", QV_AGENT_PEERS_DIR, 1);
  Agent agent{"agy", agentLog};

  auto clock = std::make_shared<base::TestClock>();
  auto agy = std::make_shared<AntigravityProvider>();
  auto reg = NewRegistry({agy}, clock, pt::LookPath());
  const std::string conv = pt::HomeDir() + "/.gemini/antigravity/conversations";
  std::filesystem::create_directories(conv);
  std::ofstream(conv + "/desk-1.pb") << "v1";

  Turn t1 = run(*agy, prompt("one", "desk-1"));
  ASSERT_TRUE(t1.outcome.ok()) << t1.outcome.error->Message();
  // The desktop application writes the session; the bridge notices at its next turn.
  std::filesystem::last_write_time(conv + "/desk-1.pb",
                                   std::filesystem::file_time_type::clock::now() + 5s);
  clock->Advance(7s);
  Turn t2 = run(*agy, prompt("two", "desk-1"));
  ASSERT_TRUE(t2.outcome.ok()) << t2.outcome.error->Message();
  EXPECT_TRUE(t2.hasStatus("检测到 PC 端已更新 Antigravity 会话"));
  EXPECT_EQ(agent.received("session/resume").size(), 2u);

  // Read-only turns run on the agent that asks before it acts.
  TurnRequest ro = prompt("three", "desk-1");
  ro.permissionMode = "readonly";
  ASSERT_TRUE(run(*agy, ro).outcome.ok());
  std::vector<json> argvs;
  std::ifstream f(argvLog);
  for (std::string line; std::getline(f, line);) {
    json j = json::parse(line);
    if (!j["argv"].empty() && j["argv"][0] == "acp") argvs.push_back(j["argv"]);  // not probes
  }
  // Nothing else was busy at the reload: a fresh process read the disk.
  ASSERT_EQ(argvs.size(), 3u);
  EXPECT_EQ(argvs[0], json::array({"acp", "--app-data-dir", "antigravity",
                                   "--dangerously-skip-permissions", "--stdio"}));
  EXPECT_EQ(argvs[2], json::array({"acp", "--app-data-dir", "antigravity", "--stdio"}));
  unsetenv("FAKE_ACP_ARGV_LOG");
  unsetenv("FAKE_ACP_CONFIG");
}

}  // namespace
}  // namespace quorvane::provider
