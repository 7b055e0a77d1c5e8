// The signed-header parser: time stamps, nonces, signatures and their texts, on any input.
//
// Input: up to eight fields separated by line feeds: method, path, raw query, device, time
// stamp, nonce, signature, signature version.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "e2ee/keys.h"
#include "security/replay_guard.h"
#include "security/request_signature.h"

namespace {

using namespace quorvane;

const std::string kKey(32, '\x33');

[[noreturn]] void fault(const char* what) {
  __builtin_printf("fault: %s\n", what);
  std::abort();
}

// A decimal integer with an optional sign and at most 18 digits always fits in 64 bits.
bool plainDecimal(std::string_view s, bool* shortEnough) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  *shortEnough = s.size() <= 18;
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> f;
  while (f.size() < 7) {
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    f.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  f.push_back(in);
  f.resize(8);
  const std::string_view method = f[0], path = f[1], query = f[2];
  const security::SignedHeaders h = security::TrimSignedHeaders(f[3], f[4], f[5], f[6], f[7]);

  int64_t ts = 0;
  bool shortEnough = false;
  const bool parsed = security::ParseInt64(h.ts, &ts);
  const bool decimal = plainDecimal(h.ts, &shortEnough);
  if (parsed && !decimal) fault("a time stamp that is not a decimal integer parsed");
  if (!parsed && decimal && shortEnough) fault("a short decimal time stamp did not parse");

  static security::ReplayGuard guard;
  auto st = guard.Check(h.ts, h.nonce);
  if (!st && st.error().Message().empty()) fault("a refusal without a message");

  // The signature the device would send verifies, whatever the texts; a changed one does not.
  security::SignedHeaders good = h;
  good.sig = e2ee::ComputeProof(kKey, security::SigningText(method, path, query, h.ts, h.nonce));
  if (!security::VerifyRequestSignature(kKey, method, path, query, good)) fault("a good signature failed");
  if (good.sig.empty()) fault("no signature computed");
  security::SignedHeaders bad = good;
  bad.sig[0] = bad.sig[0] == 'A' ? 'B' : 'A';
  if (security::VerifyRequestSignature(kKey, method, path, query, bad)) fault("a changed signature passed");
  (void)security::VerifyRequestSignature(kKey, method, path, query, h);
  (void)security::RequestAAD(h.device, h.ts, method, path);
  return 0;
}
