// Console requests per second through the whole console path (the gate's loopback, host,
// origin and token checks, the console table, a JSON reply) beside the same server's bare
// OPTIONS answer on the same path, which stops at the gate. Loopback TCP, keep-alive
// connections, 1 and 8 client threads. The figure is the ratio.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "httpx/conn.h"
#include "httpx/server.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;

// One bridge server on loopback for the life of the program.
struct Bridge {
  std::string dir;
  std::shared_ptr<security::AuthManager> auth;
  std::shared_ptr<server::Server> srv;
  std::unique_ptr<httpx::Server> http;
  std::unique_ptr<httpx::Listener> listener;
  std::thread serving;
  int port = 0;

  Bridge() {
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

// A request as the console's page sends it: loopback host and origin, same-origin, the token.
std::string consoleRequest(const char* method, const Bridge& b, bool withToken) {
  std::string token;
  if (withToken) token = fmt::format("X-Quorvane-Local-Token: {}\r\n", b.srv->LocalToken());
  return fmt::format(
      "{} /local/approvals HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\n"
      "Sec-Fetch-Site: same-origin\r\n{}\r\n",
      method, b.port, b.port, token);
}

void run(benchmark::State& state, const std::string& request, int want, const char* what) {
  Client client(bridge().port);
  for (auto _ : state) {
    if (client.roundTrip(request) != want) {
      state.SkipWithError(what);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConsoleApprovals(benchmark::State& state) {
  run(state, consoleRequest("GET", bridge(), true), 200, "GET /local/approvals refused");
}

void BM_ConsoleOptions(benchmark::State& state) {
  run(state, consoleRequest("OPTIONS", bridge(), false), 204, "OPTIONS not answered");
}

BENCHMARK(BM_ConsoleApprovals)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConsoleOptions)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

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
  std::printf("\nconsole requests per second over loopback (keep-alive)\n");
  std::printf("%8s %22s %16s %8s\n", "threads", "GET /local/approvals", "OPTIONS", "ratio");
  for (int threads : {1, 8}) {
    const std::string suffix = fmt::format("/min_time:1.000/real_time/threads:{}", threads);
    const double g = reporter.rates["BM_ConsoleApprovals" + suffix];
    const double o = reporter.rates["BM_ConsoleOptions" + suffix];
    std::printf("%8d %22.0f %16.0f %8.2f\n", threads, g, o, o > 0 ? g / o : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
