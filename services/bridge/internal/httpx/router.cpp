#include "httpx/router.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/strings.h"

namespace quorvane::httpx {

namespace {

bool isWildcard(std::string_view seg) {
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string> splitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Two patterns are the same route when they differ at most in their wildcards' names.
bool sameShape(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    bool wa = isWildcard(a[i]);
    if (wa != isWildcard(b[i]) || (!wa && a[i] != b[i])) return false;
  }
  return true;
}

// True when `a` is more specific than `b`: at the first segment where one is literal and the
// other a wildcard, the literal wins.
bool moreSpecific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool wa = isWildcard(a[i]);
    bool wb = isWildcard(b[i]);
    if (wa != wb) return !wa;
  }
  return false;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
  size_t space = pattern.find(' ');
  std::string_view method = space == std::string_view::npos ? "" : pattern.substr(0, space);
  std::string_view path = space == std::string_view::npos ? "" : pattern.substr(space + 1);
  if (method.empty() || path.empty() || path.front() != '/') {
    base::Logf("httpx: ignoring route pattern \"{}\": want \"METHOD /path\"", pattern);
    return;
  }
  Route route{std::string(method), splitPath(path), std::move(handler)};
  for (auto& r : routes_) {
    if (r.method == route.method && sameShape(r.segments, route.segments)) {
      r = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

Router::Found Router::Find(const Request& r) const {
  Found found;
  // Segments are cut from the escaped path and decoded one by one, so an escaped "/" stays
  // inside its segment. Requests made in process may carry only the decoded path.
  std::vector<std::string> segs;
  if (r.rawPath.empty()) {
    segs = splitPath(r.path);
  } else {
    for (const auto& s : splitPath(r.rawPath)) {
      auto decoded = PathUnescape(s);
      if (!decoded) return found;
      segs.push_back(std::move(*decoded));
    }
  }

  auto pathMatches = [&](const Route& route) {
    if (route.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (isWildcard(route.segments[i])) {
        if (segs[i].empty()) return false;
      } else if (route.segments[i] != segs[i]) {
        return false;
      }
    }
    return true;
  };

  const Route* best = nullptr;
  bool bestExactMethod = false;
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (!pathMatches(route)) continue;
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
    bool exact = route.method == r.method;
    if (!exact && !(route.method == "GET" && r.method == "HEAD")) continue;
    if (best == nullptr || moreSpecific(route.segments, best->segments) ||
        (!moreSpecific(best->segments, route.segments) && exact && !bestExactMethod)) {
      best = &route;
      bestExactMethod = exact;
    }
  }

  if (best == nullptr) {
    found.allow = base::Join({allowed.begin(), allowed.end()}, ", ");
    return found;
  }
  found.handler = &best->handler;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = best->segments[i];
    if (isWildcard(s)) found.pathValues.emplace_back(s.substr(1, s.size() - 2), segs[i]);
  }
  return found;
}

void Router::Serve(const Found& found, ResponseWriter& w, Request& r) {
  if (found.handler == nullptr) {
    if (found.allow.empty()) {
      WriteTextError(w, 404, "404 page not found");
      return;
    }
    w.Header().Set("Allow", found.allow);
    WriteTextError(w, 405, "Method Not Allowed");
    return;
  }
  for (const auto& [name, value] : found.pathValues) r.SetPathValue(name, value);
  (*found.handler)(w, r);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { Serve(Find(r), w, r); }

}  // namespace quorvane::httpx
