#pragma once
// Pairing links: "quorvane-pair://<host><path>?code=..&name=..&pub=..&tls=..", one-time, 120 s.

#include <string>
#include <utility>

#include "base/time.h"

namespace quorvane::security {
class AuthManager;
}

namespace quorvane::server {

class Pairing;

// The link of a pair code with the bridge's public key. A base URL with a host names that host
// and path; otherwise the link names the LAN address and port.
std::string pairURIFor(const std::string& code, const std::string& publicKey,
                       const std::string& base, int port, const std::string& name);
// Issues a new pair code (voiding every earlier link) and gives its link and expiry.
std::pair<std::string, base::TimePoint> buildPairURI(security::AuthManager& auth,
                                                     const std::string& base, int port,
                                                     const std::string& name);
// The link as the terminal prints it: a heading with the expiry time, the link, a line of "=".
std::string formatPairURI(const std::string& link, base::TimePoint expiry);

// Makes the terminal show the pairing code: prints the link (on `base`) of the code in force
// now, issuing one when none is, and then of every newer code whichever surface asked for it.
void printPairCodes(Pairing& pairing, const std::string& publicKey, const std::string& base,
                    int port, const std::string& name);

}  // namespace quorvane::server
