// Authenticated requests per second through the whole device path (signature, replay guard,
// lockout bookkeeping, router, an encrypted reply) beside the same server's unauthenticated
// OPTIONS answer, over loopback TCP with keep-alive connections. The figure is the ratio.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "base/base64.h"
#include "base/time.h"
#include "e2ee/keys.h"
#include "httpx/conn.h"
#include "httpx/server.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;

// One bridge server on loopback with one paired device, for the life of the program.
struct Bridge {
  std::string dir;
  std::shared_ptr<security::AuthManager> auth;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<httpx::Server> http;
  std::unique_ptr<httpx::Listener> listener;
  std::thread serving;
  int port = 0;
  std::string deviceId = "bench-phone";
  std::string key;

  Bridge() {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auth = *security::NewAuthManager(dir + "/data");
    srv = server::Server::New("bench", {dir}, "bench", auth, provider::NewRegistry({}));
    auto own = *e2ee::GenerateKey();
    auto code = auth->IssuePairCode(120s)->code;
    key = *e2ee::DeriveSharedKey(own, auth->PublicKeyB64(), code);
    (void)auth->CompletePairing(deviceId, "bench", e2ee::PublicKeyB64(own), code,
                                e2ee::ComputeProof(key, "pair:" + deviceId + ":" + code));
    http = std::make_unique<httpx::Server>(srv->AsHandler());
    listener = *httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
    port = listener->Port();
    serving = std::thread([this] { (void)http->Serve(*listener); });
  }
  ~Bridge() {
    http->Shutdown();
    serving.join();
    fs::remove_all(dir);
  }
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

// A keep-alive client connection that sends a request and reads one whole reply.
class Client {
 public:
  explicit Client(int port) : conn_(*httpx::DialTCP("127.0.0.1", port, 5s)) {}

  // Gives the status code, 0 on a broken connection.
  int roundTrip(const std::string& request) {
    if (!conn_->Write(request)) return 0;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t length = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos) {
      length = std::strtoull(head.c_str() + p + 16, nullptr, 10);
    } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t nl;
        while ((nl = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return 0;
        }
        const size_t chunk = std::strtoull(buf_.c_str(), nullptr, 16);
        while (buf_.size() < nl + 2 + chunk + 2) {
          if (!fill()) return 0;
        }
        buf_.erase(0, nl + 2 + chunk + 2);
        if (chunk == 0) break;
      }
      return status;
    }
    while (buf_.size() < length) {
      if (!fill()) return 0;
    }
    buf_.erase(0, length);
    return status;
  }

 private:
  bool fill() {
    char tmp[16 * 1024];
    auto n = conn_->Read(tmp, sizeof tmp);
    if (!n || *n == 0) return false;
    buf_.append(tmp, *n);
    return true;
  }
  std::unique_ptr<httpx::Conn> conn_;
  std::string buf_;
};

std::atomic<uint64_t> nonceCounter{0};

std::string signedHealth(const Bridge& b) {
  const std::string ts = std::to_string(base::UnixMillis(base::Now()));
  const std::string nonce = fmt::format("bench-{:016x}", nonceCounter.fetch_add(1));
  const std::string sig = e2ee::ComputeProof(b.key, fmt::format("GET\n/health\n{}\n{}", ts, nonce));
  return fmt::format(
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvane-Device: {}\r\nX-Quorvane-Ts: {}\r\n"
      "X-Quorvane-Nonce: {}\r\nX-Quorvane-Sig: {}\r\nX-Quorvane-Sig-Ver: 2\r\n\r\n",
      b.deviceId, ts, nonce, sig);
}

void BM_AuthenticatedHealth(benchmark::State& state) {
  Bridge& b = bridge();
  Client client(b.port);
  for (auto _ : state) {
    if (client.roundTrip(signedHealth(b)) != 200) {
      state.SkipWithError("authenticated request refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnauthenticatedOptions(benchmark::State& state) {
  Bridge& b = bridge();
  Client client(b.port);
  const std::string request = "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    if (client.roundTrip(request) != 204) {
      state.SkipWithError("OPTIONS not answered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AuthenticatedHealth)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UnauthenticatedOptions)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (r.run_type == Run::RT_Iteration && it != r.counters.end()) {
        rates[r.benchmark_name()] = it->second.value;
      }
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nrequests per second over loopback (keep-alive)\n");
  std::printf("%8s %16s %16s %8s\n", "threads", "GET /health", "OPTIONS", "ratio");
  for (int threads : {1, 2}) {
    const std::string suffix = fmt::format("/min_time:1.000/real_time/threads:{}", threads);
    double a = reporter.rates["BM_AuthenticatedHealth" + suffix];
    double o = reporter.rates["BM_UnauthenticatedOptions" + suffix];
    std::printf("%8d %16.0f %16.0f %8.2f\n", threads, a, o, o > 0 ? a / o : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
