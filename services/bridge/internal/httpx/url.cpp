#include "httpx/url.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace quorvane::httpx {

base::Result<URL> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
  if (!parsed) {
    return base::Failf("parse {:?}: invalid URL", std::string(text));
  }
  const boost::urls::url_view& u = *parsed;
  URL out;
  out.scheme = std::string(u.scheme());
  out.userinfo = std::string(u.encoded_userinfo());
  if (u.has_authority()) {
    if (u.host_type() == boost::urls::host_type::ipv6 ||
        u.host_type() == boost::urls::host_type::ipvfuture) {
      out.hostname = std::string(u.host_address());
    } else {
      out.hostname = std::string(u.host());
    }
    out.port = std::string(u.port());
    out.host = std::string(u.encoded_host_and_port());
  }
  out.rawPath = std::string(u.encoded_path());
  out.path = std::string(u.path());
  if (u.has_query()) out.rawQuery = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.fragment());
  return out;
}

base::Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(boost::core::string_view(base.data(), base.size()));
  if (!b) return base::Failf("parse {:?}: invalid base URL", std::string(base));
  auto r = boost::urls::parse_uri_reference(boost::core::string_view(ref.data(), ref.size()));
  if (!r) return base::Failf("parse {:?}: invalid URL", std::string(ref));
  boost::urls::url out;
  if (auto done = boost::urls::resolve(*b, *r, out); !done) {
    return base::Failf("resolve {:?} against {:?}: {}", std::string(ref), std::string(base),
                       done.error().message());
  }
  return std::string(out.buffer());
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace quorvane::httpx
