#pragma once
// The builder of the console's pairing link, which start-up gives the server.

#include <functional>
#include <string>

namespace quorvane::server {

// Builds the console's pairing link of a pair code for (mode, relay URL, node id).
using PairURIBuilder =
    std::function<std::string(const std::string& mode, const std::string& relayURL,
                              const std::string& nodeID, const std::string& code)>;

}  // namespace quorvane::server
