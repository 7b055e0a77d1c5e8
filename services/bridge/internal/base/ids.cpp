#include "base/ids.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <openssl/rand.h>

#include "base/base64.h"

namespace quorvane::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  // The kernel's generator first: it needs no set-up, where the library's generator is seeded
  // and instantiated on its first use, which would otherwise fall on the start-up path.
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;  // no such call here (or it failed): the library's generator fills the rest
    }
  }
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
