// The route table as a whole: the committed listing of every row with its access, the gate asking
// each console row for what its access says, the rows Add refuses, and how console rows match.
//
// routes.golden beside this file is the table's listing ("METHOD pattern access", sorted). After
// adding, removing or changing a row, write it anew and review the difference:
//   QV_UPDATE_ROUTES_GOLDEN=1 ./server_test --gtest_filter='RouteTableTest.*'

#include "server/routing/route_table.h"

#include <cstdlib>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "provider/builtin.h"
#include "provider/registry.h"
#include "security/auth_manager.h"
#include "server/testing/reply_recorder_testing.h"
#include "server/server.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

constexpr const char* kGolden = QV_SOURCE_DIR "/services/bridge/internal/server/routing/routes.golden";

RouteHandler answer(std::string text) {
  return [text](httpx::ResponseWriter&, httpx::Request& r) -> HandlerResult {
    std::string out = text;
    for (const char* key : {"id", "rest"}) {
      if (!r.PathValue(key).empty()) out += " " + std::string(key) + "=" + r.PathValue(key);
    }
    return Reply::JSON(base::Json(out));
  };
}

TEST(RouteTableTest, ListingMatchesTheCommittedGoldenFile) {
  const testing::TempDir tmp("qv-route-table");
  const std::string dir = tmp.path();
  ASSERT_TRUE(base::MakeDirs(dir));
  auto auth = security::NewAuthManager(dir);
  ASSERT_TRUE(auth) << auth.error().Message();
  // With an authority, so that the pairing row is in.
  ServerConfig config;
  config.deviceName = "pc";
  config.version = "0.0.0";
  config.allowedDirs = {"/work/a"};
  config.auth = *auth;
  config.registry = provider::NewRegistry(provider::BuiltinProviders());
  auto srv = Server::New(std::move(config));
  const std::string listing = srv->routeTableForTest().Listing();
  if (const char* update = std::getenv("QV_UPDATE_ROUTES_GOLDEN"); update && *update) {
    ASSERT_TRUE(base::WriteFileInPlace(kGolden, listing, 0644));
    GTEST_SKIP() << "wrote " << kGolden;
  }
  auto golden = base::ReadFile(kGolden);
  ASSERT_TRUE(golden) << golden.error().Message();
  EXPECT_EQ(listing, *golden) << "the table differs from " << kGolden
                              << "; see this file's first comment";
}

// A path that the row's pattern takes: every wildcard filled with "x".
std::string pathFor(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    out += 'x';
    i = pattern.find('}', i);
  }
  return out;
}

// The entry asks for what each console row's access says, and for nothing else: without the
// token or the key, only the rows that need neither reach their handler.
TEST(RouteTableTest, TheGateAsksEachConsoleRowForWhatItsAccessSays) {
  const testing::TempDir tmp("qv-route-gate");
  const std::string dir = tmp.path();
  ASSERT_TRUE(base::MakeDirs(dir));
  ServerConfig config;
  config.deviceName = "pc";
  config.version = "0.0.0";
  config.allowedDirs = {dir};
  config.registry = provider::NewRegistry(provider::BuiltinProviders());
  config.dataDir = dir;
  auto srv = Server::New(std::move(config));
  size_t seen = 0;
  for (const Route& row : srv->routeTableForTest().rows()) {
    if (!IsConsoleAccess(row.access)) continue;
    ++seen;
    const std::string path = pathFor(row.pattern);
    SCOPED_TRACE(row.method + " " + row.pattern + " as " + path);
    httpx::Request r;
    r.method = row.method == "*" ? "PUT" : row.method;
    r.path = r.rawPath = r.target = path;
    r.proto = "HTTP/1.1";
    r.host = "localhost";
    r.remoteAddr = "127.0.0.1:5000";
    r.conn = std::make_shared<httpx::ConnInfo>(httpx::ConnInfo{r.remoteAddr, "", {}});
    r.ctx = base::Context::Background();
    testutil::ReplyRecorder w;
    srv->ServeHTTP(w, r);
    const bool gatewayHeaders = w.headers.Has("Access-Control-Allow-Methods");
    switch (row.access) {
      case Access::kConsole:
      case Access::kConsoleQueryToken:
        EXPECT_EQ(w.status, 403);
        EXPECT_EQ(w.body, "{\"error\":\"missing or invalid local session token\"}\n");
        EXPECT_FALSE(gatewayHeaders);
        break;
      case Access::kConsoleNoToken:
        EXPECT_NE(w.status, 403) << w.body;
        EXPECT_FALSE(gatewayHeaders);
        break;
      case Access::kGateway:
        EXPECT_EQ(w.status, 401);
        EXPECT_TRUE(gatewayHeaders);
        break;
      case Access::kGatewayNoKey:
        EXPECT_EQ(w.status, 404);
        EXPECT_TRUE(gatewayHeaders);
        break;
      default:
        ADD_FAILURE() << "not a console access";
    }
  }
  EXPECT_GT(seen, 50u);
}

TEST(RouteTableTest, AddRefusesRowsThatCouldNotServe) {
  struct Case {
    const char* name;
    Route row;
    const char* why;  // part of the refusal
  };
  auto h = answer("x");
  const Case cases[] = {
      {"same method and pattern", {"GET", "/api/v1/a/{id}", Access::kSigned, h}, "already"},
      {"same shape, another name", {"GET", "/api/v1/a/{other}", Access::kSigned, h}, "already"},
      {"a signed twin of an unsigned row", {"POST", "/api/v1/pair", Access::kSigned, h}, "already"},
      {"same console row", {"GET", "/local/a", Access::kConsoleNoToken, h}, "already"},
      {"no method", {"", "/api/v1/b", Access::kSigned, h}, "method"},
      {"lower-case method", {"get", "/api/v1/b", Access::kSigned, h}, "method"},
      {"relative path", {"GET", "api/v1/b", Access::kSigned, h}, "\"/\""},
      {"open wildcard", {"GET", "/api/v1/{id", Access::kSigned, h}, "wildcard"},
      {"wildcard mid-segment", {"GET", "/api/v1/{id}.json", Access::kSigned, h}, "wildcard"},
      {"empty wildcard", {"GET", "/api/v1/{}", Access::kSigned, h}, "wildcard"},
      {"twice the same name", {"GET", "/api/v1/{id}/{id}", Access::kSigned, h}, "same name"},
      {"wildcard after the rest", {"GET", "/api/v1/{rest...}/{id}", Access::kSigned, h}, "follow"},
      {"no handler", {"GET", "/api/v1/c", Access::kSigned, nullptr}, "handler"},
      {"console row on a device path", {"GET", "/api/v1/d", Access::kConsole, h}, "outside"},
      {"device row on a console path", {"GET", "/local/d", Access::kSigned, h}, "console's"},
      {"query token on a POST", {"POST", "/local/e", Access::kConsoleQueryToken, h}, "GET"},
  };
  RouteTable table;
  ASSERT_TRUE(table.Add({{"GET", "/api/v1/a/{id}", Access::kSigned, h},
                         {"POST", "/api/v1/pair", Access::kPairing, h},
                         {"GET", "/local/a", Access::kConsole, h}}));
  const size_t kept = table.rows().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = table.Add({c.row});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.why));
  }
  // Nothing refused went in; the first refusal is kept for the server to report.
  EXPECT_EQ(table.rows().size(), kept);
  ASSERT_FALSE(table.status());
  EXPECT_THAT(table.status().error().Message(), ::testing::HasSubstr("/api/v1/a/{id}"));
  // Other methods, another shape and a longer path are rows of their own.
  EXPECT_TRUE(table.Add({{"POST", "/api/v1/a/{id}", Access::kSigned, h},
                         {"GET", "/api/v1/a/{id}/b", Access::kSigned, h},
                         {"*", "/local/a", Access::kConsole, h},
                         {"GET", "/local/a/{rest...}", Access::kConsole, h}}));
}

httpx::Request consoleRequest(std::string method, std::string path) {
  httpx::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.ctx = base::Context::Background();
  return r;
}

TEST(RouteTableTest, ConsoleRowsMatchExactMethodsAndTheMostSpecificPattern) {
  RouteTable table;
  ASSERT_TRUE(table.Add({
      {"GET", "/local/s", Access::kConsole, answer("list")},
      {"*", "/local/s", Access::kConsole, answer("any-list")},
      {"GET", "/local/s/{id}", Access::kConsole, answer("get")},
      {"GET", "/local/s/{id}/stream", Access::kConsoleQueryToken, answer("stream")},
      {"*", "/local/s/{rest...}", Access::kConsole, answer("other")},
      {"GET", "/local/s/{rest...}/stream", Access::kConsoleQueryToken, answer("other-stream")},
      {"GET", "/local/s{id}", Access::kConsole, answer("joined")},
      {"GET", "/local/files/{rest...}", Access::kConsoleNoToken, answer("file")},
      {"GET", "/local/files/fonts/{rest...}", Access::kConsoleNoToken, answer("font")},
      {"POST", "/local/a/{id...}/decide", Access::kConsole, answer("decide")},
  }));
  struct Case {
    const char* method;
    const char* path;
    const char* reply;  // "" for the plain 404 of a miss
    Access access;
  } cases[] = {
      {"GET", "/local/s", "\"list\"", Access::kConsole},
      {"PUT", "/local/s", "\"any-list\"", Access::kConsole},
      {"HEAD", "/local/s/x", "\"other rest=x\"", Access::kConsole},  // no HEAD for GET: "*" serves
      {"GET", "/local/s/x", "\"get id=x\"", Access::kConsole},
      {"GET", "/local/s/x/stream", "\"stream id=x\"", Access::kConsoleQueryToken},
      {"GET", "/local/s/x/y/stream", "\"other-stream rest=x/y\"", Access::kConsoleQueryToken},
      {"GET", "/local/s//stream", "\"other-stream\"", Access::kConsoleQueryToken},
      {"POST", "/local/s/x/stream", "\"other rest=x/stream\"", Access::kConsole},
      {"GET", "/local/s/", "\"other\"", Access::kConsole},
      {"GET", "/local/sx", "\"joined id=x\"", Access::kConsole},
      {"POST", "/local/sx", "", Access::kConsole},
      {"GET", "/local/files/a/b.js", "\"file rest=a/b.js\"", Access::kConsoleNoToken},
      {"GET", "/local/files/fonts/f.ttf", "\"font rest=f.ttf\"", Access::kConsoleNoToken},
      {"GET", "/local/files/fonts", "\"file rest=fonts\"", Access::kConsoleNoToken},
      {"GET", "/local/files", "", Access::kConsole},
      {"POST", "/local/a/x/y/decide", "\"decide id=x/y\"", Access::kConsole},
      {"POST", "/local/a//decide", "\"decide\"", Access::kConsole},
      {"POST", "/local/a/decide", "", Access::kConsole},
      {"GET", "/local/a/x/decide", "", Access::kConsole},  // no 405 either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httpx::Request r = consoleRequest(c.method, c.path);
    const RouteTable::ConsoleMatch match = table.FindConsole(r);
    EXPECT_EQ(match.access(), c.access);
    testutil::ReplyRecorder w;
    RouteTable::ServeConsole(match, w, r);
    if (*c.reply == '\0') {
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.body, "404 page not found\n");
      EXPECT_FALSE(w.headers.Has("Allow"));
    } else {
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, std::string(c.reply) + "\n");
    }
  }
}

}  // namespace
}  // namespace quorvane::server
