#pragma once
// IP addresses and the computer's network interfaces.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

// One IPv4 or IPv6 address. The bytes always hold the 16-byte form: an IPv4 address is kept
// in its IPv4-mapped form ::ffff:a.b.c.d. `family` tells how the address was written or found.
// A default IPAddr is the IPv6 address "::".
struct IPAddr {
  enum class Family : uint8_t { kV4, kV6 };

  Family family = Family::kV6;
  std::array<uint8_t, 16> bytes{};

  static IPAddr FromV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr FromV6(const std::array<uint8_t, 16>& bytes);

  // An IPv4 address, also when written as an IPv4-mapped IPv6 address.
  bool IsV4() const;
  // 127.0.0.0/8 (also IPv4-mapped) or ::1.
  bool IsLoopback() const;
  // The four IPv4 bytes; meaningful only when IsV4().
  std::array<uint8_t, 4> V4Bytes() const;
  // CanonicalIP(*this).
  std::string ToString() const;

  bool operator==(const IPAddr&) const = default;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IPAddr> addrs;
};

// The interfaces in the order the system first reports them, each with its IPv4 and IPv6
// addresses in the reported order. Interfaces without an IP address are listed too.
base::Result<std::vector<NetInterface>> ListInterfaces();

// Parses an IPv4 dotted-quad ("192.168.1.2") or an IPv6 address ("fe80::1", "::ffff:1.2.3.4").
// Zones ("%eth0"), surrounding white space and leading zeros in IPv4 parts are refused.
std::optional<IPAddr> ParseIP(std::string_view text);

// Dotted decimal for IPv4 and IPv4-mapped addresses; otherwise the compressed lower-case IPv6
// form, the longest run of two or more zero groups (the first of equal runs) written as "::".
std::string CanonicalIP(const IPAddr& ip);

}  // namespace quorvane::platform
