#pragma once
// A method-and-path router. Patterns are "METHOD /exact/path/{id}/more":
//   - exact segments;
//   - "{name}": one segment, not empty;
//   - "{name...}": one segment or more, given joined by "/" (so "" for one empty segment); it may
//     be followed by exact segments only ("/approvals/{id...}/decide");
//   - either wildcard after fixed text in its segment ("/sessions{id}"): the segment must start
//     with the text and go on past it; the wildcard's value begins after the text.
// "*" as the method takes every method. Where several routes take a path, the most specific one
// serves: at the first segment where they differ, an exact segment beats "{name}", which beats
// "{name...}", and of two wildcards of one kind the one after the longer text wins; then the
// longer pattern; then the exact method, a GET route serving HEAD, "*".
// By default a GET pattern also serves HEAD, an unmatched path gets a plain-text 404
// "404 page not found\n" and a path served only for other methods 405 with an Allow header
// listing them; Options turn these off.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpx/handler.h"

namespace quorvane::httpx {

class Router {
 public:
  struct Options {
    bool headFromGet = true;       // a GET route also serves HEAD
    bool methodNotAllowed = true;  // a path served only for other methods gets 405, else 404
    // Match the decoded path (Request::path) as a whole, cut at every "/", escaped ones
    // included; otherwise the escaped path is cut first and each segment decoded, so an escaped
    // "/" stays inside its segment.
    bool decodedPath = false;
  };

  Router() = default;
  explicit Router(Options options) : options_(options) {}

  // Registers `handler`; "METHOD /path". Registering the same method and pattern twice keeps
  // the last handler; a bad pattern is logged and ignored.
  void Handle(std::string_view pattern, Handler handler);
  // Registers `handler`, refusing a bad pattern and one that a route of the same method and
  // shape (patterns that differ at most in their wildcards' names) already has.
  base::Status Add(std::string_view pattern, Handler handler);
  // True when a route of the pattern's method and shape is registered.
  bool Has(std::string_view pattern) const;
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The route for `r` without serving it: its handler (null when none), its place in the order
  // of registration and its path values, or, when the path is served only for other methods,
  // the Allow list.
  struct Found {
    const Handler* handler = nullptr;
    size_t index = 0;
    std::vector<std::pair<std::string, std::string>> pathValues;
    std::string allow;  // "" when the path matched no route at all, or without 405s
  };
  Found Find(const Request& r) const;
  // Sets the found path values on `r` and runs the handler, or writes the 404 or 405 reply.
  static void Serve(const Found& found, ResponseWriter& w, Request& r);

  enum class SegmentKind { kExact, kOne, kRest };
  struct Segment {
    SegmentKind kind = SegmentKind::kExact;
    std::string text;    // the exact text, or the wildcard's name
    std::string prefix;  // a wildcard's fixed text before it in its segment
  };

 private:
  struct Route {
    std::string method;  // "*": every method
    std::vector<Segment> segments;
    Handler handler;
  };
  base::Result<Route> parse(std::string_view pattern, Handler handler) const;

  Options options_;
  std::vector<Route> routes_;
};

}  // namespace quorvane::httpx
