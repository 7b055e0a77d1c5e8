#pragma once
// Which addresses belong to this machine or to a private network: loopback, private ranges,
// link-local and unspecified addresses. Outbound requests that must reach the public internet
// only (a user-given download mirror) are checked with it against the address they connect to.

#include <cstdint>
#include <string>

struct sockaddr;

namespace quorvane::httpx {

bool LocalIPv4(const uint8_t b[4]);
// IPv4-mapped addresses are judged by their IPv4 part.
bool LocalIPv6(const uint8_t b[16]);
// An AF_INET or AF_INET6 socket address; other families are not local by this test.
bool LocalSockAddr(const sockaddr* addr);
// The numeric text of an AF_INET or AF_INET6 socket address ("" for another family).
std::string SockAddrText(const sockaddr* addr);

}  // namespace quorvane::httpx
