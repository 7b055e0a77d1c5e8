#pragma once
// The one route table. Every path the bridge serves is a row {method, pattern, access, handler}:
// `access` says what the entry (Server::ServeHTTP) checks before the handler runs and in which
// form the handler's reply and errors are written. Patterns are "/exact/segments/{id}".

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "httpx/router.h"
#include "server/kit/http_error.h"
#include "server/kit/reply.h"

namespace quorvane::server {

enum class Access {
  kPublic,             // no signature; only the lockout is checked; plain replies
  kPairing,            // no signature; its refusals count towards the lockout; plain replies
  kSigned,             // a signed device request; reply and errors sealed
  kSignedPlainErrors,  // a signed device request; reply sealed, errors plain JSON
  kConsole,            // admitted by the console gate; plain replies
};

using RouteHandler = std::function<HandlerResult(httpx::ResponseWriter&, httpx::Request&)>;

// How a console row's pattern matches; device rows use kPattern.
enum class Match {
  kPattern,       // "/segments/{id}/...": one segment per wildcard, a GET row also serves HEAD
  kExact,         // the identical path
  kPrefix,        // every path beginning with the pattern; the rest is the path value "id"
  kPrefixSuffix,  // beginning with the pattern and ending with `suffix`; what lies between is "id"
};

struct Route {
  Route(std::string method_, std::string pattern_, Access access_, RouteHandler handler_,
        Match match_ = Match::kPattern, std::string suffix_ = "")
      : method(std::move(method_)),
        pattern(std::move(pattern_)),
        access(access_),
        handler(std::move(handler_)),
        match(match_),
        suffix(std::move(suffix_)) {}

  std::string method;  // compared exactly; "" on a console row: any method
  std::string pattern;
  Access access;
  RouteHandler handler;
  Match match = Match::kPattern;
  std::string suffix;  // kPrefixSuffix only
};

class RouteTable {
 public:
  RouteTable() = default;
  RouteTable(const RouteTable&) = delete;  // the routers' handlers refer to this table
  RouteTable& operator=(const RouteTable&) = delete;

  // Adds rows; a later row of the same method and pattern replaces an earlier one. Called while
  // the server is built, never while it serves.
  void Add(std::vector<Route> rows);

  // The rows that need no signature (public and pairing): serves `r` and gives true when one
  // matches its method and path exactly; false, with nothing written, otherwise.
  bool ServeUnsigned(httpx::ResponseWriter& w, httpx::Request& r) const;
  // The signed device rows, for a request that passed authentication: an unknown path gets 404,
  // a path served only for other methods 405 with Allow.
  void ServeSigned(httpx::ResponseWriter& w, httpx::Request& r) const;
  // The console rows, for a request the console gate admitted: tried in the order they were
  // added; the first whose method and path match serves. Methods are exact (no HEAD for GET, no
  // 405); a miss gets the plain 404.
  void ServeConsole(httpx::ResponseWriter& w, httpx::Request& r) const;

  const std::vector<Route>& rows() const { return rows_; }

 private:
  httpx::Router& routerFor(Access access);

  std::vector<Route> rows_;
  std::vector<size_t> console_;  // indexes into rows_, in routing order
  httpx::Router unsigned_, signed_;
};

// Runs one row's handler and writes its reply or error in the row's form.
void runRoute(const Route& row, httpx::ResponseWriter& w, httpx::Request& r);
// Writes a handler's outcome as a row of `access` does.
void writeResult(httpx::ResponseWriter& w, const httpx::Request& r, Access access,
                 const HandlerResult& out);

}  // namespace quorvane::server
