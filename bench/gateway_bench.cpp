// The local OpenAI-compatible API's streams beside the device API's streams of the same agent,
// in process on loopback (the scripted agent, its events delivered by one shared reader as a
// long-lived agent process delivers them):
//   1. throughput: 100,000 answer deltas on one gateway stream beside the same turn on a device
//      stream (signed, every frame decrypted by the C++ device), deltas per second;
//   2. first token: p50 and p99 from the request to the first answer chunk with 64 streams at
//      once, gateway beside device;
//   3. a stalled client: the 64 gateway streams again while one more client never reads its
//      flooded stream; the others' p99 beside the run without it.
// Prints the three ratios (gateway / device for 1 and 2, stalled / free for 3).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "e2ee/envelope.h"
#include "e2ee/keys.h"
#include "httpx/client.h"
#include "httpx/conn.h"
#include "httpx/server.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "server/gateway/gateway_key.h"
#include "server/server.h"
#include "store/session_store.h"
#include "support/scripted_provider.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDeltas = 100'000;
constexpr int kStreams = 64;
constexpr int kRounds = 5;  // first-token rounds of 64 streams each

testsupport::ScriptedEvent delta(std::string text) {
  return {provider::StreamEvent{"delta", std::move(text), "", ""}, 0ms};
}

std::vector<testsupport::ScriptedTurn> script() {
  testsupport::ScriptedTurn bulk;
  bulk.match = "bulk";
  for (int i = 0; i < kDeltas; ++i) bulk.events.push_back(delta("tok "));
  bulk.answer = "done";
  testsupport::ScriptedTurn flood;  // for the client that never reads
  flood.match = "flood";
  for (int i = 0; i < 64; ++i) flood.events.push_back(delta(std::string(256 << 10, 'x')));
  flood.blockUntilCancelled = true;
  testsupport::ScriptedTurn quick;  // a short answer: first token, then a few more
  quick.events = {delta("first"), delta(" second"), delta(" third")};
  quick.answer = "first second third";
  return {bulk, flood, quick};
}

struct Bench {
  std::string dir;
  std::shared_ptr<security::AuthManager> auth;
  std::shared_ptr<testsupport::ScriptedProvider> agent;
  std::shared_ptr<store::SessionStore> store;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<httpx::Server> http;
  std::unique_ptr<httpx::Listener> listener;
  std::thread serving;
  std::string gwKey;
  std::string deviceId = "bench-phone";
  std::string deviceKey;
  std::atomic<uint64_t> nonces{0};

  Bench() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "qv-gwbench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auth = *security::NewAuthManager(dir + "/data");
    agent = std::make_shared<testsupport::ScriptedProvider>(
        "scripted", script(), "Scripted", testsupport::ScriptedOptions{{}, true});
    store = *store::SessionStore::NewSessionStore(dir + "/data/sessions.json");
    server::ServerConfig config;
    config.deviceName = "bench";
    config.version = "bench";
    config.allowedDirs = {dir};
    config.auth = auth;
    config.registry = provider::NewRegistry({agent});
    config.store = store;
    config.dataDir = dir + "/data";
    srv = server::Server::New(std::move(config));
    gwKey = srv->gatewayKeyForTest().getGatewayKey();
    auto own = *e2ee::GenerateKey();
    auto code = auth->IssuePairCode(120s)->code;
    deviceKey = *e2ee::DeriveSharedKey(own, auth->PublicKeyB64(), code);
    (void)auth->CompletePairing(deviceId, "bench", e2ee::PublicKeyB64(own), code,
                                e2ee::ComputeProof(deviceKey, "pair:" + deviceId + ":" + code));
    http = std::make_unique<httpx::Server>(srv->AsHandler());
    listener = *httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
    serving = std::thread([this] { (void)http->Serve(*listener); });
  }
  ~Bench() {
    http->Shutdown();
    serving.join();
    srv.reset();
    std::filesystem::remove_all(dir);
  }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", listener->Port(), path);
  }

  httpx::ClientRequest gatewayRequest(const std::string& prompt) const {
    httpx::ClientRequest req;
    req.method = "POST";
    req.url = url("/local/v1/chat/completions");
    req.headers = {{"Authorization", "Bearer " + gwKey}, {"Content-Type", "application/json"}};
    req.body = base::EncodeJson(base::Json{
        {"model", "scripted"},
        {"stream", true},
        {"messages", base::Json::array({base::Json{{"role", "user"}, {"content", prompt}}})}});
    return req;
  }

  // A signed, sealed device request; `aad` receives what opens its reply frames.
  httpx::ClientRequest deviceRequest(const std::string& method, const std::string& path,
                                     const base::Json& body, std::string* aad) {
    const std::string ts = std::to_string(base::UnixMillis(base::Now()));
    const std::string nonce = fmt::format("gw-bench-{:016x}", nonces.fetch_add(1));
    httpx::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers = {{"X-Quorvane-Device", deviceId},
                   {"X-Quorvane-Ts", ts},
                   {"X-Quorvane-Nonce", nonce},
                   {"X-Quorvane-Sig-Ver", "2"},
                   {"X-Quorvane-Sig", e2ee::ComputeProof(deviceKey, method + "\n" + path + "\n" +
                                                                        ts + "\n" + nonce)}};
    *aad = deviceId + "|" + ts + "|" + method + "|" + path;
    req.body = e2ee::EncodeEnvelope(*e2ee::Encrypt(deviceKey, base::EncodeJson(body), *aad));
    return req;
  }
};

// What one stream gave: answer deltas seen, time to the first, time to the end.
struct StreamResult {
  int deltas = 0;
  Clock::duration first{};
  Clock::duration total{};
  bool ok = false;
};

// Reads "data: ..." frames as they arrive; `frame` says whether a payload is an answer delta
// (1), the end (-1) or neither (0).
StreamResult readStream(const httpx::ClientRequest& req,
                        const std::function<int(std::string_view)>& frame) {
  StreamResult out;
  std::string buf;
  const auto start = Clock::now();
  bool ended = false;
  httpx::StreamHandlers h;
  h.onBody = [&](std::string_view piece) -> base::Status {
    buf += piece;
    size_t at = 0;
    for (size_t end; (end = buf.find("\n\n", at)) != std::string::npos; at = end + 2) {
      std::string_view f(buf.data() + at, end - at);
      if (f.rfind("data: ", 0) != 0) continue;
      const int kind = frame(f.substr(6));
      if (kind == 1 && out.deltas++ == 0) out.first = Clock::now() - start;
      if (kind == -1) ended = true;
    }
    buf.erase(0, at);
    return base::Ok();
  };
  auto res = httpx::Stream(base::Context::Background(), req, h);
  out.total = Clock::now() - start;
  out.ok = res && res->status == 200 && ended;
  return out;
}

int gatewayFrame(std::string_view payload) {
  if (payload == "[DONE]") return -1;
  return payload.find("\"content\"") != std::string_view::npos ? 1 : 0;
}

StreamResult gatewayStream(Bench& b, const std::string& prompt) {
  return readStream(b.gatewayRequest(prompt), gatewayFrame);
}

StreamResult deviceStream(Bench& b, const std::string& prompt) {
  const auto session = b.store->Create("scripted", "bench", b.dir, "");
  std::string aad;
  auto req = b.deviceRequest("POST", "/api/v1/sessions/" + session.ID + "/messages",
                             base::Json{{"prompt", prompt}}, &aad);
  return readStream(req, [&](std::string_view payload) {
    auto env = e2ee::ParseEnvelope(payload);
    if (!env) return 0;
    auto plain = e2ee::Decrypt(b.deviceKey, *env, aad);
    if (!plain) return 0;
    auto ev = base::ParseJson(*plain);
    if (!ev) return 0;
    const std::string type = ev->value("type", "");
    if (type == "delta") return 1;
    return type == "done" || type == "error" ? -1 : 0;
  });
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.50), at(0.99)};
}

// `kRounds` rounds of `kStreams` concurrent streams; the times to the first answer chunk.
template <class Fn>
Percentiles firstTokens(Fn stream) {
  std::vector<double> firsts;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<StreamResult> results(kStreams);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreams; ++i) {
      threads.emplace_back([&, i] { results[i] = stream(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      if (r.ok && r.deltas > 0) firsts.push_back(ms(r.first));
    }
  }
  if (firsts.size() != static_cast<size_t>(kStreams * kRounds)) {
    std::printf("  (only %zu of %d streams completed)\n", firsts.size(), kStreams * kRounds);
  }
  return percentiles(std::move(firsts));
}

// A client that sends its request and then never reads the reply.
std::unique_ptr<httpx::Conn> stalledClient(Bench& b) {
  auto req = b.gatewayRequest("flood");
  auto conn = *httpx::DialTCP("127.0.0.1", b.listener->Port(), 5s);
  (void)conn->Write(fmt::format(
      "POST /local/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      b.gwKey, req.body.size(), req.body));
  return conn;
}

}  // namespace

int main() {
  Bench b;

  // 1. Throughput, alternating so that both see the same warm machine.
  double gwRate = 0, devRate = 0;
  int gwSeen = 0, devSeen = 0;
  for (int i = 0; i < 3; ++i) {
    const auto g = gatewayStream(b, "bulk");
    const auto d = deviceStream(b, "bulk");
    gwRate = std::max(gwRate, g.ok ? g.deltas / (ms(g.total) / 1000) : 0);
    devRate = std::max(devRate, d.ok ? d.deltas / (ms(d.total) / 1000) : 0);
    gwSeen = g.deltas;
    devSeen = d.deltas;
  }
  std::printf("throughput (%d deltas): gateway %.0f/s (%d delivered), device %.0f/s (%d delivered)\n",
              kDeltas, gwRate, gwSeen, devRate, devSeen);

  // 2. First token with 64 streams at once.
  const Percentiles gw = firstTokens([&] { return gatewayStream(b, "go"); });
  const Percentiles dev = firstTokens([&] { return deviceStream(b, "go"); });
  std::printf("first token, %d streams: gateway p50 %.2f ms p99 %.2f ms; device p50 %.2f ms p99 %.2f ms\n",
              kStreams, gw.p50, gw.p99, dev.p50, dev.p99);

  // 3. The same gateway streams while one client never reads its flooded stream.
  Percentiles stalled;
  {
    auto stuck = stalledClient(b);
    stalled = firstTokens([&] { return gatewayStream(b, "go"); });
  }
  std::printf("first token, %d streams beside a stalled client: p50 %.2f ms p99 %.2f ms\n", kStreams,
              stalled.p50, stalled.p99);

  std::printf("\nratios\n");
  std::printf("  throughput gateway / device        %6.2f  (goal >= 1.00)\n",
              devRate > 0 ? gwRate / devRate : 0.0);
  std::printf("  first token p99 gateway / device   %6.2f  (goal <= 1.00; p50 %.2f)\n",
              dev.p99 > 0 ? gw.p99 / dev.p99 : 0.0, dev.p50 > 0 ? gw.p50 / dev.p50 : 0.0);
  std::printf("  p99 with a stalled client / without %5.2f  (goal <= 1.05)\n",
              gw.p99 > 0 ? stalled.p99 / gw.p99 : 0.0);
  return 0;
}
