#include "httpx/request.h"

#include <algorithm>

#include <fmt/core.h>

namespace quorvane::httpx {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Fail(
            fmt::format("invalid URL escape \"{}\"", s.substr(i, std::min<size_t>(3, s.size() - i))),
            base::ErrorKind::kInvalid);
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
base::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view rawKey = piece.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    auto value = QueryUnescape(rawValue);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("address {}: {}", hostport, why), base::ErrorKind::kInvalid);
  };
  std::string_view host;
  std::string_view rest;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    host = hostport.substr(1, end - 1);
    rest = hostport.substr(end + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest.front() != ':') return fail("missing port in address");
    rest.remove_prefix(1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos ||
        rest.find_first_of("[]") != std::string_view::npos) {
      return fail("unexpected '[' or ']' in address");
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hostport.substr(0, colon);
    rest = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (hostport.find_first_of("[]") != std::string_view::npos) {
      return fail("unexpected '[' or ']' in address");
    }
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(rest));
}

base::Result<std::string> Request::ReadBody(size_t limit) {
  auto tooLarge = [] {
    return base::Fail("http: request body too large", base::ErrorKind::kTooLarge);
  };
  // A declared length over the limit fails before anything is read, so a client waiting for
  // "100 Continue" is not asked to send a body that would be refused.
  if (contentLength > 0 && static_cast<uint64_t>(contentLength) > limit) return tooLarge();
  std::string body;
  if (contentLength > 0) body.reserve(static_cast<size_t>(contentLength));
  char buf[16 * 1024];
  for (;;) {
    auto n = ReadSome(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (body.size() + *n > limit) return tooLarge();
    body.append(buf, *n);
  }
  return body;
}

base::Result<size_t> Request::ReadSome(char* buf, size_t n) {
  if (!body_) return size_t{0};
  if (beforeFirstRead_) {
    auto fn = std::move(beforeFirstRead_);
    beforeFirstRead_ = nullptr;
    fn();
  }
  return body_->Read(buf, n);
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

std::string Request::ConnAttribute(std::string_view key) const {
  if (!conn) return "";
  auto it = conn->attributes.find(std::string(key));
  return it == conn->attributes.end() ? "" : it->second;
}

std::string Request::QueryValue(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace quorvane::httpx
