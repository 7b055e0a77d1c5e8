#pragma once
// Id helpers: ids the bridge makes carry a short prefix that tells their kind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

// `n` bytes from the secure random source.
Result<std::string> RandomBytes(size_t n);
// `n` random bytes as 2n lowercase hexadecimal digits.
Result<std::string> RandomHex(size_t n);
// prefix + decimal number, e.g. ("s_", UnixNanos) -> "s_1734240000000000000".
std::string PrefixedId(std::string_view prefix, int64_t number);

}  // namespace quorvane::base
