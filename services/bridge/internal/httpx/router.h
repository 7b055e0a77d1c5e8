#pragma once
// A method-and-path router. Patterns are "METHOD /exact/path/{id}/more": exact segments and
// single-segment wildcards. A GET pattern also serves HEAD. An unmatched path gets a plain-text
// 404 "404 page not found\n"; a path served only for other methods gets 405 with an Allow
// header listing them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpx/handler.h"

namespace quorvane::httpx {

class Router {
 public:
  // Registers `handler`; "METHOD /path". Registering the same method and pattern twice keeps
  // the last handler.
  void Handle(std::string_view pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace quorvane::httpx
