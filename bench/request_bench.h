#pragma once
// What the request benchmarks share: one bridge server in process on loopback, a keep-alive
// HTTP client that reads whole replies, and a reporter that keeps each run's rate.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "httpx/conn.h"
#include "httpx/server.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "server/server.h"

namespace quorvane::bench {

using namespace std::chrono_literals;

// One bridge server on loopback, with no agents, serving until it is destroyed.
struct Bridge {
  std::string dir;
  std::shared_ptr<security::AuthManager> auth;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<httpx::Server> http;
  std::unique_ptr<httpx::Listener> listener;
  std::thread serving;
  int port = 0;

  Bridge() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auth = *security::NewAuthManager(dir + "/data");
    srv = server::Server::New("bench", {dir}, "bench", auth, provider::NewRegistry({}));
    http = std::make_unique<httpx::Server>(srv->AsHandler());
    listener = *httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
    port = listener->Port();
    serving = std::thread([this] { (void)http->Serve(*listener); });
  }
  ~Bridge() {
    http->Shutdown();
    serving.join();
    std::filesystem::remove_all(dir);
  }
};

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

// Runs `request` on one keep-alive connection per benchmark thread, expecting `want`.
inline void RoundTrips(benchmark::State& state, int port, const std::string& request, int want,
                       const char* what) {
  Client client(port);
  for (auto _ : state) {
    if (client.roundTrip(request) != want) {
      state.SkipWithError(what);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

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

// Runs every benchmark, then prints `title` and the rates of `a` beside `b` for each thread
// count, with their ratio.
inline int RunAndPrintRatios(int argc, char** argv, const char* title, const char* aName,
                             const char* a, const char* bName, const char* b,
                             std::vector<int> threads) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%s\n", title);
  std::printf("%8s %22s %16s %8s\n", "threads", aName, bName, "ratio");
  for (int n : threads) {
    const std::string suffix = fmt::format("/min_time:1.000/real_time/threads:{}", n);
    const double x = reporter.rates[a + suffix];
    const double y = reporter.rates[b + suffix];
    std::printf("%8d %22.0f %16.0f %8.2f\n", n, x, y, y > 0 ? x / y : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvane::bench
