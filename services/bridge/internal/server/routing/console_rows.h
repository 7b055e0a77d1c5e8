#pragma once
// The common shape of a console row: a pattern whose requests carry the console token in their
// header (Access::kConsole).

#include <string>
#include <utility>

#include "server/routing/route_table.h"

namespace quorvane::server {

inline Route consoleExact(std::string method, std::string pattern, RouteHandler handler) {
  return {std::move(method), std::move(pattern), Access::kConsole, std::move(handler)};
}

}  // namespace quorvane::server
