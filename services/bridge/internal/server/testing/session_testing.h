#pragma once
// Test helpers of the session, run, turn and approval tests: a paired in-process device that
// signs requests and opens envelopes, a thread-safe response recorder, and a server with a
// scripted agent, a session store in a temporary folder and an allowed workspace.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/timing.h"
#include "e2ee/envelope.h"
#include "e2ee/keys.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "server/approvals/approval_broker.h"
#include "server/events/hub_events.h"
#include "server/runs/run_registry.h"
#include "server/server.h"
#include "server/index/sessions_index.h"
#include "server/settings/settings.h"
#include "server/turns/turn_diag_log.h"
#include "store/session_store.h"
#include "support/scripted_provider.h"
#include "testing/wait.h"

namespace quorvane::server::sessiontest {

using namespace std::chrono_literals;
using provider::StreamEvent;

using quorvane::testing::Eventually;

// Records a reply; safe to read while a handler writes from another thread.
class Recorder : public httpx::ResponseWriter {
 public:
  explicit Recorder(bool canFlush = true) : canFlush_(canFlush) {}
  httpx::Headers& Header() override { return headers_; }
  void WriteHeader(int s) override {
    base::MutexLock lock(mu_);
    if (status_ == 0) status_ = s;
  }
  base::Status Write(std::string_view data) override {
    {
      base::MutexLock lock(mu_);
      if (status_ == 0) status_ = 200;
      body_ += data;
      writes_.emplace_back(body_.size(), std::chrono::steady_clock::now());
    }
    cv_.NotifyAll();
    return {};
  }
  base::Status Flush() override { return {}; }
  bool CanFlush() const override { return canFlush_; }
  int Status() const override {
    base::MutexLock lock(mu_);
    return status_;
  }
  std::string Body() const {
    base::MutexLock lock(mu_);
    return body_;
  }
  // Waits until the body holds `text` `count` times.
  bool WaitFor(std::string_view text, size_t count = 1, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = base::DeadlineAfter(timeout);
    base::MutexLock lock(mu_);
    while (countLocked(text) < count) {
      if (!cv_.WaitUntil(mu_, deadline)) return countLocked(text) >= count;
    }
    return true;
  }
  // When the write that made the body hold `text` `count` times ended; none while it does not.
  // Times of the writer's own, which a reader that wakes late does not shift.
  std::optional<std::chrono::steady_clock::time_point> WrittenAt(std::string_view text,
                                                                 size_t count) const {
    base::MutexLock lock(mu_);
    size_t at = body_.find(text);
    for (size_t n = 1; at != std::string::npos && n < count; ++n) at = body_.find(text, at + 1);
    if (count == 0 || at == std::string::npos) return std::nullopt;
    for (const auto& [size, when] : writes_) {
      if (size >= at + text.size()) return when;
    }
    return std::nullopt;
  }

 private:
  size_t countLocked(std::string_view text) const REQUIRES(mu_) {
    size_t n = 0;
    for (size_t at = body_.find(text); at != std::string::npos; at = body_.find(text, at + 1)) ++n;
    return n;
  }

  const bool canFlush_;
  httpx::Headers headers_;
  mutable base::Mutex mu_;
  base::CondVar cv_;  // the body grew
  int status_ GUARDED_BY(mu_) = 0;
  std::string body_ GUARDED_BY(mu_);
  // the body's size after each write, and when that write ended
  std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> writes_ GUARDED_BY(mu_);
};

class StringBody : public httpx::BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A request line and its connection, without headers or body.
inline httpx::Request BareRequest(const std::string& method, const std::string& target,
                                  const std::string& host, const std::string& remote) {
  httpx::Request r;
  r.method = method;
  const size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.rawPath = r.path;
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.target = target;
  r.proto = "HTTP/1.1";
  r.host = host;
  r.remoteAddr = remote;
  r.conn = std::make_shared<httpx::ConnInfo>(httpx::ConnInfo{r.remoteAddr, "", {}});
  r.ctx = base::Context::Background();
  return r;
}

// One request as the device sent it, with what it needs to open the reply.
struct SignedRequest {
  httpx::Request req;
  std::string aad;
  base::CancelFunc leave;  // the device goes away
};

// A device paired with the bridge in-process, signing and sealing as a real one does.
class TestDevice {
 public:
  static TestDevice Pair(security::AuthManager& auth, const std::string& id = "dev_test") {
    TestDevice d;
    d.id_ = id;
    auto code = auth.IssuePairCode(std::chrono::minutes(2));
    auto priv = e2ee::GenerateKey();
    EXPECT_TRUE(code && priv);
    auto key = e2ee::DeriveSharedKey(*priv, auth.PublicKeyB64(), code->code);
    EXPECT_TRUE(key);
    d.key_ = *key;
    auto paired = auth.CompletePairing(id, "Test Phone", e2ee::PublicKeyB64(*priv), code->code,
                                       e2ee::ComputeProof(d.key_, "pair:" + id + ":" + code->code));
    EXPECT_TRUE(paired) << (paired ? "" : paired.error().Message());
    return d;
  }

  SignedRequest Request(const std::string& method, const std::string& target,
                        const std::optional<base::Json>& body = std::nullopt) {
    SignedRequest out;
    out.req = BareRequest(method, target, "192.168.1.2:7890", "192.168.1.9:5000");
    httpx::Request& r = out.req;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    r.ctx = ctx;
    out.leave = cancel;
    const std::string ts = std::to_string(base::UnixMillis(base::Now()));
    const std::string nonce = "n" + std::to_string(++nonces_) + "-" + std::to_string(::getpid()) +
                              "-" + std::to_string(base::UnixNanos(base::Now()));
    const std::string signedPath = r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
    r.header.Set("X-Quorvane-Device", id_);
    r.header.Set("X-Quorvane-Ts", ts);
    r.header.Set("X-Quorvane-Nonce", nonce);
    r.header.Set("X-Quorvane-Sig-Ver", "2");
    r.header.Set("X-Quorvane-Sig",
                 e2ee::ComputeProof(key_, method + "\n" + signedPath + "\n" + ts + "\n" + nonce));
    out.aad = id_ + "|" + ts + "|" + method + "|" + r.path;
    std::string data;
    if (body) {
      auto env = e2ee::Encrypt(key_, base::EncodeJson(*body), out.aad);
      EXPECT_TRUE(env);
      data = e2ee::EncodeEnvelope(*env);
    }
    r.contentLength = static_cast<int64_t>(data.size());
    r.SetBody(std::make_shared<StringBody>(std::move(data)));
    return out;
  }

  // Opens an encrypted JSON reply.
  base::Json OpenBody(const std::string& body, const std::string& aad) const {
    auto doc = e2ee::OpenJSONBody(key_, aad, body);
    EXPECT_TRUE(doc) << body;
    return doc ? *doc : base::Json();
  }
  // Opens every "data:" frame of an event stream; comments are skipped.
  std::vector<base::Json> OpenFrames(const std::string& sse, const std::string& aad) const {
    std::vector<base::Json> out;
    size_t at = 0;
    while ((at = sse.find("data: ", at)) != std::string::npos) {
      const size_t end = sse.find("\n\n", at);
      if (end == std::string::npos) break;
      auto env = e2ee::ParseEnvelope(sse.substr(at + 6, end - at - 6));
      EXPECT_TRUE(env);
      auto plain = env ? e2ee::Decrypt(key_, *env, aad) : base::Result<std::string>("");
      EXPECT_TRUE(plain) << "frame does not open";
      if (plain) out.push_back(*base::ParseJson(*plain));
      at = end;
    }
    return out;
  }
  const std::string& Key() const { return key_; }

 private:
  std::string id_;
  std::string key_;
  int nonces_ = 0;
};

// The types of a list of stream-event frames.
inline std::vector<std::string> types(const std::vector<base::Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.value("type", ""));
  return out;
}

// Collects hub events from the server's bus.
class HubWatcher {
 public:
  explicit HubWatcher(Server& srv) : HubWatcher(srv.busForTest()) {}
  explicit HubWatcher(EventBus& bus) : bus_(bus) { std::tie(ch_, unsub_) = bus_.subscribe(); }
  ~HubWatcher() { unsub_(); }
  // Waits for an event of `type`; gives every event received so far (also on time-out).
  std::vector<HubEvent> WaitFor(const std::string& type, size_t count = 1,
                                std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t n = 0;
      for (const auto& e : seen_) n += e.Type == type;
      if (n >= count) return seen_;
      SharedEvent ev;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return seen_;
      if (ch_->Receive(ev, until - now) == base::RecvStatus::kOk) seen_.push_back(*ev);
    }
  }
  std::vector<HubEvent> Drain() {
    while (auto e = ch_->TryReceive()) seen_.push_back(**e);
    return seen_;
  }
  static std::vector<std::string> Types(const std::vector<HubEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }

 private:
  EventBus& bus_;
  EventBus::Listener ch_;
  std::function<void()> unsub_;
  std::vector<HubEvent> seen_;
};

// A running handler call (event streams) on a thread of its own.
struct StreamCall {
  SignedRequest call;
  Recorder w;
  std::thread th;
  void Join() {
    if (th.joinable()) th.join();
  }
  ~StreamCall() {
    if (call.leave) call.leave();
    Join();
  }
};

class SessionsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::Timing();
    base::TimingTable t = saved_;
    t.queueAdvanceDelay = 30ms;
    t.eventKeepAlive = 60'000ms;
    t.hubHeartbeat = 60'000ms;
    base::SetTiming(t);
    dir_ = ::testing::TempDir() + "/sessions_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    work_ = dir_ + "/work";
    std::filesystem::create_directories(work_ + "/app");
    work_ = std::filesystem::canonical(work_).string();
    auto auth = security::NewAuthManager(dir_ + "/data");
    ASSERT_TRUE(auth);
    auth_ = *auth;
    agent_ = std::make_shared<testsupport::ScriptedProvider>("scripted", Script());
    registry_ = provider::NewRegistry({agent_});
    store_ = *store::SessionStore::NewSessionStore(dir_ + "/data/sessions.json");
    srv_ = Server::New(BaseConfig());
    device_ = TestDevice::Pair(*auth_);
  }
  // The fixture's server configuration; a test that needs more of it builds its server anew
  // with Rebuild.
  ServerConfig BaseConfig() const {
    ServerConfig c;
    c.deviceName = "test-pc";
    c.version = "0.12.24";
    c.allowedDirs = {work_};
    c.auth = auth_;
    c.registry = registry_;
    c.store = store_;
    return c;
  }
  void Rebuild(ServerConfig config) {
    srv_.reset();  // the old server's tasks end before the new one starts
    srv_ = Server::New(std::move(config));
  }
  void TearDown() override {
    // Every turn task ends before the next test changes the timing table.
    EXPECT_TRUE(Eventually("the running tasks to end",
        [&] { return srv_->runningTasksForTest() == 0; }, 10s));
    srv_.reset();
    base::SetTiming(saved_);
    std::filesystem::remove_all(dir_);
  }

  // The agent's turns; tests override it.
  virtual std::vector<testsupport::ScriptedTurn> Script() { return {}; }

  // A signed call answered synchronously: (status, opened JSON or plain text body).
  struct Reply {
    int status;
    base::Json json;
    std::string raw;
  };
  Reply Call(const std::string& method, const std::string& target,
             const std::optional<base::Json>& body = std::nullopt) {
    auto c = device_.Request(method, target, body);
    Recorder w;
    srv_->ServeHTTP(w, c.req);
    Reply out{w.Status(), base::Json(), w.Body()};
    if (w.Header().Get("Content-Type").rfind("application/json", 0) == 0) {
      auto doc = base::ParseJson(out.raw);
      if (doc && doc->contains("c")) {
        out.json = device_.OpenBody(out.raw, c.aad);
      } else if (doc) {
        out.json = *doc;
      }
    }
    return out;
  }
  std::unique_ptr<StreamCall> Stream(const std::string& method, const std::string& target,
                                     const std::optional<base::Json>& body = std::nullopt) {
    auto s = std::make_unique<StreamCall>();
    s->call = device_.Request(method, target, body);
    StreamCall* raw = s.get();
    auto srv = srv_;
    s->th = std::thread([srv, raw] { srv->ServeHTTP(raw->w, raw->call.req); });
    return s;
  }
  std::vector<base::Json> Frames(StreamCall& s) {
    return device_.OpenFrames(s.w.Body(), s.call.aad);
  }

  store::Session NewSession(const std::string& title = "T", const std::string& model = "") {
    return store_->Create("scripted", title, work_ + "/app", model);
  }

  std::string dir_, work_;
  base::TimingTable saved_;
  std::shared_ptr<security::AuthManager> auth_;
  std::shared_ptr<testsupport::ScriptedProvider> agent_;
  std::shared_ptr<provider::Registry> registry_;
  std::shared_ptr<store::SessionStore> store_;
  std::shared_ptr<Server> srv_;
  TestDevice device_;
};

inline testsupport::ScriptedEvent ev(std::string type, std::string text = "", std::string tool = "",
                                     std::string remote = "",
                                     std::chrono::milliseconds delay = 0ms) {
  return {StreamEvent{std::move(type), std::move(text), std::move(tool), std::move(remote)}, delay};
}

}  // namespace quorvane::server::sessiontest
