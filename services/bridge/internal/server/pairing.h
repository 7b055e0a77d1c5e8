#pragma once
// Pure parts of pairing and reachability, kept apart from the Server so that they can be judged
// on given inputs: the LAN base URLs and the relay endpoints of the health reply.

#include <string>
#include <vector>

#include "platform/netif.h"

namespace quorvane::server {

// "http://<ipv4>:<port>" of the usable addresses: home networks (192.168/16) first, then
// 10/8 and 172.16/12, each in the order listed, without repeats, at most 3. Other addresses,
// loopback, link-local, 198.18/15 and proxy, container or virtual interfaces are left out.
std::vector<std::string> lanEndpointsFrom(const std::vector<platform::NetInterface>& interfaces,
                                          int port);

// One relay profile as the endpoint list needs it.
struct relayProfileRef {
  std::string url;
  std::string node;  // empty: the bridge's own node id
};

// "<url>/r/<node>" for the current relay and then each profile, trimmed, without trailing "/",
// without repeats or incomplete pairs, at most 4.
std::vector<std::string> relayEndpointsFrom(const std::string& url, const std::string& node,
                                            const std::vector<relayProfileRef>& profiles);

}  // namespace quorvane::server
