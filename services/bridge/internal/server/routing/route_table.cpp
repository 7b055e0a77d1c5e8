#include "server/routing/route_table.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "server/kit/text_code.h"

namespace quorvane::server {
namespace {

Sealing replySealing(Access a) {
  return a == Access::kSigned || a == Access::kSignedPlainErrors ? Sealing::kSealed
                                                                 : Sealing::kPlain;
}

Sealing errorSealing(Access a) { return a == Access::kSigned ? Sealing::kSealed : Sealing::kPlain; }

// The rows whose errors the console page reads: only they get the text's code beside it (the
// local API's error object is fixed by its clients, and the device's replies by the app).
bool pageReadsErrors(Access a) {
  return a == Access::kConsoleNoToken || a == Access::kConsole || a == Access::kConsoleQueryToken;
}

}  // namespace

std::string_view AccessName(Access access) {
  switch (access) {
    case Access::kPairing: return "pairing";
    case Access::kSigned: return "signed";
    case Access::kSignedPlainErrors: return "signed-plain-errors";
    case Access::kConsoleNoToken: return "console-no-token";
    case Access::kConsole: return "console";
    case Access::kConsoleQueryToken: return "console-query-token";
    case Access::kGateway: return "gateway";
    case Access::kGatewayNoKey: return "gateway-no-key";
  }
  return "?";
}

bool IsConsoleAccess(Access access) {
  switch (access) {
    case Access::kPairing:
    case Access::kSigned:
    case Access::kSignedPlainErrors:
      return false;
    case Access::kConsoleNoToken:
    case Access::kConsole:
    case Access::kConsoleQueryToken:
    case Access::kGateway:
    case Access::kGatewayNoKey:
      return true;
  }
  return false;
}

bool isConsolePath(std::string_view path) {
  return path == "/ui" || base::StartsWith(path, "/local/");
}

void writeResult(httpx::ResponseWriter& w, const httpx::Request& r, Access access,
                 const HandlerResult& out) {
  if (!out) {
    const HttpError& e = out.error();
    if (e.text && pageReadsErrors(access)) {
      base::Json body = errorBody(e.message);
      PutTextCode(body, *e.text);
      writeJSON(w, r, errorSealing(access), e.status, body);
      return;
    }
    writeError(w, r, errorSealing(access), e.status, e.message);
    return;
  }
  if (out->written) return;
  writeJSON(w, r, replySealing(access), out->status, out->body);
}

void runRoute(const Route& row, httpx::ResponseWriter& w, httpx::Request& r) {
  writeResult(w, r, row.access, row.handler(w, r));
}

// The console's rows: exact methods, and a miss is a plain 404 whatever other methods the path
// has; matched on the decoded path, as the gate reads it.
RouteTable::RouteTable()
    : consoleRouter_(httpx::Router::Options{
          .headFromGet = false, .methodNotAllowed = false, .decodedPath = true}) {}

base::Status RouteTable::addRow(Route row) {
  const std::string name = row.method + " " + row.pattern;
  const Access access = row.access;
  auto refuse = [&](std::string_view why) {
    return base::Fail(fmt::format("route {} ({}): {}", name, AccessName(access), why));
  };
  if (!row.handler) return refuse("no handler");
  const bool console = IsConsoleAccess(access);
  // The part of the pattern before its first wildcard decides which side the entry sends the
  // row's paths to.
  const std::string_view fixed = std::string_view(row.pattern).substr(0, row.pattern.find('{'));
  if (console != isConsolePath(fixed)) {
    return refuse(console ? "a console row outside \"/ui\" and \"/local/\""
                          : "a device row under the console's paths");
  }
  if (access == Access::kConsoleQueryToken && row.method != "GET") {
    return refuse("only a GET row may take its token from the query");
  }
  const bool isUnsigned = access == Access::kPairing;
  httpx::Router& router = console ? consoleRouter_ : isUnsigned ? unsigned_ : signed_;
  // A device row may not repeat one of the other device router either: the entry tries the
  // unsigned rows first, so a signed twin would never be reached.
  if (!console && (isUnsigned ? signed_ : unsigned_).Has(name)) {
    return refuse("a row of the same method and shape is already registered");
  }
  // Rows are only appended while the server is built; the index stays valid, the address of a
  // row may not.
  const size_t at = rows_.size();
  auto st = router.Add(name, [this, at](httpx::ResponseWriter& w, httpx::Request& r) {
    runRoute(rows_[at], w, r);
  });
  if (!st) return refuse(st.error().Message());
  rows_.push_back(std::move(row));
  if (console) console_.push_back(at);
  return base::Ok();
}

base::Status RouteTable::Add(std::vector<Route> rows) {
  base::Status first;
  for (auto& row : rows) {
    auto st = addRow(std::move(row));
    if (!st && first) first = st;
  }
  if (!first && status_) status_ = first;
  return first;
}

bool RouteTable::ServeUnsigned(httpx::ResponseWriter& w, httpx::Request& r) const {
  auto found = unsigned_.Find(r);
  // Only the exact method: HEAD is not a pairing request.
  if (found.handler == nullptr || r.method == "HEAD") return false;
  httpx::Router::Serve(found, w, r);
  return true;
}

void RouteTable::ServeSigned(httpx::ResponseWriter& w, httpx::Request& r) const {
  signed_.ServeHTTP(w, r);
}

RouteTable::ConsoleMatch RouteTable::FindConsole(const httpx::Request& r) const {
  ConsoleMatch match;
  match.found = consoleRouter_.Find(r);
  if (match.found.handler != nullptr) match.row = &rows_[console_[match.found.index]];
  return match;
}

void RouteTable::ServeConsole(const ConsoleMatch& match, httpx::ResponseWriter& w,
                              httpx::Request& r) {
  httpx::Router::Serve(match.found, w, r);
}

std::string RouteTable::Listing() const {
  std::vector<const Route*> sorted;
  for (const Route& row : rows_) sorted.push_back(&row);
  std::sort(sorted.begin(), sorted.end(), [](const Route* a, const Route* b) {
    return std::tie(a->pattern, a->method) < std::tie(b->pattern, b->method);
  });
  std::string out;
  for (const Route* row : sorted) {
    out += fmt::format("{} {} {}\n", row->method, row->pattern, AccessName(row->access));
  }
  return out;
}

}  // namespace quorvane::server
