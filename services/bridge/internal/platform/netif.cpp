#include "platform/netif.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/core.h>

namespace quorvane::platform {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool hasV4MappedPrefix(const std::array<uint8_t, 16>& b) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
}

std::string formatV6(const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups; a single zero group is not compressed.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

IPAddr IPAddr::FromV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.family = Family::kV4;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

IPAddr IPAddr::FromV6(const std::array<uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.family = Family::kV6;
  ip.bytes = bytes;
  return ip;
}

bool IPAddr::IsV4() const { return hasV4MappedPrefix(bytes); }

bool IPAddr::IsLoopback() const {
  if (IsV4()) return bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

std::array<uint8_t, 4> IPAddr::V4Bytes() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }

std::string IPAddr::ToString() const { return CanonicalIP(*this); }

std::optional<IPAddr> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string; no address text is longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    struct in_addr a4 {};
    if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(&a4.s_addr);
    return IPAddr::FromV4(p[0], p[1], p[2], p[3]);
  }
  struct in6_addr a6 {};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), a6.s6_addr, 16);
  return IPAddr::FromV6(b);
}

std::string CanonicalIP(const IPAddr& ip) {
  if (ip.IsV4()) {
    auto v4 = ip.V4Bytes();
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return formatV6(ip.bytes);
}

base::Result<std::vector<NetInterface>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Failf("getifaddrs: {}", std::strerror(errno));

  std::vector<NetInterface> out;
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetInterface* iface = nullptr;
    for (auto& known : out) {
      if (known.name == it->ifa_name) {
        iface = &known;
        break;
      }
    }
    if (iface == nullptr) {
      NetInterface fresh;
      fresh.name = it->ifa_name;
      fresh.up = (it->ifa_flags & IFF_UP) != 0;
      fresh.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(fresh));
      iface = &out.back();
    }
    const struct sockaddr* sa = it->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      struct sockaddr_in sin {};
      std::memcpy(&sin, sa, sizeof sin);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin.sin_addr.s_addr);
      iface->addrs.push_back(IPAddr::FromV4(p[0], p[1], p[2], p[3]));
    } else if (sa->sa_family == AF_INET6) {
      struct sockaddr_in6 sin6 {};
      std::memcpy(&sin6, sa, sizeof sin6);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), sin6.sin6_addr.s6_addr, 16);
      iface->addrs.push_back(IPAddr::FromV6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace quorvane::platform
