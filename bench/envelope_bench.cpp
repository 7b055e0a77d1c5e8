// Sealing and opening an envelope (AES-256-GCM under a fresh random nonce, base64url, the JSON
// text; the calls the server makes for every body and frame) beside a bare AES-256-GCM loop over
// the same buffers. The figure is the ratio of CPU times: what the envelope costs on top of the
// cipher itself, printed per size after the runs (CPU time, because a loaded machine stretches
// wall-clock time unevenly between runs).

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/ids.h"
#include "e2ee/envelope.h"

namespace {

using quorvane::e2ee::kTagSize;

const std::string kKey(32, '\x11');
const std::string kAAD = "phone-1|1700000000000|POST|/api/v1/sessions/s_1/messages";
constexpr int64_t kSizes[] = {64, 1024, 64 * 1024, 1024 * 1024};

const std::string& plaintext(size_t n) {
  static std::map<size_t, std::string> cache;
  auto& s = cache[n];
  if (s.size() != n) s = *quorvane::base::RandomBytes(n);
  return s;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void BM_EnvelopeSeal(benchmark::State& state) {
  const std::string& plain = plaintext(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = quorvane::e2ee::SealToText(kKey, plain, kAAD);
    if (!text) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EnvelopeOpen(benchmark::State& state) {
  const std::string& plain = plaintext(static_cast<size_t>(state.range(0)));
  const std::string text = quorvane::e2ee::EncodeEnvelope(*quorvane::e2ee::Encrypt(kKey, plain, kAAD));
  for (auto _ : state) {
    auto out = quorvane::e2ee::OpenText(kKey, text, kAAD);
    if (!out) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The cipher alone: one context reused, a counter nonce, the same plaintext and aad.
void BM_RawGcmSeal(benchmark::State& state) {
  const std::string& plain = plaintext(static_cast<size_t>(state.range(0)));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  std::string out(plain.size() + kTagSize, '\0');
  unsigned char nonce[12] = {};
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce, &++counter, sizeof counter);
    int n = 0;
    EVP_EncryptInit_ex2(ctx.get(), cipher, U(kKey), nonce, nullptr);
    EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(kAAD), static_cast<int>(kAAD.size()));
    EVP_EncryptUpdate(ctx.get(), U(out), &n, U(plain), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), U(out) + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, U(out) + plain.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawGcmOpen(benchmark::State& state) {
  const std::string& plain = plaintext(static_cast<size_t>(state.range(0)));
  const std::string nonce(12, '\x01');
  const std::string sealed = *quorvane::e2ee::SealGCM(kKey, nonce, plain, kAAD);
  std::string tag = sealed.substr(plain.size());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  std::string out(plain.size(), '\0');
  for (auto _ : state) {
    int n = 0;
    EVP_DecryptInit_ex2(ctx.get(), cipher, U(kKey), U(nonce), nullptr);
    EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(kAAD), static_cast<int>(kAAD.size()));
    EVP_DecryptUpdate(ctx.get(), U(out), &n, U(sealed), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag));
    if (EVP_DecryptFinal_ex(ctx.get(), U(out) + n, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Each size's four runs one after the other, so that the envelope and the bare cipher meet the
// same machine load.
void registerRuns() {
  for (int64_t n : kSizes) {
    benchmark::RegisterBenchmark("BM_EnvelopeSeal", BM_EnvelopeSeal)->Arg(n);
    benchmark::RegisterBenchmark("BM_RawGcmSeal", BM_RawGcmSeal)->Arg(n);
    benchmark::RegisterBenchmark("BM_EnvelopeOpen", BM_EnvelopeOpen)->Arg(n);
    benchmark::RegisterBenchmark("BM_RawGcmOpen", BM_RawGcmOpen)->Arg(n);
  }
}

// Prints the runs as usual and keeps their times for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  registerRuns();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nenvelope CPU time / bare AES-256-GCM CPU time (1.00 = no overhead; goal <= 3)\n");
  std::printf("%10s %8s %8s\n", "size", "seal", "open");
  for (int64_t n : kSizes) {
    const std::string arg = "/" + std::to_string(n);
    auto ratio = [&](const char* env, const char* raw) {
      auto a = reporter.times.find(env + arg), b = reporter.times.find(raw + arg);
      return (a == reporter.times.end() || b == reporter.times.end() || b->second == 0)
                 ? 0.0
                 : a->second / b->second;
    };
    std::printf("%10lld %8.2f %8.2f\n", static_cast<long long>(n),
                ratio("BM_EnvelopeSeal", "BM_RawGcmSeal"), ratio("BM_EnvelopeOpen", "BM_RawGcmOpen"));
  }
  benchmark::Shutdown();
  return 0;
}
