#pragma once
// URL parsing and query encoding.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::httpx {

struct URL {
  std::string scheme;    // as written ("HTTPS" stays upper case)
  std::string userinfo;  // still escaped
  std::string host;      // authority without user information: "example.com:8443", "[::1]:80"
  std::string hostname;  // host without port and brackets: "example.com", "::1"
  std::string port;      // "" when none
  std::string path;      // decoded
  std::string rawPath;   // escaped, as written
  std::string rawQuery;  // after "?", "" when none
  std::string fragment;  // decoded
};

// Parses an absolute URL or a reference ("bare-word" has only a path).
base::Result<URL> ParseURL(std::string_view text);

// Resolves a reference against an absolute base address by the rules of RFC 3986 (section 5),
// giving the target address as text. Fails when either does not parse or the base has no
// scheme.
base::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// Escapes text for a query value: every byte but A-Z a-z 0-9 "-" "_" "." "~" as %XX, a blank as "+".
std::string QueryEscape(std::string_view s);
// "k=v&k2=v2" with the keys in sorted order (stable for repeated keys).
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

}  // namespace quorvane::httpx
