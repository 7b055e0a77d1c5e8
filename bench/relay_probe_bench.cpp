// The relay probe against the Go test relay on loopback, beside bare TCP connects to the same
// port, in one run: 200 full probes (health and node list; their `latencyMs` and the whole
// probe), 200 health-only probes (no secret: one request), and 200 connect-and-close. Medians
// are printed last, with the health round trip's distance from a bare connect (goal: within
// 2 ms). A benchmark never fails CI by itself; use a Release build.
//
//   relay_probe_bench [path of the Go test relay] [rounds]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "httpx/conn.h"
#include "procutil/process.h"
#include "server/relay/relay_probe.h"

#ifndef QV_BENCH_RELAY_BINARY
#define QV_BENCH_RELAY_BINARY "quorvane-test-relay"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using quorvane::base::Json;

constexpr const char* kSecret = "bench-probe-secret";

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string relayBin = argc > 1 ? argv[1] : QV_BENCH_RELAY_BINARY;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

  // The relay prints "LISTEN host:port" once it serves.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  quorvane::procutil::Command cmd;
  cmd.program = relayBin;
  cmd.args = {"-listen", "127.0.0.1:0", "-secret", kSecret};
  cmd.stdoutMode = quorvane::procutil::Output::kCallback;
  cmd.onStdout = [&](std::string_view piece) {
    std::lock_guard lock(mu);
    out.append(piece);
    cv.notify_all();
  };
  auto relay = quorvane::procutil::Process::Start(cmd);
  if (!relay) {
    fmt::print(stderr, "starting {}: {}\n", relayBin, relay.error().Message());
    return 1;
  }
  std::string addr;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] {
      const auto at = out.find("LISTEN ");
      return at != std::string::npos && out.find('\n', at) != std::string::npos;
    });
    const auto at = out.find("LISTEN ");
    if (at != std::string::npos) {
      const auto eol = out.find('\n', at);
      if (eol != std::string::npos) addr = out.substr(at + 7, eol - at - 7);
    }
  }
  if (addr.empty()) {
    fmt::print(stderr, "the relay did not start\n");
    (void)(*relay)->KillTree();
    return 1;
  }
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  const std::string url = "http://" + addr;
  const auto ctx = quorvane::base::Context::Background();

  std::vector<double> latencyMs, probeUs, healthOnlyUs, connectUs;
  int failed = 0;
  // The three kinds alternate within each round, so that load from elsewhere weighs on all.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    Json full = quorvane::server::probeRelayEndpoint(ctx, url, kSecret);
    probeUs.push_back(micros(Clock::now() - t0));
    if (full.value("code", "") != "ok" || !full.contains("latencyMs")) {
      ++failed;
    } else {
      latencyMs.push_back(full["latencyMs"].get<double>());
    }

    t0 = Clock::now();
    Json health = quorvane::server::probeRelayEndpoint(ctx, url, "");
    healthOnlyUs.push_back(micros(Clock::now() - t0));
    if (health.value("code", "") != "no_secret") ++failed;

    t0 = Clock::now();
    auto conn = quorvane::httpx::DialTCP("127.0.0.1", port, std::chrono::seconds(5));
    if (conn) (*conn)->Close();
    connectUs.push_back(micros(Clock::now() - t0));
    if (!conn) ++failed;
  }
  (void)(*relay)->KillTree();
  (void)(*relay)->Wait();

  const double connect = medianOf(connectUs);
  const double healthOnly = medianOf(healthOnlyUs);
  fmt::print("== relay probe against the Go test relay on loopback, {} rounds ({} failed)\n",
             rounds, failed);
  fmt::print("full probe (health + node list), whole:   median {:9.1f} us\n", medianOf(probeUs));
  fmt::print("full probe, latencyMs (to health headers): median {:9.1f} ms\n",
             medianOf(latencyMs));
  fmt::print("health-only probe (no secret), whole:      median {:9.1f} us\n", healthOnly);
  fmt::print("bare TCP connect + close:                  median {:9.1f} us\n", connect);
  fmt::print("== ratios\n");
  fmt::print("health round trip - bare connect: {:.3f} ms (goal: within 2 ms)\n",
             (healthOnly - connect) / 1000.0);
  fmt::print("health-only probe / bare connect: {:.2f}\n", connect > 0 ? healthOnly / connect : 0);
  return 0;
}
