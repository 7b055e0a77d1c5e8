// The OpenAI-compatible local API: its pure steps as tables, the key and sessions files, the
// per-key locks, and the two routes through the real HTTP server on loopback with the outbound
// client, streamed and whole, with a client that stops reading and one that hangs up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "base/timing.h"
#include "httpx/client.h"
#include "httpx/conn.h"
#include "httpx/server.h"
#include "provider/registry.h"
#include "server/gate/console_gate.h"
#include "server/gateway/gateway_key.h"
#include "server/gateway/gateway_routes.h"
#include "server/gateway/gateway_sessions.h"
#include "server/gateway/gateway_turn.h"
#include "server/server.h"
#include "server/testing/session_testing.h"
#include "support/scripted_provider.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::Eventually;
using sessiontest::Recorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ScriptedProvider;
using testsupport::ScriptedTurn;

// A fresh folder of one test, by its canonical path; removed with all in it when the test ends.
struct ScratchDir {
  explicit ScratchDir(const std::string& tag)
      : tmp("gw-" + tag), path(std::filesystem::canonical(tmp.path()).string()) {}
  const quorvane::testing::TempDir tmp;
  const std::string path;
};

// An agent that is registered but not installed.
class MissingAgent : public provider::AgentProvider {
 public:
  explicit MissingAgent(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  provider::ProviderInfo Info() const override {
    provider::ProviderInfo i;
    i.id = id_;
    i.name = id_;
    return i;
  }
  provider::TurnOutcome RunTurn(const base::ContextPtr&, const provider::TurnRequest&,
                                const provider::EventCallback&) override {
    provider::TurnOutcome o;
    o.error = base::Error(id_ + " was not found on this computer");
    return o;
  }

 private:
  std::string id_;
};

// An adapter that breaks its contract and throws out of its turn.
class ThrowingAgent : public MissingAgent {
 public:
  using MissingAgent::MissingAgent;
  provider::TurnOutcome RunTurn(const base::ContextPtr&, const provider::TurnRequest&,
                                const provider::EventCallback&) override {
    throw std::runtime_error("adapter bug");
  }
};

TEST(GatewayPure, ModelRoutes) {
  auto reg = provider::NewRegistry({std::make_shared<ScriptedProvider>("codex", std::vector<ScriptedTurn>{}),
                                    std::make_shared<ScriptedProvider>("claude", std::vector<ScriptedTurn>{}),
                                    std::make_shared<MissingAgent>("aaa")});
  struct Case {
    const char* model;
    const char* agent;  // nullptr: an error
    const char* modelId;
  } cases[] = {
      {"", "claude", ""},  // the available agent with the smallest id; "aaa" is not installed
      {"  ", "claude", ""},
      {"codex/default", "codex", ""},
      {"Codex", "codex", ""},
      {" CLAUDE / opus ", "claude", "opus"},
      {"codex/a/b", "codex", "a/b"},
      {"aaa", "aaa", ""},  // registered is enough
      {"/codex", nullptr, "unknown model route \"/codex\" (expected '<provider>' or '<provider>/<model>')"},
      {" nobody/x ", nullptr, "unknown model route \"nobody/x\" (expected '<provider>' or '<provider>/<model>')"},
      {"cod\"ex", nullptr, "unknown model route \"cod\\\"ex\" (expected '<provider>' or '<provider>/<model>')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto r = resolveGatewayModelRoute(c.model, *reg);
    if (c.agent == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.modelId);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->agentId, c.agent);
      EXPECT_EQ(r->modelId, c.modelId);
    }
  }
  auto none = provider::NewRegistry({std::make_shared<MissingAgent>("aaa")});
  auto r = resolveGatewayModelRoute("", *none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no available local agent provider found");
}

TEST(GatewayPure, PromptsAndContent) {
  using J = base::Json;
  const J parts = J::parse(R"([{"type":"text","text":"one"},{"type":"image_url","image_url":{}},
                               {"text":""},{"text":5},"loose",{"type":"text","text":"two"}])");
  EXPECT_EQ(extractMsgContent(parts), "one\ntwo");
  EXPECT_EQ(extractMsgContent(J("x")), "x");
  EXPECT_EQ(extractMsgContent(J(42)), "");
  EXPECT_EQ(extractMsgContent(J()), "");

  struct Case {
    std::vector<GatewayChatMsg> msgs;
    bool resume;
    std::string want;
  } cases[] = {
      {{}, false, ""},
      {{{"user", J("hi")}}, false, "hi"},
      {{{"system", J("")}, {"user", J(" hi ")}}, false, "hi"},  // one non-blank message
      {{{"system", J("be brief")}, {"user", J("hi")}}, false, "[system]\nbe brief\n\n[user]\nhi"},
      {{{" Assistant ", J("a")}}, false, "[assistant]\na"},  // a lone non-user message keeps its line
      {{{"user", J("q1")}, {"assistant", J("a1")}, {"USER", J("q2")}, {"assistant", J(" ")}}, true, "q2"},
      {{{"system", J("s")}, {"assistant", J("a")}}, true, "[system]\ns\n\n[assistant]\na"},
      {{{"user", J("  ")}, {"system", J(nullptr)}}, false, ""},
      {{{"user", parts}}, false, "one\ntwo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(buildGatewayPrompt(c.msgs, c.resume), c.want);
  }
}

TEST(GatewayPure, PermissionModesFailClosed) {
  for (const char* m : {"", " readonly ", "READ-ONLY", "read_only", "ReadOnly"}) {
    EXPECT_EQ(resolveGatewayPermissionMode(m).value_or("?"), "readonly") << m;
  }
  EXPECT_EQ(resolveGatewayPermissionMode(" Full ").value_or("?"), "full");
  for (const char* m : {"ful", "yolo", "read only"}) {
    auto r = resolveGatewayPermissionMode(m);
    ASSERT_FALSE(r) << m;
    EXPECT_THAT(r.error().Message(), HasSubstr("(expected 'readonly' or 'full')"));
  }
  EXPECT_EQ(resolveGatewayPermissionMode("fulL!").error().Message(),
            "unknown permission_mode \"full!\" (expected 'readonly' or 'full')");
}

TEST(GatewayPure, CompletionIdsAreVersion4) {
  for (int i = 0; i < 50; ++i) {
    const std::string id = newCompletionID();
    ASSERT_EQ(id.size(), 9u + 12u);
    EXPECT_THAT(id, ::testing::MatchesRegex("chatcmpl-[0-9a-f]{8}-[0-9a-f]{3}"));
  }
  EXPECT_NE(newCompletionID(), newCompletionID());
}

httpx::Request gatewayRequest(std::initializer_list<std::pair<const char*, const char*>> headers) {
  auto r = sessiontest::BareRequest("GET", "/local/v1/models", "127.0.0.1:7890", "127.0.0.1:5000");
  for (auto [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(GatewayKeyCheck, PresentedKeys) {
  const std::string key = "qv-local-0123456789abcdef0123456789abcdef";
  const std::string bearer = "Bearer " + key;
  const std::string lower = "bearer   " + key + " ";
  const std::string shorter = "Bearer " + key.substr(0, key.size() - 1);
  const std::string other = "Token " + key;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  } cases[] = {
      {"x-api-key", {{"X-API-Key", " " + key + " "}}, true},
      {"bearer", {{"Authorization", bearer}}, true},
      {"lower-case scheme, blanks", {{"Authorization", lower}}, true},
      {"blank x-api-key falls back", {{"X-API-Key", "  "}, {"Authorization", bearer}}, true},
      {"other scheme", {{"Authorization", other}}, false},
      {"key alone", {{"Authorization", key}}, false},
      {"one character short", {{"Authorization", shorter}}, false},
      {"wrong x-api-key beside right bearer", {{"X-API-Key", key + "x"}, {"Authorization", bearer}}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gatewayRequest({});
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    Recorder w;
    EXPECT_EQ(checkGatewayAuth(w, r, key), c.pass);
    if (!c.pass) {
      EXPECT_EQ(w.Status(), 401);
      EXPECT_EQ(w.Body(),
                "{\"error\":{\"message\":\"Invalid or missing local Quorvane gateway API key "
                "(Authorization: Bearer \\u003ckey\\u003e)\",\"type\":\"authentication_error\"}}\n");
      EXPECT_THAT(w.Body(), ::testing::Not(HasSubstr(key.substr(9))));
    }
  }
  // Without a key nothing passes, not even an empty presentation.
  auto r = gatewayRequest({});
  Recorder w;
  EXPECT_FALSE(checkGatewayAuth(w, r, ""));
}

TEST(GatewayKeyCheck, CrossOriginHeaders) {
  const std::string allowHeaders =
      "Content-Type, Authorization, X-API-Key, X-Quorvane-Session-Key, X-Quorvane-Mode, "
      "X-Quorvane-Workdir";
  struct Case {
    const char* origin;  // nullptr: none
    const char* echoed;  // nullptr: no Allow-Origin
  } cases[] = {
      {"http://localhost:5173", "http://localhost:5173"},
      {" https://127.0.0.1 ", "https://127.0.0.1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"app://anything", "app://anything"},
      {nullptr, nullptr},
      {"http://example.com", nullptr},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin ? c.origin : "(none)");
    auto r = gatewayRequest({});
    if (c.origin) r.header.Set("Origin", c.origin);
    Recorder w;
    w.Header().Set("Access-Control-Allow-Methods", "stale");
    writeGatewayCORS(w, r);
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Headers"), allowHeaders);
    EXPECT_EQ(w.Header().Values("Access-Control-Allow-Methods"),
              std::vector<std::string>{"GET, POST, OPTIONS"});
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Credentials"), "");
    if (c.echoed) {
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), c.echoed);
      EXPECT_EQ(w.Header().Get("Vary"), "Origin");
    } else {
      EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), "");
      EXPECT_EQ(w.Header().Get("Vary"), "");
    }
  }
}

mode_t fileMode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> corruptCopies(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(name + ".corrupt-", 0) == 0) out.push_back(n);
  }
  return out;
}

TEST(GatewayFiles, KeyFileIsMadeKeptAndRepaired) {
  const ScratchDir scratch("key");
  const std::string dir = scratch.path + "/data";
  const std::string path = dir + "/gateway_key.txt";
  GatewayKey first;
  EXPECT_EQ(first.getGatewayKey(), "");
  first.load("  ");  // a blank folder changes nothing
  EXPECT_EQ(first.getGatewayKey(), "");
  first.load(dir);
  const std::string key = first.getGatewayKey();
  EXPECT_THAT(key, ::testing::MatchesRegex("qv-local-[0-9a-f]{32}"));
  EXPECT_EQ(*base::ReadFile(path), key + "\n");
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(dir), 0700u);

  GatewayKey again;
  again.load(dir);
  EXPECT_EQ(again.getGatewayKey(), key);

  ASSERT_TRUE(base::WriteFileInPlace(path, "  my own key \n\n"));
  again.load(dir);
  EXPECT_EQ(again.getGatewayKey(), "my own key");

  ASSERT_TRUE(base::WriteFileInPlace(path, " \n"));  // blank: just replaced
  again.load(dir);
  EXPECT_THAT(again.getGatewayKey(), ::testing::MatchesRegex("qv-local-[0-9a-f]{32}"));
  EXPECT_NE(again.getGatewayKey(), key);
  EXPECT_TRUE(corruptCopies(dir, "gateway_key.txt").empty());

  // Unreadable (here: a folder in its place): moved aside, then a new key.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path + "/inside");
  GatewayKey repaired;
  repaired.load(dir);
  EXPECT_THAT(repaired.getGatewayKey(), ::testing::MatchesRegex("qv-local-[0-9a-f]{32}"));
  EXPECT_EQ(*base::ReadFile(path), repaired.getGatewayKey() + "\n");
  EXPECT_EQ(corruptCopies(dir, "gateway_key.txt").size(), 1u);
}

base::Json readJSON(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << path;
  return base::ParseJson(text.value_or("")).value_or(base::Json());
}

TEST(GatewayFiles, SessionsTableCapsAt200AndSurvivesReload) {
  const ScratchDir scratch("sess");
  const std::string dir = scratch.path;
  const std::string path = dir + "/gateway_sessions.json";
  GatewaySessions s;
  s.load(dir);
  s.saveGatewaySession("", "codex", "t1", dir);  // no key: nothing
  s.saveGatewaySession("k", "codex", "", dir);   // no agent session: nothing
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(base::FileExists(path));

  // The first key is held while it is evicted: its lock stays, in use.
  auto held = s.lockGatewaySession("key-000");
  for (int i = 0; i <= 200; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key-%03d", i);
    s.saveGatewaySession(key, "codex", "thread-" + std::to_string(i), dir);
  }
  EXPECT_EQ(s.size(), 200u);
  EXPECT_FALSE(s.find("key-000"));
  ASSERT_TRUE(s.find("key-200"));
  EXPECT_EQ(s.lockEntries(), 1u);
  { auto moved = std::move(held); }
  EXPECT_EQ(s.lockEntries(), 0u);

  const base::Json doc = readJSON(path);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 200u);
  EXPECT_EQ(doc.begin().key(), "key-001");  // members in key order
  const auto& e = doc["key-200"];
  EXPECT_EQ(e["ProviderID"], "codex");
  EXPECT_EQ(e["RemoteSessionID"], "thread-200");
  EXPECT_EQ(e["Workdir"], dir);
  EXPECT_TRUE(base::ParseRFC3339(e["UpdatedAt"].get<std::string>()));
  EXPECT_THAT(*base::ReadFile(path), HasSubstr("{\n  \"key-001\": {\n    \"ProviderID\""));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_FALSE(base::FileExists(path + ".tmp"));

  GatewaySessions reloaded;
  reloaded.load(dir);
  EXPECT_EQ(reloaded.size(), 200u);
  EXPECT_EQ(reloaded.find("key-200")->RemoteSessionID, "thread-200");
  // Another agent's session under the same key replaces the entry.
  reloaded.saveGatewaySession("key-200", "claude", "c-1", "/w");
  EXPECT_EQ(reloaded.find("key-200")->ProviderID, "claude");
  EXPECT_EQ(readJSON(path)["key-200"]["RemoteSessionID"], "c-1");
}

TEST(GatewayFiles, OverlongSessionKeysAreNeitherStoredNorLoaded) {
  const ScratchDir scratch("longkeys");
  const std::string dir = scratch.path;
  const std::string path = dir + "/gateway_sessions.json";
  const std::string longest(kGatewaySessionKeyMax, 'k');
  const std::string tooLong(kGatewaySessionKeyMax + 1, 'k');
  const base::Json entry{{"ProviderID", "codex"}, {"RemoteSessionID", "t"}, {"Workdir", "/w"},
                         {"UpdatedAt", "2026-01-02T03:04:05Z"}};
  // A table written before keys had a limit: its overlong keys can never be asked for again.
  ASSERT_TRUE(base::WriteFileInPlace(
      path, base::EncodeJson(base::Json{{longest, entry}, {tooLong, entry}, {"short", entry}})));
  GatewaySessions s;
  s.load(dir);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.find(longest));
  EXPECT_FALSE(s.find(tooLong));
  s.saveGatewaySession(tooLong + "x", "codex", "t2", dir);
  EXPECT_EQ(s.size(), 2u);
  s.saveGatewaySession("short", "codex", "t3", dir);
  const base::Json doc = readJSON(path);
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_FALSE(doc.contains(tooLong));
  EXPECT_EQ(doc["short"]["RemoteSessionID"], "t3");
}

TEST(GatewayFiles, CorruptSessionsFileIsMovedAsideAndFailedRenameStillWrites) {
  const ScratchDir scratch("corrupt");
  const std::string dir = scratch.path;
  const std::string path = dir + "/gateway_sessions.json";
  const std::string good =
      R"("ok": {"ProviderID": "codex", "RemoteSessionID": "t", "Workdir": "/w", "UpdatedAt": ""})";
  // A file that is not a table, and tables with an entry that does not decode: each is moved
  // aside whole (its good entries still load), so the next save drops nothing unseen.
  struct Case {
    std::string text;
    size_t loaded;
  };
  const Case cases[] = {
      {"{not json", 0},
      {"[1,2]", 0},
      {"{" + good + R"(, "bad": {"ProviderID": 7, "RemoteSessionID": "t", "Workdir": "/w"}})", 1},
      {"{" + good + R"(, "bad": "codex"})", 1},
      {R"({"bad": {"ProviderID": "codex", "RemoteSessionID": "t", "UpdatedAt": "yesterday"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(base::WriteFileInPlace(path, c.text));
    GatewaySessions s;
    s.load(dir);
    EXPECT_EQ(s.size(), c.loaded);
    EXPECT_FALSE(base::FileExists(path));
    auto copies = corruptCopies(dir, "gateway_sessions.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(*base::ReadFile(dir + "/" + copies[0]), c.text);
    for (const auto& n : copies) std::filesystem::remove(dir + "/" + n);
  }

  GatewaySessions s;
  s.load(dir);
  s.saveGatewaySession("a", "codex", "t-old", dir);
  GatewayFileOps ops = defaultGatewayFileOps();
  std::atomic<int> renames{0};
  std::string temporary;
  ops.rename = [&](const std::string& from, const std::string&) -> base::Status {
    ++renames;
    temporary = from;
    return base::Fail("rename refused");
  };
  s.setFileOps(ops);
  s.saveGatewaySession("a", "codex", "t-new", dir);
  EXPECT_EQ(renames.load(), 1);
  // The temporary file is named as every store's, which a start removes when a save was cut.
  const std::string prefix = path + ".tmp." + std::to_string(::getpid()) + ".";
  ASSERT_EQ(temporary.rfind(prefix, 0), 0u) << temporary;
  EXPECT_THAT(temporary.substr(prefix.size()), ::testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ(readJSON(path)["a"]["RemoteSessionID"], "t-new");
  EXPECT_FALSE(base::FileExists(path + ".tmp"));

  // A failed ".tmp" write writes nothing; the table stays current and the next save catches up.
  GatewayFileOps failing = defaultGatewayFileOps();
  failing.write = [](const std::string&, std::string_view) -> base::Status {
    return base::Fail("disk full");
  };
  s.setFileOps(failing);
  s.saveGatewaySession("b", "codex", "t-b", dir);
  EXPECT_FALSE(readJSON(path).contains("b"));
  EXPECT_EQ(s.find("b")->RemoteSessionID, "t-b");
  s.setFileOps(defaultGatewayFileOps());
  s.saveGatewaySession("c", "codex", "t-c", dir);
  EXPECT_TRUE(readJSON(path).contains("b"));
}

TEST(GatewayLocks, SameKeyWaitsOtherKeysDoNotAndEntriesAreCounted) {
  GatewaySessions s;
  EXPECT_EQ(s.lockEntries(), 0u);
  { auto none = s.lockGatewaySession(""); }
  EXPECT_EQ(s.lockEntries(), 0u);

  auto a = std::make_unique<GatewaySessions::KeyLock>(s.lockGatewaySession("k"));
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    auto again = s.lockGatewaySession("k");
    second = true;
  });
  auto other = s.lockGatewaySession("other");  // another key does not wait
  // The waiter counts as a user of the key's entry while it waits.
  ASSERT_TRUE(Eventually("two session lock entries", [&] { return s.lockEntries() == 2u; }));
  EXPECT_FALSE(second.load());
  a.reset();
  waiter.join();
  EXPECT_TRUE(second.load());
  EXPECT_EQ(s.lockEntries(), 1u);  // only "other" is held
}

// A reply writer whose writes wait while it is closed, like a client that stopped reading.
class StallingWriter : public Recorder {
 public:
  base::Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    lock.unlock();
    return Recorder::Write(data);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForWrites(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, quorvane::testing::kWaitDeadline, [&] { return writes_ >= n; });
  }

 private:
  std::mutex mu_;  // guards open_ and writes_
  std::condition_variable cv_;
  bool open_ = false;
  int writes_ = 0;
};

TEST(GatewayTurnBuffer, AClientPastTheCapLosesItsTurnOneThatReadsLosesNothing) {
  auto ev = [](std::string text) { return sessiontest::ev("delta", std::move(text)); };
  ScriptedTurn many;
  many.match = "many";
  for (int i = 0; i < 200; ++i) many.events.push_back(ev(fmt::format("d{:03d} ", i)));
  many.answer = "ok";
  ScriptedTurn flood = many;
  flood.match = "flood";
  flood.blockUntilCancelled = true;
  auto agent = std::make_shared<ScriptedProvider>("scripted", std::vector<ScriptedTurn>{many, flood},
                                                  "", testsupport::ScriptedOptions{{}, true});
  GatewaySessions sessions;
  base::TaskGroup tasks;
  auto turn = [&](const std::string& prompt) {
    GatewayTurn t;
    t.provider = agent;
    t.agentId = "scripted";
    t.stream = true;
    t.request.prompt = prompt;
    return t;
  };

  // Stalled from its first write: the buffer (4 KiB) fills, the turn is cancelled at once, and
  // the stream goes no further once the write comes back.
  {
    StallingWriter w;
    auto r = sessiontest::BareRequest("POST", "/local/v1/chat/completions", "127.0.0.1", "127.0.0.1:1");
    std::thread call([&] { executeGatewayTurn({sessions, tasks, 4096}, w, r, turn("flood")); });
    ASSERT_TRUE(w.WaitForWrites(1));
    ASSERT_TRUE(Eventually("one agent request", [&] { return agent->Requests().size() == 1; }));
    EXPECT_TRUE(Eventually("the agent turn to be cancelled",
        [&] { return agent->Running() == 0; }));  // cancelled, not ended
    w.Open();
    call.join();
    EXPECT_THAT(w.Body(), ::testing::Not(HasSubstr("[DONE]")));
  }
  // A client that reads late but reads: every delta arrives, in order.
  {
    StallingWriter w;
    auto r = sessiontest::BareRequest("POST", "/local/v1/chat/completions", "127.0.0.1", "127.0.0.1:1");
    std::thread call([&] { executeGatewayTurn({sessions, tasks, 1 << 20}, w, r, turn("many")); });
    ASSERT_TRUE(w.WaitForWrites(1));
    ASSERT_TRUE(Eventually("a second agent request",
        [&] { return agent->Requests().size() == 2; }));
    EXPECT_TRUE(Eventually("the agent turn to end",
        [&] { return agent->Running() == 0; }));  // the agent did not wait
    w.Open();
    call.join();
    std::string got;
    for (size_t at = 0; (at = w.Body().find("\"content\":\"", at)) != std::string::npos; ++at) {
      got += w.Body().substr(at + 11, 5);
    }
    std::string want;
    for (int i = 0; i < 200; ++i) want += fmt::format("d{:03d} ", i);
    EXPECT_EQ(got, want);
    EXPECT_THAT(w.Body(), HasSubstr("data: [DONE]\n\n"));
  }
  tasks.Shutdown();
}

// The whole program's HTTP side on a loopback port, with scripted agents.
class GatewayHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::Timing();
    base::TimingTable t = saved_;
    // A client that stops reading is cut off soon, though not before the other turns of the
    // stalled-client test have streamed on a busy machine (10 s was seen to pass there).
    t.httpWriteStall = 20s;
    base::SetTiming(t);
    dir_ = scratch_.path;
    work_ = dir_ + "/work";
    std::filesystem::create_directories(work_);
    // Only the stalled-client test needs the flood (megabytes of text).
    const bool flood = std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name())
                           .starts_with("AStalled");
    agent_ = std::make_shared<ScriptedProvider>(
        "scripted", Script(flood), "Scripted",
        testsupport::ScriptedOptions{{provider::ModelOption{"m1", "M1", {}, ""}}, true});
    other_ = std::make_shared<ScriptedProvider>("other", Script(/*flood=*/false));
    registry_ = provider::NewRegistry({agent_, other_, std::make_shared<MissingAgent>("zz"),
                                       std::make_shared<ThrowingAgent>("yy")});
    ServerConfig config;
    config.deviceName = "test-pc";
    config.version = "0.0.1";
    config.allowedDirs = {work_};
    config.registry = registry_;
    config.dataDir = dir_ + "/data";
    srv_ = Server::New(std::move(config));
    key_ = srv_->gatewayKeyForTest().getGatewayKey();
    auto l = httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    http_ = std::make_unique<httpx::Server>(srv_->AsHandler());
    serving_ = std::thread([this] { (void)http_->Serve(*listener_); });
  }
  void TearDown() override {
    for (const char* g : {"hold", "hold2"}) {
      agent_->Release(g);
      other_->Release(g);
    }
    http_->Shutdown();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(Eventually("the running tasks to end",
        [&] { return srv_->runningTasksForTest() == 0; }, 10s));
    srv_.reset();
    base::SetTiming(saved_);
  }

  static std::vector<ScriptedTurn> Script(bool withFlood) {
    auto ev = [](const char* type, std::string text, std::string remote = "") {
      return sessiontest::ev(type, std::move(text), "", std::move(remote));
    };
    ScriptedTurn think;
    think.match = "think";
    think.events = {ev("status", "working"), ev("thought", "hmm"), ev("session", "", "sess-1"),
                    ev("delta", "Hel"), ev("tool", "ls"), ev("thought", " more"), ev("delta", "lo")};
    think.answer = "Hello";
    think.sessionId = "sess-1";
    ScriptedTurn fail;
    fail.match = "fail";
    fail.events = {ev("delta", "partial")};
    fail.failWith = "agent crashed";
    ScriptedTurn hold;
    hold.match = "hold";
    hold.events = {ev("session", "", "sess-hold"), ev("delta", "waiting")};
    hold.gate = "hold";
    hold.answer = "released";
    // One piece of text that the request's buffer takes whole (below its cap, so that the turn
    // is not cancelled for a full buffer before its first write) and that is far more than a
    // loopback connection holds: the reply's first write waits for a client that never reads.
    // Then the turn waits for its end.
    ScriptedTurn flood;
    flood.match = "flood";
    if (withFlood) flood.events.push_back(ev("delta", std::string(7 << 20, 'x')));
    flood.blockUntilCancelled = true;
    ScriptedTurn block;
    block.match = "block";
    block.events = {ev("delta", "first")};
    block.blockUntilCancelled = true;
    ScriptedTurn echo;
    echo.events = {ev("delta", "{prompt}|{model}|{remoteSessionId}")};
    echo.answer = "{prompt}|{model}|{remoteSessionId}";
    echo.sessionId = "echo-session";
    return {think, fail, hold, flood, block, echo};
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->Port()) + std::string(path);
  }
  httpx::ClientRequest chat(const base::Json& body,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            bool withKey = true) {
    httpx::ClientRequest req;
    req.method = "POST";
    req.url = url("/local/v1/chat/completions");
    if (withKey) req.headers.push_back({"Authorization", "Bearer " + key_});
    req.headers.push_back({"Content-Type", "application/json"});
    for (auto& h : headers) req.headers.push_back(std::move(h));
    req.body = body.is_string() ? body.get<std::string>() : base::EncodeJson(body);
    req.timeout = 20s;
    return req;
  }
  httpx::ClientResponse fetch(const httpx::ClientRequest& req) {
    auto res = httpx::Fetch(base::Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : httpx::ClientResponse{};
  }
  static base::Json user(const std::string& text) {
    return base::Json::array({base::Json{{"role", "user"}, {"content", text}}});
  }
  // The "data: " payloads of an event stream, in order.
  static std::vector<std::string> frames(const std::string& body) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < body.size()) {
      const size_t end = body.find("\n\n", at);
      if (end == std::string::npos) break;
      std::string f = body.substr(at, end - at);
      EXPECT_EQ(f.rfind("data: ", 0), 0u) << f;
      out.push_back(f.substr(6));
      at = end + 2;
    }
    EXPECT_EQ(at, body.size()) << "a stream ends after a whole frame";
    return out;
  }

  base::TimingTable saved_;
  const ScratchDir scratch_{"http"};
  std::string dir_, work_, key_;
  std::shared_ptr<ScriptedProvider> agent_, other_;
  std::shared_ptr<provider::Registry> registry_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<httpx::Listener> listener_;
  std::unique_ptr<httpx::Server> http_;
  std::thread serving_;
};

TEST_F(GatewayHttpTest, ModelsListsAvailableAgentsAndTheirModels) {
  httpx::ClientRequest req;
  req.url = url("/local/v1/models");
  req.headers = {{"X-API-Key", key_}, {"Origin", "http://localhost:5173"}};
  auto res = fetch(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  const base::Json doc = *base::ParseJson(res.body);
  EXPECT_EQ(doc["object"], "list");
  std::vector<std::string> ids;
  for (const auto& c : doc["data"]) {
    ids.push_back(c["id"]);
    EXPECT_EQ(c["object"], "model");
    EXPECT_EQ(c["created"], doc["data"][0]["created"]);
  }
  EXPECT_THAT(ids, ElementsAre("other", "scripted", "scripted/m1"));  // "zz" is not installed
  EXPECT_EQ(doc["data"][2]["owned_by"], "scripted");

  // Without the key: the 401 object, with the cross-origin headers; the key is never echoed.
  req.headers = {{"Authorization", "Bearer qv-local-wrong"}, {"Origin", "http://localhost:5173"}};
  res = fetch(req);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(base::ParseJson(res.body)->at("error").at("type"), "authentication_error");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

  // Every other path or method under the prefix: 404, also with the headers.
  for (auto [method, path] : {std::pair{"GET", "/local/v1/chat/completions"},
                              std::pair{"POST", "/local/v1/models"},
                              std::pair{"GET", "/local/v1/embeddings"}}) {
    httpx::ClientRequest miss;
    miss.method = method;
    miss.url = url(path);
    miss.headers = {{"X-API-Key", key_}};
    auto r = fetch(miss);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  }

  // The preflight: 204 with the headers, no key needed.
  httpx::ClientRequest pre;
  pre.method = "OPTIONS";
  pre.url = url("/local/v1/chat/completions");
  pre.headers = {{"Origin", "http://localhost:5173"}};
  res = fetch(pre);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_THAT(res.Header("Access-Control-Allow-Headers"), HasSubstr("X-Quorvane-Session-Key"));
}

TEST_F(GatewayHttpTest, RequestErrorsBeforeTheTurn) {
  struct Case {
    const char* name;
    base::Json body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string message;
  } cases[] = {
      {"not JSON", base::Json("{"), {}, 400, "invalid json"},
      {"an array", base::Json("[]"), {}, 400, "invalid json"},
      {"model not text", {{"model", 5}, {"messages", user("hi")}}, {}, 400, "invalid json"},
      {"stream not boolean", {{"stream", "yes"}, {"messages", user("hi")}}, {}, 400, "invalid json"},
      {"messages not a list", {{"messages", "hi"}}, {}, 400, "invalid json"},
      {"unknown route", {{"model", "nobody"}, {"messages", user("hi")}}, {}, 400,
       "unknown model route \"nobody\" (expected '<provider>' or '<provider>/<model>')"},
      {"mode typo in the body", {{"permission_mode", "ful"}, {"messages", user("hi")}}, {}, 400,
       "unknown permission_mode \"ful\" (expected 'readonly' or 'full')"},
      {"mode typo in the header", {{"messages", user("hi")}}, {{"X-Quorvane-Mode", "Fulll"}}, 400,
       "unknown permission_mode \"fulll\" (expected 'readonly' or 'full')"},
      {"folder outside", {{"workdir", "/"}, {"messages", user("hi")}}, {}, 403,
       "workdir is outside allowed whitelist"},
      {"folder outside, header", {{"messages", user("hi")}}, {{"X-Quorvane-Workdir", "/etc"}}, 403,
       "workdir is outside allowed whitelist"},
      {"blank messages", {{"messages", base::Json::array({base::Json{{"role", "user"}, {"content", " "}}})}},
       {}, 400, "messages cannot be empty"},
      {"no messages", {{"model", nullptr}}, {}, 400, "messages cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = fetch(chat(c.body, c.headers));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, base::EncodeJson(base::Json{{"error", {{"message", c.message}}}}) + "\n");
    EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  }
  // The key is checked before the body is read: a bad body without the key is a 401.
  auto res = fetch(chat(base::Json("{"), {}, /*withKey=*/false));
  EXPECT_EQ(res.status, 401);
  EXPECT_TRUE(agent_->Requests().empty());
}

TEST_F(GatewayHttpTest, WholeReplyCarriesReasoningAndSessionAndSavesIt) {
  auto res = fetch(chat({{"model", "scripted/m1"},
                         {"messages", user("think hard")},
                         {"session_key", " k1 "},
                         {"reasoning_effort", "high"},
                         {"temperature", 0.2},
                         {"tools", base::Json::array()}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const base::Json doc = *base::ParseJson(res.body);
  EXPECT_THAT(doc["id"].get<std::string>(), ::testing::MatchesRegex("chatcmpl-[0-9a-f]{8}-[0-9a-f]{3}"));
  EXPECT_EQ(doc["object"], "chat.completion");
  EXPECT_EQ(doc["model"], "scripted/m1");
  EXPECT_EQ(doc["quorvane_session_id"], "sess-1");
  EXPECT_FALSE(doc.contains("usage"));
  EXPECT_EQ(doc["choices"][0]["message"],
            (base::Json{{"role", "assistant"}, {"content", "Hello"}, {"reasoning_content", "hmm more"}}));
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "stop");
  const auto req = agent_->Requests().back();
  EXPECT_EQ(req.prompt, "think hard");
  EXPECT_EQ(req.model, "m1");
  EXPECT_EQ(req.reasoningEffort, "high");
  EXPECT_EQ(req.permissionMode, "readonly");  // the default
  EXPECT_EQ(req.workdir, work_);
  EXPECT_EQ(req.remoteSessionId, "");
  EXPECT_EQ(srv_->gatewaySessionsForTest().find("k1")->RemoteSessionID, "sess-1");

  // The same key resumes with the last user message only; the header stands in for the body.
  base::Json history = base::Json::array({base::Json{{"role", "user"}, {"content", "q1"}},
                                          base::Json{{"role", "assistant"}, {"content", "a1"}},
                                          base::Json{{"role", "user"}, {"content", "next"}}});
  res = fetch(chat({{"model", "scripted"}, {"messages", history}},
                   {{"X-Quorvane-Session-Key", "k1"}, {"X-Quorvane-Mode", "full"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto again = *base::ParseJson(res.body);
  EXPECT_EQ(again["choices"][0]["message"]["content"], "next||sess-1");
  EXPECT_FALSE(again["choices"][0]["message"].contains("reasoning_content"));
  EXPECT_EQ(agent_->Requests().back().permissionMode, "full");
  EXPECT_EQ(srv_->gatewaySessionsForTest().find("k1")->RemoteSessionID, "echo-session");

  // Another agent under the same key: the whole transcript, no session to resume.
  res = fetch(chat({{"model", "other"}, {"messages", history}, {"session_key", "k1"}}));
  EXPECT_EQ(base::ParseJson(res.body)->at("choices")[0]["message"]["content"],
            "[user]\nq1\n\n[assistant]\na1\n\n[user]\nnext||");
  EXPECT_EQ(srv_->gatewaySessionsForTest().find("k1")->ProviderID, "other");

  // An agent error: 502 with its text; a registered agent that is not installed fails the same.
  res = fetch(chat({{"model", "scripted"}, {"messages", user("fail")}}));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "{\"error\":{\"message\":\"agent crashed\"}}\n");
  res = fetch(chat({{"model", "zz"}, {"messages", user("hi")}}));
  EXPECT_EQ(res.status, 502);
  EXPECT_THAT(res.body, HasSubstr("zz was not found on this computer"));
  // An empty model echoes the agent id; without a key nothing is saved.
  const size_t saved = srv_->gatewaySessionsForTest().size();
  res = fetch(chat({{"messages", user("hi")}}));
  EXPECT_EQ(base::ParseJson(res.body)->at("model"), "other");
  EXPECT_EQ(srv_->gatewaySessionsForTest().size(), saved);
}

TEST_F(GatewayHttpTest, AnAgentThatThrowsFailsItsTurnAndTheBridgeServesOn) {
  auto res = fetch(chat({{"model", "yy"}, {"messages", user("hi")}}));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "{\"error\":{\"message\":\"agent failed: adapter bug\"}}\n");
  // Streamed, the failure comes before any text: the same whole error reply.
  res = fetch(chat({{"model", "yy"}, {"messages", user("hi")}, {"stream", true}}));
  EXPECT_EQ(res.status, 502);
  EXPECT_THAT(res.body, HasSubstr("agent failed: adapter bug"));
  res = fetch(chat({{"model", "scripted"}, {"messages", user("think")}}));
  EXPECT_EQ(res.status, 200);
}

TEST_F(GatewayHttpTest, StreamFramesEndWithStopAndDone) {
  auto res = fetch(chat({{"model", "scripted"}, {"messages", user("think")}, {"stream", true}}));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(res.Header("X-Accel-Buffering"), "no");
  auto f = frames(res.body);
  ASSERT_EQ(f.size(), 7u) << res.body;
  std::vector<base::Json> deltas;
  const base::Json first = *base::ParseJson(f[0]);
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    const base::Json c = *base::ParseJson(f[i]);
    EXPECT_EQ(c["id"], first["id"]);
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    EXPECT_EQ(c["created"], first["created"]);
    EXPECT_EQ(c["model"], "scripted");
    EXPECT_EQ(c["choices"][0]["index"], 0);
    EXPECT_EQ(c["choices"][0]["finish_reason"], i + 2 == f.size() ? base::Json("stop") : base::Json(nullptr));
    deltas.push_back(c["choices"][0]["delta"]);
  }
  EXPECT_THAT(deltas, ElementsAre(base::Json{{"role", "assistant"}}, base::Json{{"reasoning_content", "hmm"}},
                                  base::Json{{"content", "Hel"}}, base::Json{{"reasoning_content", " more"}},
                                  base::Json{{"content", "lo"}}, base::Json::object()));
  EXPECT_EQ(f.back(), "[DONE]");

  // An agent error after the start: status 200, the error text ends the answer.
  res = fetch(chat({{"model", "scripted"}, {"messages", user("fail")}, {"stream", true}}));
  EXPECT_EQ(res.status, 200);
  f = frames(res.body);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(base::ParseJson(f[2])->at("choices")[0]["delta"],
            (base::Json{{"content", "\n[error] agent crashed"}}));
  EXPECT_EQ(base::ParseJson(f[2])->at("choices")[0]["finish_reason"], "stop");
  EXPECT_EQ(f[3], "[DONE]");
}

// Runs a streamed request on a thread of its own; `firstChunk` is set when content arrived.
struct StreamingCall {
  std::thread th;
  std::promise<void> contentSeen;
  std::atomic<bool> seen{false};
  std::string body;
  base::ContextPtr ctx;
  base::CancelFunc hangUp;
  int status = 0;

  void start(const httpx::ClientRequest& req) {
    std::tie(ctx, hangUp) = base::Context::WithCancel(base::Context::Background());
    th = std::thread([this, req] {
      httpx::StreamHandlers h;
      h.onHead = [this](const httpx::ClientResponse& head) -> base::Status {
        status = head.status;
        return base::Ok();
      };
      h.onBody = [this](std::string_view piece) -> base::Status {
        body += piece;
        if (!seen && body.find("\"content\"") != std::string::npos) {
          seen = true;
          contentSeen.set_value();
        }
        return base::Ok();
      };
      (void)httpx::Stream(ctx, req, h);
      if (!seen) contentSeen.set_value();
    });
  }
  ~StreamingCall() {
    if (hangUp) hangUp();
    if (th.joinable()) th.join();
  }
};

TEST_F(GatewayHttpTest, SameKeyRunsInTurnOtherKeysInParallelAndAHangUpFreesTheKey) {
  // Two requests with one key: the second starts only after the first has ended, and resumes
  // the session the first one saved while it ran.
  StreamingCall a, b;
  a.start(chat({{"model", "scripted"}, {"messages", user("hold")}, {"stream", true}, {"session_key", "same"}}));
  ASSERT_EQ(a.contentSeen.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(srv_->gatewaySessionsForTest().find("same")->RemoteSessionID, "sess-hold");  // saved mid-turn
  b.start(chat({{"model", "scripted"}, {"messages", user("second")}, {"stream", true}, {"session_key", "same"}}));
  ASSERT_TRUE(Eventually("two users of the session lock",
      [&] { return srv_->gatewaySessionsForTest().lockUsers("same") == 2u; }));
  EXPECT_EQ(agent_->Running(), 1);  // b waits on the key
  agent_->Release("hold");
  ASSERT_EQ(b.contentSeen.get_future().wait_for(10s), std::future_status::ready);
  b.th.join();
  EXPECT_EQ(agent_->MaxRunning(), 1);
  EXPECT_THAT(b.body, HasSubstr("second||sess-hold"));

  // Two keys run side by side.
  StreamingCall c, d;
  c.start(chat({{"model", "other"}, {"messages", user("hold")}, {"stream", true}, {"session_key", "k-c"}}));
  d.start(chat({{"model", "other"}, {"messages", user("hold")}, {"stream", true}, {"session_key", "k-d"}}));
  ASSERT_TRUE(Eventually("two turns of the other agent", [&] { return other_->Running() == 2; }));
  other_->Release("hold");
  c.th.join();
  d.th.join();
  EXPECT_EQ(other_->MaxRunning(), 2);

  // A client that hangs up mid-stream ends the turn and frees its key at once.
  StreamingCall e;
  e.start(chat({{"model", "scripted"}, {"messages", user("block")}, {"stream", true}, {"session_key", "gone"}}));
  ASSERT_EQ(e.contentSeen.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(srv_->gatewaySessionsForTest().lockEntries(), 1u);
  e.hangUp();
  e.th.join();
  EXPECT_TRUE(Eventually("no session lock entry",
      [&] { return srv_->gatewaySessionsForTest().lockEntries() == 0u; }, 2s));
  EXPECT_TRUE(Eventually("the agent turn to end", [&] { return agent_->Running() == 0; }, 2s));
}

TEST_F(GatewayHttpTest, AStalledClientSlowsNoOtherTurnAndIsCutOff) {
  // One client sends its request and never reads; its agent floods it (on the reader that every
  // turn of this agent shares). The flood fits the request's buffer: the request is not ended
  // for a full buffer (at once, and then maybe before the other turns below have run) but waits
  // in its first write.
  auto conn = httpx::DialTCP("127.0.0.1", listener_->Port(), 5s);
  ASSERT_TRUE(conn);
  const std::string body = base::EncodeJson(base::Json{
      {"model", "scripted"}, {"messages", user("flood")}, {"stream", true}, {"session_key", "stalled"}});
  ASSERT_TRUE((*conn)->Write("POST /local/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer " + key_ + "\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(Eventually("one agent request", [&] { return agent_->Requests().size() == 1; }));

  // Meanwhile other turns of the same agent stream to the end, while the stalled request still
  // holds its key (it waits in a write until the stall limit cuts it off).
  for (int i = 0; i < 3; ++i) {
    auto res = fetch(chat({{"model", "scripted"}, {"messages", user("think")}, {"stream", true}}));
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr("data: [DONE]\n\n"));
    EXPECT_EQ(srv_->gatewaySessionsForTest().lockUsers("stalled"), 1u);
  }
  // Once the write stall limit has passed, the write gives up: the request ends, its turn is
  // cancelled and the connection closes.
  EXPECT_TRUE(Eventually("the stalled agent turn to end",
      [&] { return agent_->Running() == 0; }, 60s));
  EXPECT_TRUE(Eventually("no user of the stalled session lock",
      [&] { return srv_->gatewaySessionsForTest().lockUsers("stalled") == 0; }, 60s));
  std::string got;
  char buf[1 << 16];
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_THAT(got, ::testing::Not(HasSubstr("[DONE]")));
}

}  // namespace
}  // namespace quorvane::server
