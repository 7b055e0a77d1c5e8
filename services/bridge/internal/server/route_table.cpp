#include "server/route_table.h"

#include <nlohmann/json.hpp>

namespace quorvane::server {
namespace {

Sealing replySealing(Access a) {
  return a == Access::kSigned || a == Access::kSignedPlainErrors ? Sealing::kSealed
                                                                 : Sealing::kPlain;
}

Sealing errorSealing(Access a) { return a == Access::kSigned ? Sealing::kSealed : Sealing::kPlain; }

}  // namespace

void writeResult(httpx::ResponseWriter& w, const httpx::Request& r, Access access,
                 const HandlerResult& out) {
  if (!out) {
    writeError(w, r, errorSealing(access), out.error().status, out.error().message);
    return;
  }
  if (out->written) return;
  writeJSON(w, r, replySealing(access), out->status, out->body);
}

void runRoute(const Route& row, httpx::ResponseWriter& w, httpx::Request& r) {
  writeResult(w, r, row.access, row.handler(w, r));
}

httpx::Router& RouteTable::routerFor(Access access) {
  switch (access) {
    case Access::kPublic:
    case Access::kPairing:
      return unsigned_;
    case Access::kSigned:
    case Access::kSignedPlainErrors:
      return signed_;
    case Access::kConsole:
      break;
  }
  return console_;
}

void RouteTable::Add(std::vector<Route> rows) {
  for (auto& row : rows) {
    rows_.push_back(std::move(row));
    const size_t at = rows_.size() - 1;
    // Rows are only appended while the server is built; the index stays valid, the address of
    // a row may not.
    routerFor(rows_[at].access)
        .Handle(
            rows_[at].method + " " + rows_[at].pattern,
            [this, at](httpx::ResponseWriter& w, httpx::Request& r) { runRoute(rows_[at], w, r); });
  }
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

void RouteTable::ServeConsole(httpx::ResponseWriter& w, httpx::Request& r) const {
  auto found = console_.Find(r);
  if (found.handler == nullptr) {
    httpx::WriteTextError(w, 404, "404 page not found");
    return;
  }
  httpx::Router::Serve(found, w, r);
}

}  // namespace quorvane::server
