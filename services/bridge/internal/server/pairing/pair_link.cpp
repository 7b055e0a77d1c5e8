#include "server/pairing/pair_link.h"

#include <cstdio>

#include <fmt/core.h>

#include "base/strings.h"
#include "base/timing.h"
#include "httpx/url.h"
#include "security/auth_manager.h"
#include "server/pairing/lan.h"

namespace quorvane::server {

std::pair<std::string, base::TimePoint> buildPairURI(security::AuthManager& auth,
                                                     const std::string& base, int port,
                                                     const std::string& name) {
  auto issued = auth.IssuePairCode(base::Timing().pairCodeLifetime);
  // Without a code (the random source failed) there is no link to give.
  if (!issued) return {"", base::TimePoint{}};
  std::vector<std::pair<std::string, std::string>> query = {
      {"code", issued->code}, {"pub", auth.PublicKeyB64()}, {"name", name}};
  std::string_view trimmed = base::TrimSpace(base);
  if (!trimmed.empty()) {
    auto u = httpx::ParseURL(trimmed);
    if (u && !u->host.empty()) {
      query.emplace_back("tls", base::EqualFoldASCII(u->scheme, "https") ? "1" : "0");
      std::string path(base::TrimTrailingSlashes(u->path));
      return {"quorvane-pair://" + u->host + path + "?" + httpx::EncodeQuery(query),
              issued->expiry};
    }
  }
  query.emplace_back("tls", "0");
  return {fmt::format("quorvane-pair://{}:{}?{}", detectLanIP(), port, httpx::EncodeQuery(query)),
          issued->expiry};
}

std::string formatPairURI(const std::string& link, base::TimePoint expiry) {
  return fmt::format("  [一次性配对链接 - 有效期至 {} - 按回车可刷新]\n  {}\n{}\n",
                     base::FormatClock(expiry), link, std::string(46, '='));
}

void printPairURI(security::AuthManager& auth, const std::string& base, int port,
                  const std::string& name) {
  auto [link, expiry] = buildPairURI(auth, base, port, name);
  std::string text = formatPairURI(link, expiry);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorvane::server
