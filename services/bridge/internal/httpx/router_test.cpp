#include "httpx/router.h"

#include <gtest/gtest.h>

namespace quorvane::httpx {
namespace {

// Records what a handler answers.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Status Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }
  int Status() const override { return status; }

  Headers header;
  int status = 0;
  std::string body;
};

Handler named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const char* key : {"id", "rest", "name"}) {
      if (!r.PathValue(key).empty()) out += " " + std::string(key) + "=" + r.PathValue(key);
    }
    (void)w.Write(out);
  };
}

Request makeRequest(std::string method, std::string rawPath) {
  Request r;
  r.method = std::move(method);
  r.rawPath = rawPath;
  r.path = *PathUnescape(rawPath);
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered wildcard first: the literal route must still win where both match.
    router.Handle("GET /api/v1/sessions/{id}", named("get-session"));
    router.Handle("GET /api/v1/sessions/active", named("active"));
    router.Handle("DELETE /api/v1/sessions/{id}", named("delete-session"));
    router.Handle("GET /api/v1/sessions", named("list"));
    router.Handle("POST /api/v1/sessions", named("create"));
    router.Handle("POST /api/v1/sessions/{id}/files/{name}", named("file"));
    router.Handle("HEAD /api/v1/health", named("head-only"));
    router.Handle("GET /api/v1/health", named("health"));
    router.Handle("GET /", named("root"));
    router.Handle("GET /old", named("replaced"));
    router.Handle("GET /old", named("kept"));
  }
  RecordingWriter serve(const std::string& method, const std::string& path) {
    RecordingWriter w;
    Request r = makeRequest(method, path);
    router.ServeHTTP(w, r);
    return w;
  }
  Router router;
};

TEST_F(RouterTest, MatchesMethodAndPath) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/sessions", 200, "list"},
      {"POST", "/api/v1/sessions", 200, "create"},
      {"GET", "/api/v1/sessions/s1", 200, "get-session id=s1"},
      {"HEAD", "/api/v1/sessions/s1", 200, "get-session id=s1"},  // GET serves HEAD
      {"HEAD", "/api/v1/health", 200, "head-only"},               // unless HEAD has its own
      {"DELETE", "/api/v1/sessions/s1", 200, "delete-session id=s1"},
      {"GET", "/api/v1/sessions/active", 200, "active"},
      {"GET", "/api/v1/sessions/a%20b", 200, "get-session id=a b"},
      {"GET", "/api/v1/sessions/a%2Fb", 200, "get-session id=a/b"},  // stays one segment
      {"POST", "/api/v1/sessions/x/files/r%C3%A9sum%C3%A9.txt", 200,
       "file id=x name=r\xC3\xA9sum\xC3\xA9.txt"},
      {"GET", "/", 200, "root"},
      {"GET", "/old", 200, "kept"},
      {"get", "/api/v1/sessions", 405, "Method Not Allowed\n"},  // methods are case-sensitive
      {"GET", "/api/v1/sessions/", 404, "404 page not found\n"},  // a wildcard needs a value
      {"GET", "/api/v1/sessions/s1/extra", 404, "404 page not found\n"},
      {"GET", "/api/v1", 404, "404 page not found\n"},
      {"GET", "/api/v1/sessions%2Fs1", 404, "404 page not found\n"},
      {"GET", "//", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, NotFoundIsPlainText) {
  auto w = serve("GET", "/nope");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header.Has("Allow"));
}

TEST_F(RouterTest, OtherMethodGets405WithAllow) {
  struct Case {
    std::string method, path, allow;
  };
  const Case cases[] = {
      {"PUT", "/api/v1/sessions", "GET, HEAD, POST"},
      {"POST", "/api/v1/sessions/s1", "DELETE, GET, HEAD"},
      {"GET", "/api/v1/sessions/s1/files/a", "POST"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status, 405) << c.path;
    EXPECT_EQ(w.body, "Method Not Allowed\n");
    EXPECT_EQ(w.header.Get("Allow"), c.allow) << c.path;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The forms the route table's rows use: rest wildcards (with an exact tail), wildcards after fixed
// text, "*" rows, and a router without HEAD-for-GET and 405s.
TEST(RouterPatternsTest, RestWildcardsFixedTextAndOptions) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "console options" : "default options");
    Router router = plain ? Router(Router::Options{.headFromGet = false, .methodNotAllowed = false})
                          : Router();
    ASSERT_TRUE(router.Add("GET /files/{rest...}", named("files")));
    ASSERT_TRUE(router.Add("GET /files/{rest...}/meta", named("meta")));
    ASSERT_TRUE(router.Add("GET /files/{id}/meta", named("one-meta")));
    ASSERT_TRUE(router.Add("GET /s{id}", named("joined")));
    ASSERT_TRUE(router.Add("* /any/{rest...}", named("any")));
    // Handle replaces a twin; Add refuses one, whatever its wildcard is called.
    EXPECT_FALSE(router.Add("GET /files/{name...}", named("twin")));
    EXPECT_FALSE(router.Add("GET /s{name}", named("twin")));
    struct Case {
      std::string method, path;
      int status;
      std::string body;
    };
    const Case cases[] = {
        {"GET", "/files/a/b", 200, "files rest=a/b"},
        {"GET", "/files/a%2Fb", 200, "files rest=a/b"},
        {"GET", "/files/", 200, "files"},
        {"GET", "/files/a/meta", 200, "one-meta id=a"},
        {"GET", "/files/a/b/meta", 200, "meta rest=a/b"},
        {"GET", "/files", 404, "404 page not found\n"},
        {"GET", "/sx", 200, "joined id=x"},
        {"GET", "/s", 404, "404 page not found\n"},
        {"DELETE", "/any/x", 200, "any rest=x"},
        {"HEAD", "/files/a", plain ? 404 : 200, plain ? "404 page not found\n" : "files rest=a"},
        {"POST", "/files/a", plain ? 404 : 405,
         plain ? "404 page not found\n" : "Method Not Allowed\n"},
    };
    for (const auto& c : cases) {
      RecordingWriter w;
      Request r = makeRequest(c.method, c.path);
      router.ServeHTTP(w, r);
      EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace quorvane::httpx
