// Authenticated requests per second through the whole device path (signature, replay guard,
// lockout bookkeeping, router, an encrypted reply) beside the same server's unauthenticated
// OPTIONS answer, over loopback TCP with keep-alive connections. The figure is the ratio.

#include <atomic>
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
  for (auto _ : state) {
    if (client.roundTrip(signedHealth(b)) != 200) {
      state.SkipWithError("authenticated request refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnauthenticatedOptions(benchmark::State& state) {
  bench::RoundTrips(state, bridge().port, "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    204, "OPTIONS not answered");
}

BENCHMARK(BM_AuthenticatedHealth)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UnauthenticatedOptions)->Threads(1)->Threads(2)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndPrintRatios(argc, argv, "requests per second over loopback (keep-alive)",
                                  "GET /health", "BM_AuthenticatedHealth", "OPTIONS",
                                  "BM_UnauthenticatedOptions", {1, 2});
}
