#include "server/pairing/pair_link.h"

#include <cstdio>

#include <fmt/core.h>

#include "base/strings.h"
#include "base/timing.h"
#include "httpx/url.h"
#include "security/auth_manager.h"
#include "server/pairing/lan.h"
#include "server/pairing/pairing.h"

namespace quorvane::server {

std::string pairURIFor(const std::string& code, const std::string& publicKey,
                       const std::string& base, int port, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> query = {
      {"code", code}, {"pub", publicKey}, {"name", name}};
  std::string_view trimmed = base::TrimSpace(base);
  if (!trimmed.empty()) {
    auto u = httpx::ParseURL(trimmed);
    if (u && !u->host.empty()) {
      query.emplace_back("tls", base::EqualFoldASCII(u->scheme, "https") ? "1" : "0");
      std::string path(base::TrimTrailingSlashes(u->path));
      return "quorvane-pair://" + u->host + path + "?" + httpx::EncodeQuery(query);
    }
  }
  query.emplace_back("tls", "0");
  return fmt::format("quorvane-pair://{}:{}?{}", detectLanIP(), port, httpx::EncodeQuery(query));
}

std::pair<std::string, base::TimePoint> buildPairURI(security::AuthManager& auth,
                                                     const std::string& base, int port,
                                                     const std::string& name) {
  auto issued = auth.IssuePairCode(base::Timing().pairCodeLifetime);
  // Without a code (the random source failed) there is no link to give.
  if (!issued) return {"", base::TimePoint{}};
  return {pairURIFor(issued->code, auth.PublicKeyB64(), base, port, name), issued->expiry};
}

std::string formatPairURI(const std::string& link, base::TimePoint expiry) {
  return fmt::format("  [一次性配对链接 - 有效期至 {} - 按回车可刷新]\n  {}\n{}\n",
                     base::FormatClock(expiry), link, std::string(46, '='));
}

void printPairCodes(Pairing& pairing, const std::string& publicKey, const std::string& base,
                    int port, const std::string& name) {
  pairing.showCodesIn([publicKey, base, port, name](const std::string& code,
                                                    base::TimePoint expiry) {
    std::string text = formatPairURI(pairURIFor(code, publicKey, base, port, name), expiry);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace quorvane::server
