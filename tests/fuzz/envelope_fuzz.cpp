// The envelope reader on any input, and the envelope's authenticity under any change.
//
// Input: one mode byte, then
//   even mode: a request body, read as the encrypted-body reader reads it;
//   odd mode:  a plaintext length byte, the plaintext, then (position, xor) byte pairs applied to
//              the sealed envelope text. Whatever the change, the envelope either fails to open or
//              opens to the very plaintext that was sealed.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "e2ee/envelope.h"

namespace {

const std::string kKey(32, '\x5a');
const std::string kAAD = "dev-1|1700000000000|POST|/api/v1/sessions";

[[noreturn]] void fault(const char* what) {
  __builtin_printf("fault: %s\n", what);
  std::abort();
}

void anyBody(std::string_view body) {
  auto env = quorvane::e2ee::ParseEnvelope(body);
  // A leading blank takes the general reader past the direct one for the usual layout: both
  // must read every text alike.
  auto general = quorvane::e2ee::ParseEnvelope(" " + std::string(body));
  if (env.has_value() != general.has_value() || (env && !(*env == *general))) {
    fault("the direct and the general envelope reader disagree");
  }
  if (env) {
    // What was read writes back to an envelope that reads the same.
    auto again = quorvane::e2ee::ParseEnvelope(quorvane::e2ee::EncodeEnvelope(*env));
    if (!again || !(*again == *env)) fault("envelope does not survive a round trip");
  }
  auto out = quorvane::e2ee::OpenJSONBody(kKey, kAAD, body);
  if (!out && out.error().Message().empty()) fault("an error without a message");
}

void changedSeal(std::string_view in) {
  if (in.empty()) return;
  const size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
  const std::string plain(in.substr(1, n));
  in.remove_prefix(1 + n);
  auto env = quorvane::e2ee::Encrypt(kKey, plain, kAAD);
  if (!env) fault("seal failed");
  std::string text = quorvane::e2ee::EncodeEnvelope(*env);
  if (auto open = quorvane::e2ee::Decrypt(kKey, *quorvane::e2ee::ParseEnvelope(text), kAAD);
      !open || *open != plain) {
    fault("a fresh envelope does not open");
  }
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    text[static_cast<unsigned char>(in[i]) % text.size()] ^= in[i + 1];
  }
  anyBody(text);
  auto changed = quorvane::e2ee::ParseEnvelope(text);
  if (!changed) return;
  auto open = quorvane::e2ee::Decrypt(kKey, *changed, kAAD);
  if (open && *open != plain) fault("a changed envelope opened to another plaintext");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    anyBody(in);
  } else {
    changedSeal(in);
  }
  return 0;
}
