#include "server/route_table.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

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
  return access == Access::kPublic || access == Access::kPairing ? unsigned_ : signed_;
}

void RouteTable::Add(std::vector<Route> rows) {
  for (auto& row : rows) {
    rows_.push_back(std::move(row));
    const size_t at = rows_.size() - 1;
    if (rows_[at].access == Access::kConsole) {
      console_.push_back(at);
      continue;
    }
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

namespace {

// Whether a console row takes the path; sets `id` for prefix rows.
bool consoleMatches(const Route& row, std::string_view path, std::string* id) {
  switch (row.match) {
    case Match::kExact:
    case Match::kPattern:
      return path == row.pattern;
    case Match::kPrefix:
      if (!base::StartsWith(path, row.pattern)) return false;
      *id = std::string(path.substr(row.pattern.size()));
      return true;
    case Match::kPrefixSuffix:
      if (path.size() < row.pattern.size() + row.suffix.size() ||
          !base::StartsWith(path, row.pattern) || !base::EndsWith(path, row.suffix)) {
        return false;
      }
      *id = std::string(
          path.substr(row.pattern.size(), path.size() - row.pattern.size() - row.suffix.size()));
      return true;
  }
  return false;
}

}  // namespace

void RouteTable::ServeConsole(httpx::ResponseWriter& w, httpx::Request& r) const {
  for (size_t at : console_) {
    const Route& row = rows_[at];
    if (!row.method.empty() && row.method != r.method) continue;
    std::string id;
    if (!consoleMatches(row, r.path, &id)) continue;
    if (row.match != Match::kExact && row.match != Match::kPattern) r.SetPathValue("id", id);
    runRoute(row, w, r);
    return;
  }
  httpx::WriteTextError(w, 404, "404 page not found");
}

}  // namespace quorvane::server
