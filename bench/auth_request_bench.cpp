// Authenticated requests per second through the whole device path (signature, replay guard,
// lockout bookkeeping, router, an encrypted reply) beside the same server's unauthenticated
// OPTIONS answer, over loopback TCP with keep-alive connections. The figure is the ratio of the
// medians of five runs of each, the runs of both shuffled together, and beside it the ratio with
// the two requests taking turns on one connection.

#include <atomic>
#include <chrono>
#include <string>

#include "base/base64.h"
#include "base/time.h"
#include "e2ee/keys.h"
#include "request_bench.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;

// The bench bridge with one paired device, for the life of the program.
struct Bridge : bench::Bridge {
  std::string deviceId = "bench-phone";
  std::string key;

  Bridge() {
    auto own = *e2ee::GenerateKey();
    auto code = auth->IssuePairCode(120s)->code;
    key = *e2ee::DeriveSharedKey(own, auth->PublicKeyB64(), code);
    (void)auth->CompletePairing(deviceId, "bench", e2ee::PublicKeyB64(own), code,
                                e2ee::ComputeProof(key, "pair:" + deviceId + ":" + code));
  }
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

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
  bench::Client client(b.port);
  const double cpu = bench::ProcessCpuSeconds();
  for (auto _ : state) {
    if (client.roundTrip(signedHealth(b)) != 200) {
      state.SkipWithError("authenticated request refused");
      break;
    }
  }
  bench::SetCpuPerRequest(state, cpu);
  state.SetItemsProcessed(state.iterations());
}

void BM_UnauthenticatedOptions(benchmark::State& state) {
  bench::RoundTrips(state, bridge().port, "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    204, "OPTIONS not answered");
}

// The two requests taking turns on one connection, each timed: both meet the same load of a
// busy machine, so their ratio holds where the separate runs' rates swing with it.
void BM_HealthBesideOptions(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Bridge& b = bridge();
  bench::Client client(b.port);
  const std::string options = "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Clock::duration health{}, preflight{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int got = client.roundTrip(signedHealth(b));
    const auto t1 = Clock::now();
    const int gotOptions = client.roundTrip(options);
    const auto t2 = Clock::now();
    if (got != 200 || gotOptions != 204) {
      state.SkipWithError("request refused");
      break;
    }
    health += t1 - t0;
    preflight += t2 - t1;
  }
  const auto perSecond = [&](Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return benchmark::Counter(s > 0 ? static_cast<double>(state.iterations()) / s : 0);
  };
  state.counters["health_per_second"] = perSecond(health);
  state.counters["options_per_second"] = perSecond(preflight);
}

BENCHMARK(BM_AuthenticatedHealth)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UnauthenticatedOptions)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_HealthBesideOptions)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndPrintRatios(argc, argv, "requests per second over loopback (keep-alive)",
                                  "GET /health", "BM_AuthenticatedHealth", "OPTIONS",
                                  "BM_UnauthenticatedOptions", {1, 2}, /*repetitions=*/5,
                                  {"taking turns on one connection", "BM_HealthBesideOptions",
                                   "health_per_second", "options_per_second"});
}
