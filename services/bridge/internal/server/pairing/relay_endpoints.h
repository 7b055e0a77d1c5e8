#pragma once
// Where devices reach this bridge through a relay: "<relay URL>/r/<node id>".

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::server {

// "<url>/r/<node>" with both trimmed and the URL's trailing "/" dropped; "" when either is empty.
std::string relayEndpoint(std::string_view url, std::string_view node);

// One relay profile as the endpoint list needs it.
struct RelayProfileRef {
  std::string url;
  std::string node;  // empty: the bridge's own node id
};

// The endpoint of the current relay and then of each profile, without repeats or incomplete
// pairs, at most 4.
std::vector<std::string> relayEndpointsFrom(const std::string& url, const std::string& node,
                                            const std::vector<RelayProfileRef>& profiles);

}  // namespace quorvane::server
