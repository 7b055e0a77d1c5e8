#pragma once
// The local API's key: made once, kept in "gateway_key.txt" in the data directory, shown in the
// console and presented by callers as a bearer token or an X-API-Key header.

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"

namespace quorvane::server {

inline constexpr std::string_view kGatewayKeyFile = "gateway_key.txt";

// "qv-local-" + 32 lowercase hexadecimal digits from 16 secure random bytes.
std::string newGatewayKey();

class GatewayKey {
 public:
  // Reads the key file of `dir` (its content trimmed). A missing or blank file gets a new key;
  // an unreadable one is moved aside first. A failed write is logged and the new key used all
  // the same. A blank `dir` changes nothing.
  void load(const std::string& dir);
  // The key; empty until load, and then no request passes the check.
  std::string getGatewayKey() const;

 private:
  mutable base::SharedMutex mu_;
  std::string key_ GUARDED_BY(mu_);
};

// The key a request presents: X-API-Key (trimmed) when not blank, else the rest of an
// "Authorization: Bearer <key>" header (scheme word in any letter case); empty when none.
std::string presentedGatewayKey(const httpx::Request& r);
// True when the request presents `key` (compared in constant time over its whole length);
// otherwise writes the 401 error object and gives false. An empty `key` never passes.
bool checkGatewayAuth(httpx::ResponseWriter& w, const httpx::Request& r, const std::string& key);

}  // namespace quorvane::server
