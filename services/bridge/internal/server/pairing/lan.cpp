#include "server/pairing/lan.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/core.h>

#include "base/strings.h"
#include "base/timing.h"

namespace quorvane::server {

bool isLanInterface(const platform::NetInterface& nif) {
  if (!nif.up || nif.loopback) return false;
  std::string name = base::ToLowerASCII(nif.name);
  for (const char* skip : {"clash", "mihomo", "tun", "vethernet", "wsl", "docker"}) {
    if (name.find(skip) != std::string::npos) return false;
  }
  return true;
}

namespace {

constexpr size_t kMaxLanEndpoints = 3;

// The IPv4 bytes of a usable address, or nothing.
std::optional<std::array<uint8_t, 4>> usableV4(const platform::IPAddr& ip) {
  if (ip.IsLoopback() || !ip.IsV4()) return std::nullopt;
  auto b = ip.V4Bytes();
  if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return std::nullopt;
  if (b[0] == 169 && b[1] == 254) return std::nullopt;
  return b;
}
}  // namespace

std::string detectLanIPFrom(const std::vector<platform::NetInterface>& interfaces) {
  std::string fallback;
  for (const auto& nif : interfaces) {
    if (!isLanInterface(nif)) continue;
    for (const auto& ip : nif.addrs) {
      auto b = usableV4(ip);
      if (!b) continue;
      if ((*b)[0] == 192 && (*b)[1] == 168) return platform::CanonicalIP(ip);
      bool privateRange = (*b)[0] == 10 || ((*b)[0] == 172 && (*b)[1] >= 16 && (*b)[1] <= 31);
      if (privateRange && fallback.empty()) fallback = platform::CanonicalIP(ip);
    }
  }
  return fallback.empty() ? "127.0.0.1" : fallback;
}

std::string detectLanIP() {
  auto interfaces = platform::ListInterfaces();
  if (!interfaces) return "127.0.0.1";
  return detectLanIPFrom(*interfaces);
}

std::vector<std::string> lanEndpointsFrom(const std::vector<platform::NetInterface>& interfaces,
                                          int port) {
  std::vector<std::string> home, other, seen;
  for (const auto& nif : interfaces) {
    if (!isLanInterface(nif)) continue;
    for (const auto& ip : nif.addrs) {
      auto b = usableV4(ip);
      if (!b) continue;
      std::string url = fmt::format("http://{}:{}", platform::CanonicalIP(ip), port);
      if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
      seen.push_back(url);
      if ((*b)[0] == 192 && (*b)[1] == 168) {
        home.push_back(std::move(url));
      } else if ((*b)[0] == 10 || ((*b)[0] == 172 && (*b)[1] >= 16 && (*b)[1] <= 31)) {
        other.push_back(std::move(url));
      }
    }
  }
  home.insert(home.end(), other.begin(), other.end());
  if (home.size() > kMaxLanEndpoints) home.resize(kMaxLanEndpoints);
  return home;
}

std::vector<std::string> detectLANEndpoints(int port) {
  auto interfaces = platform::ListInterfaces();
  if (!interfaces) return {};
  return lanEndpointsFrom(*interfaces, port);
}

LanEndpointsCache::LanEndpointsCache(base::ClockPtr clock, Lister list)
    : clock_(std::move(clock)), list_(std::move(list)), maxAge_(base::Timing().lanAddressCache) {}

std::vector<std::string> LanEndpointsCache::endpoints(int port) {
  {
    base::MutexLock lock(mu_);
    if (listedAt_ && clock_->Now() - *listedAt_ < maxAge_) {
      if (port != port_) {
        endpoints_ = lanEndpointsFrom(interfaces_, port);
        port_ = port;
      }
      return endpoints_;
    }
  }
  // The age counts from before the listing, so a slow listing is never taken for newer than it is.
  const base::SteadyClock::time_point started = clock_->Now();
  auto interfaces = list_();
  if (!interfaces) return {};
  std::vector<std::string> out = lanEndpointsFrom(*interfaces, port);
  base::MutexLock lock(mu_);
  // Of two listings that overlapped, the one started later is kept.
  if (!listedAt_ || started >= *listedAt_) {
    listedAt_ = started;
    interfaces_ = std::move(*interfaces);
    port_ = port;
    endpoints_ = out;
  }
  return out;
}

}  // namespace quorvane::server
