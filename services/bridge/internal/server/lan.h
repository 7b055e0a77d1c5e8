#pragma once
// The bridge's LAN addresses: the one pairing links name, and the list the health reply offers.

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

// "http://<ipv4>:<port>" of the usable addresses: home networks (192.168/16) first, then
// 10/8 and 172.16/12, each in the order listed, without repeats, at most 3. Other addresses,
// loopback, link-local, 198.18/15 and proxy, container or virtual interfaces are left out.
std::vector<std::string> lanEndpointsFrom(const std::vector<platform::NetInterface>& interfaces,
                                          int port);
// The same for this computer's interfaces (none when they cannot be listed).
std::vector<std::string> detectLANEndpoints(int port);

}  // namespace quorvane::server
