#pragma once
// What the request benchmarks share: one bridge server in process on loopback, a keep-alive
// HTTP client that reads whole replies, and a reporter that keeps each run's rate.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
    server::ServerConfig config;
    config.deviceName = "bench";
    config.version = "bench";
    config.allowedDirs = {dir};
    config.auth = auth;
    config.registry = provider::NewRegistry({});
    srv = server::Server::New(std::move(config));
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

// The processor time of the whole process (the server's threads with the clients'), in
// seconds: unlike the rates it does not move with how long a busy machine keeps the threads
// waiting.
inline double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sets the counter cpu_us_per_request: the process's processor time since `start` for each
// request of every thread.
inline void SetCpuPerRequest(benchmark::State& state, double start) {
  const double perThread = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["cpu_us_per_request"] =
      benchmark::Counter((ProcessCpuSeconds() - start) * 1e6 / (perThread * state.threads()),
                         benchmark::Counter::kAvgThreads);
}

// Runs `request` on one keep-alive connection per benchmark thread, expecting `want`.
inline void RoundTrips(benchmark::State& state, int port, const std::string& request, int want,
                       const char* what) {
  Client client(port);
  const double cpu = ProcessCpuSeconds();
  for (auto _ : state) {
    if (client.roundTrip(request) != want) {
      state.SkipWithError(what);
      break;
    }
  }
  SetCpuPerRequest(state, cpu);
  state.SetItemsProcessed(state.iterations());
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (r.run_type != Run::RT_Iteration) continue;
      if (it != r.counters.end()) rates[r.benchmark_name()].push_back(it->second.value);
      for (const auto& [name, c] : r.counters) counters[r.benchmark_name()][name].push_back(c.value);
    }
  }
  // The rate of each run of a benchmark (one per repetition), in the order they ran.
  std::map<std::string, std::vector<double>> rates;
  // Each run's user counters, by benchmark and counter name.
  std::map<std::string, std::map<std::string, std::vector<double>>> counters;
};

// A benchmark that times both requests itself, taking turns, and gives their rates as the
// counters `a` and `b`.
struct PairedRates {
  const char* title = nullptr;  // none: no such benchmark
  const char* benchmark = nullptr;
  const char* a = nullptr;
  const char* b = nullptr;
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs every benchmark, then prints `title` and the rates of `a` beside `b` for each thread
// count, with their ratio. With `repetitions` > 1 (unless the command line names its own), each
// benchmark runs that many times, the runs of all of them shuffled together, so that a and b
// meet the same load of a busy machine; the rates are the medians of the runs, and the ratio
// is theirs. Where the runs set cpu_us_per_request, the medians of that follow, with b's over
// a's. `paired`, when named, adds its rates and ratio for each thread count.
inline int RunAndPrintRatios(int argc, char** argv, const char* title, const char* aName,
                             const char* a, const char* bName, const char* b,
                             std::vector<int> threads, int repetitions = 1,
                             PairedRates paired = {}) {
  std::string repeat = fmt::format("--benchmark_repetitions={}", repetitions);
  std::string shuffle = "--benchmark_enable_random_interleaving=true";
  bool ownRepetitions = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark_repetitions")) ownRepetitions = true;
  }
  std::vector<char*> args;
  if (argc > 0) args.push_back(argv[0]);
  if (repetitions > 1 && !ownRepetitions) {
    args.push_back(repeat.data());
    args.push_back(shuffle.data());
  }
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto suffixOf = [](int t) { return fmt::format("/min_time:1.000/real_time/threads:{}", t); };
  std::printf("\n%s\n", title);
  std::printf("%8s %22s %16s %8s %5s\n", "threads", aName, bName, "ratio", "runs");
  for (int t : threads) {
    const std::string suffix = fmt::format("/min_time:1.000/real_time/threads:{}", t);
    const auto& xs = reporter.rates[a + suffix];
    const double x = Median(xs);
    const double y = Median(reporter.rates[b + suffix]);
    std::printf("%8d %22.0f %16.0f %8.2f %5zu\n", t, x, y, y > 0 ? x / y : 0.0, xs.size());
  }
  if (!reporter.counters[a + suffixOf(threads.front())]["cpu_us_per_request"].empty()) {
    std::printf("processor time per request, us (all threads of the process)\n");
    for (int t : threads) {
      const double x = Median(reporter.counters[a + suffixOf(t)]["cpu_us_per_request"]);
      const double y = Median(reporter.counters[b + suffixOf(t)]["cpu_us_per_request"]);
      std::printf("%8d %22.1f %16.1f %8.2f\n", t, x, y, x > 0 ? y / x : 0.0);
    }
  }
  if (paired.title != nullptr) {
    std::printf("%s\n", paired.title);
    for (int t : threads) {
      const std::string name =
          fmt::format("{}/min_time:1.000/real_time/threads:{}", paired.benchmark, t);
      auto& runs = reporter.counters[name];
      const double x = Median(runs[paired.a]);
      const double y = Median(runs[paired.b]);
      std::printf("%8d %22.0f %16.0f %8.2f %5zu\n", t, x, y, y > 0 ? x / y : 0.0,
                  runs[paired.a].size());
    }
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvane::bench
