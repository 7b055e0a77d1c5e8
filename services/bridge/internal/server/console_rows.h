#pragma once
// The two common shapes of a console row (Access::kConsole): one path exactly, or every path
// below a prefix.

#include <string>
#include <utility>

#include "server/route_table.h"

namespace quorvane::server {

// A console row of the identical path.
inline Route consoleExact(std::string method, std::string path, RouteHandler handler) {
  return {std::move(method), std::move(path), Access::kConsole, std::move(handler), Match::kExact};
}

// A console row of every path beginning with `path`; the rest is the path value "id".
inline Route consolePrefix(std::string method, std::string path, RouteHandler handler) {
  return {std::move(method), std::move(path), Access::kConsole, std::move(handler), Match::kPrefix};
}

}  // namespace quorvane::server
