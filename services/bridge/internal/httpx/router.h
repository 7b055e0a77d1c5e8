#pragma once
// A method-and-path router. Patterns are "METHOD /exact/path/{id}/more": exact segments and
// single-segment wildcards. A GET pattern also serves HEAD. An unmatched path gets a plain-text
// 404 "404 page not found\n"; a path served only for other methods gets 405 with an Allow
// header listing them.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpx/handler.h"

namespace quorvane::httpx {

class Router {
 public:
  // Registers `handler`; "METHOD /path". Registering the same method and pattern twice keeps
  // the last handler.
  void Handle(std::string_view pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The route for `r` without serving it: its handler (null when none) and path values, or,
  // when the path is served only for other methods, the Allow list.
  struct Found {
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> pathValues;
    std::string allow;  // "" when the path matched no route at all
  };
  Found Find(const Request& r) const;
  // Sets the found path values on `r` and runs the handler, or writes the 404 or 405 reply.
  static void Serve(const Found& found, ResponseWriter& w, Request& r);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace quorvane::httpx
