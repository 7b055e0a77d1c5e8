#pragma once
// The bridge's LAN address for pairing links.

#include <string>
#include <vector>

#include "platform/netif.h"

namespace quorvane::server {

// True for interfaces that may carry the LAN address: up, not loopback, and not a proxy tunnel,
// container or virtual switch by name.
bool isLanInterface(const platform::NetInterface& nif);
// The first 192.168/16 address, else the first 10/8 or 172.16/12 one, else "127.0.0.1".
std::string detectLanIPFrom(const std::vector<platform::NetInterface>& interfaces);
std::string detectLanIP();

}  // namespace quorvane::server
