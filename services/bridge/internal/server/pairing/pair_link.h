#pragma once
// Pairing links: "quorvane-pair://<host><path>?code=..&name=..&pub=..&tls=..", one-time, 120 s.

#include <string>
#include <utility>

#include "base/time.h"

namespace quorvane::security {
class AuthManager;
}

namespace quorvane::server {

// Issues a new pair code (voiding every earlier link) and gives the link and its expiry. A base
// URL with a host names that host and path; otherwise the link names the LAN address and port.
std::pair<std::string, base::TimePoint> buildPairURI(security::AuthManager& auth,
                                                     const std::string& base, int port,
                                                     const std::string& name);
// The same link as printed: a heading with the expiry time, the link, a line of "=".
std::string formatPairURI(const std::string& link, base::TimePoint expiry);
void printPairURI(security::AuthManager& auth, const std::string& base, int port,
                  const std::string& name);

}  // namespace quorvane::server
