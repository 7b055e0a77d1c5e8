#include "httpx/router.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace quorvane::httpx {

namespace {

using SegmentKind = Router::SegmentKind;
using Segment = Router::Segment;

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

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isMethod(std::string_view m) {
  if (m == "*") return true;
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Two patterns are the same route when they differ at most in their wildcards' names.
bool sameShape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == SegmentKind::kExact && a[i].text != b[i].text) return false;
    if (a[i].prefix != b[i].prefix) return false;
  }
  return true;
}

// True when `a` is more specific than `b`: at the first segment where their kinds differ, an
// exact segment beats a one-segment wildcard, which beats a rest wildcard, and a wildcard after
// longer fixed text one of its kind after shorter; alike all along the shorter one, the longer
// pattern wins.
bool moreSpecific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind;
    if (a[i].prefix.size() != b[i].prefix.size()) return a[i].prefix.size() > b[i].prefix.size();
  }
  return a.size() > b.size();
}

// How well a route's method fits the request's: 3 the same, 2 a GET route for HEAD, 1 "*",
// 0 not at all.
int methodFit(std::string_view route, std::string_view request, bool headFromGet) {
  if (route == request) return 3;
  if (headFromGet && route == "GET" && request == "HEAD") return 2;
  if (route == "*") return 1;
  return 0;
}

// Matches `segs` against `pattern`; fills `values` (name, value) on a match.
bool matchSegments(const std::vector<Segment>& pattern, const std::vector<std::string>& segs,
                   std::vector<std::pair<std::string, std::string>>* values) {
  values->clear();
  size_t rest = pattern.size();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i].kind == SegmentKind::kRest) rest = i;
  }
  // A wildcard's value within its segment: past its fixed text, not empty when there is some.
  auto within = [](const Segment& p, const std::string& s) -> std::optional<std::string> {
    if (p.prefix.empty()) return s;
    if (s.size() <= p.prefix.size() || !s.starts_with(p.prefix)) return std::nullopt;
    return s.substr(p.prefix.size());
  };
  auto one = [&](const Segment& p, const std::string& s) {
    if (p.kind == SegmentKind::kExact) return p.text == s;
    auto v = within(p, s);
    if (!v || v->empty()) return false;
    values->emplace_back(p.text, std::move(*v));
    return true;
  };
  if (rest == pattern.size()) {
    if (segs.size() != pattern.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!one(pattern[i], segs[i])) return false;
    }
    return true;
  }
  // Segments before the rest wildcard, the wildcard (at least one segment), the exact tail.
  const size_t tail = pattern.size() - rest - 1;
  if (segs.size() < rest + 1 + tail) return false;
  for (size_t i = 0; i < rest; ++i) {
    if (!one(pattern[i], segs[i])) return false;
  }
  for (size_t i = 0; i < tail; ++i) {
    if (pattern[rest + 1 + i].text != segs[segs.size() - tail + i]) return false;
  }
  auto first = within(pattern[rest], segs[rest]);
  if (!first) return false;
  std::string joined = std::move(*first);
  for (size_t i = rest + 1; i < segs.size() - tail; ++i) {
    joined += '/';
    joined += segs[i];
  }
  values->emplace_back(pattern[rest].text, std::move(joined));
  return true;
}

}  // namespace

base::Result<Router::Route> Router::parse(std::string_view pattern, Handler handler) const {
  auto bad = [&](std::string_view why) {
    return base::Fail(fmt::format("route pattern \"{}\": {}", pattern, why));
  };
  const size_t space = pattern.find(' ');
  if (space == std::string_view::npos) return bad("want \"METHOD /path\"");
  const std::string_view method = pattern.substr(0, space);
  const std::string_view path = pattern.substr(space + 1);
  if (!isMethod(method)) return bad("the method is not an upper-case word or \"*\"");
  if (path.empty() || path.front() != '/') return bad("the path does not start with \"/\"");
  if (!handler) return bad("no handler");
  Route route{std::string(method), {}, std::move(handler)};
  std::set<std::string> names;
  bool rest = false;
  for (std::string& s : splitPath(path)) {
    Segment seg{SegmentKind::kExact, s, {}};
    if (const size_t open = s.find('{'); open != std::string::npos || s.find('}') != s.npos) {
      if (open == std::string::npos || s.size() - open < 3 || s.back() != '}' ||
          s.find_first_of("{}", open + 1) != s.size() - 1) {
        return bad("a wildcard must end its segment");
      }
      seg.prefix = s.substr(0, open);
      std::string name = s.substr(open + 1, s.size() - open - 2);
      seg.kind = SegmentKind::kOne;
      if (name.size() > 3 && name.ends_with("...")) {
        name.resize(name.size() - 3);
        seg.kind = SegmentKind::kRest;
      }
      if (name.empty() || !std::all_of(name.begin(), name.end(), isNameChar)) {
        return bad("a wildcard's name is not a word");
      }
      if (!names.insert(name).second) return bad("two wildcards of the same name");
      seg.text = std::move(name);
    }
    if (rest && seg.kind != SegmentKind::kExact) {
      return bad("only exact segments may follow a \"{name...}\" wildcard");
    }
    rest = rest || seg.kind == SegmentKind::kRest;
    route.segments.push_back(std::move(seg));
  }
  return route;
}

void Router::Handle(std::string_view pattern, Handler handler) {
  auto route = parse(pattern, std::move(handler));
  if (!route) {
    base::Logf("httpx: ignoring {}", route.error().Message());
    return;
  }
  for (auto& r : routes_) {
    if (r.method == route->method && sameShape(r.segments, route->segments)) {
      r = std::move(*route);
      return;
    }
  }
  routes_.push_back(std::move(*route));
}

base::Status Router::Add(std::string_view pattern, Handler handler) {
  auto route = parse(pattern, std::move(handler));
  if (!route) return std::unexpected(route.error());
  for (const auto& r : routes_) {
    if (r.method == route->method && sameShape(r.segments, route->segments)) {
      return base::Fail(fmt::format("route pattern \"{}\": a route of the same method and shape "
                                    "is already registered",
                                    pattern));
    }
  }
  routes_.push_back(std::move(*route));
  return base::Ok();
}

bool Router::Has(std::string_view pattern) const {
  auto route = parse(pattern, [](ResponseWriter&, Request&) {});
  if (!route) return false;
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
    return r.method == route->method && sameShape(r.segments, route->segments);
  });
}

Router::Found Router::Find(const Request& r) const {
  Found found;
  std::vector<std::string> segs;
  // Requests made in process may carry only the decoded path.
  if (options_.decodedPath || r.rawPath.empty()) {
    segs = splitPath(r.path);
  } else {
    for (const auto& s : splitPath(r.rawPath)) {
      auto decoded = PathUnescape(s);
      if (!decoded) return found;
      segs.push_back(std::move(*decoded));
    }
  }

  const Route* best = nullptr;
  int bestFit = 0;
  std::vector<std::pair<std::string, std::string>> values, bestValues;
  std::set<std::string> allowed;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (!matchSegments(route.segments, segs, &values)) continue;
    if (route.method != "*") {
      allowed.insert(route.method);
      if (options_.headFromGet && route.method == "GET") allowed.insert("HEAD");
    }
    const int fit = methodFit(route.method, r.method, options_.headFromGet);
    if (fit == 0) continue;
    if (best == nullptr || moreSpecific(route.segments, best->segments) ||
        (!moreSpecific(best->segments, route.segments) && fit > bestFit)) {
      best = &route;
      bestFit = fit;
      found.index = i;
      bestValues = values;
    }
  }

  if (best == nullptr) {
    if (options_.methodNotAllowed) found.allow = base::Join({allowed.begin(), allowed.end()}, ", ");
    return found;
  }
  found.handler = &best->handler;
  found.pathValues = std::move(bestValues);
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
