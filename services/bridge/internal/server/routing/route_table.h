#pragma once
// The one route table. Every path the bridge serves is a row {method, pattern, access, handler}:
// `access` says everything the entry (Server::ServeHTTP, with the console gate for the console's
// paths) checks before the handler runs, and in which form the handler's reply and errors are
// written. Patterns are httpx::Router's: "/exact/segments/{id}", "/files/{name...}"; "*" as the
// method takes every method. The committed listing routes.golden beside this file shows every
// row with its access (see route_table_test.cpp).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "httpx/router.h"
#include "server/kit/http_error.h"
#include "server/kit/reply.h"

namespace quorvane::server {

enum class Access {
  // The device API, every path outside the console's.
  kPairing,            // no signature; its refusals count towards the lockout; plain replies
  kSigned,             // a signed device request; reply and errors sealed
  kSignedPlainErrors,  // a signed device request; reply sealed, errors plain JSON
  // The console's paths ("/ui", "/local/..."): only programs on this computer, never through
  // the relay tunnel; plain replies.
  kConsoleNoToken,     // not from another site's page; no token (the page, its files, and the
                       // window's show, which a second start of the bridge asks for)
  kConsole,            // not from another site's page; the console token in its header
  kConsoleQueryToken,  // as kConsole, or the token as "?token=" (GET rows: the event streams
                       // and the QR image, which the page opens where it cannot set headers)
  kGateway,            // the local API: its cross-origin headers, its body cap, its key
  kGatewayNoKey,       // as kGateway without the key (the local API's not-found answer)
};

// The access's name in the table's listing.
std::string_view AccessName(Access access);
// True for the access kinds of the console's paths.
bool IsConsoleAccess(Access access);
// True for the paths the console gate takes: "/ui" and everything under "/local/".
bool isConsolePath(std::string_view path);

using RouteHandler = std::function<HandlerResult(httpx::ResponseWriter&, httpx::Request&)>;

struct Route {
  std::string method;  // compared exactly; "*": every method
  std::string pattern;
  Access access;
  RouteHandler handler;
};

class RouteTable {
 public:
  RouteTable();
  RouteTable(const RouteTable&) = delete;  // the routers' handlers refer to this table
  RouteTable& operator=(const RouteTable&) = delete;

  // Adds rows, refusing each that is malformed (a bad pattern, no handler), that repeats the
  // method and pattern of a row already in (wildcard names aside), that has a console access
  // kind outside the console's paths or the other way round (it could never be reached), or
  // that takes its token from the query for another method than GET. Gives the first refusal,
  // which status() keeps too. Called while the server is built, never while it serves.
  base::Status Add(std::vector<Route> rows);
  // Ok, or the first row Add refused.
  const base::Status& status() const { return status_; }

  // The rows that need no signature (pairing): serves `r` and gives true when one
  // matches its method and path exactly; false, with nothing written, otherwise.
  bool ServeUnsigned(httpx::ResponseWriter& w, httpx::Request& r) const;
  // The signed device rows, for a request that passed authentication: an unknown path gets 404,
  // a path served only for other methods 405 with Allow.
  void ServeSigned(httpx::ResponseWriter& w, httpx::Request& r) const;

  // The console row for `r`, which the gate reads the access of before ServeConsole serves it.
  // The console's rows match the decoded path; methods are exact (no HEAD for GET, no 405).
  struct ConsoleMatch {
    const Route* row = nullptr;  // null: no row; the gate then asks for the token
    httpx::Router::Found found;
    Access access() const { return row != nullptr ? row->access : Access::kConsole; }
  };
  ConsoleMatch FindConsole(const httpx::Request& r) const;
  // Runs the matched row, or writes the plain 404 for a miss.
  static void ServeConsole(const ConsoleMatch& match, httpx::ResponseWriter& w, httpx::Request& r);

  const std::vector<Route>& rows() const { return rows_; }
  // Every row as "METHOD pattern access", one a line, sorted by pattern and then method.
  std::string Listing() const;

 private:
  base::Status addRow(Route row);

  std::vector<Route> rows_;
  std::vector<size_t> console_;  // rows_ index of each of consoleRouter_'s routes, in its order
  httpx::Router unsigned_, signed_, consoleRouter_;
  base::Status status_;
};

// Runs one row's handler and writes its reply or error in the row's form.
void runRoute(const Route& row, httpx::ResponseWriter& w, httpx::Request& r);
// Writes a handler's outcome as a row of `access` does.
void writeResult(httpx::ResponseWriter& w, const httpx::Request& r, Access access,
                 const HandlerResult& out);

}  // namespace quorvane::server
