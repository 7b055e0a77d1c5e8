#include "base/ids.h"

#include <climits>

#include <openssl/rand.h>

#include "base/base64.h"

namespace quorvane::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      return Fail("secure random source failed");
    }
    done += chunk;
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return HexEncode(*bytes);
}

std::string PrefixedId(std::string_view prefix, int64_t number) {
  std::string out(prefix);
  out += std::to_string(number);
  return out;
}

}  // namespace quorvane::base
