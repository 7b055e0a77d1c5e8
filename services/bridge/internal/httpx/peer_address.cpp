#include "httpx/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quorvane::httpx {

bool LocalIPv4(const uint8_t b[4]) {
  return b[0] == 127 ||                                       // loopback
         b[0] == 10 ||                                        // private
         (b[0] == 172 && (b[1] & 0xf0) == 16) ||              // private
         (b[0] == 192 && b[1] == 168) ||                      // private
         (b[0] == 169 && b[1] == 254) ||                      // link-local unicast
         (b[0] == 224 && b[1] == 0 && b[2] == 0) ||           // link-local multicast
         (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);  // unspecified
}

bool LocalIPv6(const uint8_t b[16]) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return LocalIPv4(b + 12);
  bool zeroPrefix = true;
  for (int i = 0; i < 15; ++i) zeroPrefix = zeroPrefix && b[i] == 0;
  if (zeroPrefix && (b[15] == 1 || b[15] == 0)) return true;  // ::1, ::
  if ((b[0] & 0xfe) == 0xfc) return true;                     // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;     // fe80::/10
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;     // link-local multicast
  return false;
}

bool LocalSockAddr(const sockaddr* addr) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET) {
    uint8_t v4[4];
    std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    return LocalIPv4(v4);
  }
  if (addr->sa_family == AF_INET6) {
    uint8_t v6[16];
    std::memcpy(v6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    return LocalIPv6(v6);
  }
  return false;
}

std::string SockAddrText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr == nullptr) return "";
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf,
                sizeof buf);
  }
  return buf;
}

}  // namespace quorvane::httpx
