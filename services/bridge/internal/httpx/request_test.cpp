#include "httpx/request.h"

#include <gtest/gtest.h>

namespace quorvane::httpx {
namespace {

TEST(Unescape, PathAndQueryForms) {
  struct Case {
    std::string in;
    std::string path;   // "!" = error
    std::string query;  // "!" = error
  };
  const Case cases[] = {
      {"a%20b", "a b", "a b"},
      {"a+b", "a+b", "a b"},
      {"%2F%2f", "//", "//"},
      {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"100%", "!", "!"},
      {"%zz", "!", "!"},
      {"%4", "!", "!"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto p = PathUnescape(c.in);
    auto q = QueryUnescape(c.in);
    EXPECT_EQ(p ? *p : "!", c.path) << c.in;
    EXPECT_EQ(q ? *q : "!", c.query) << c.in;
  }
  EXPECT_EQ(PathUnescape("%zz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(Query, ParsesInOrderAndSkipsBadPieces) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseQuery("a=1&b=x+y&a=2&&c&d=%zz&e=%41"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"c", ""}, {"e", "A"}}));

  Request r;
  r.rawQuery = "token=a%2Bb&x=1&token=second";
  EXPECT_EQ(r.QueryValue("token"), "a+b");
  EXPECT_EQ(r.QueryValue("missing"), "");
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"example.com:", "example.com", "", ""},
      {":7890", "", "7890", ""},
      {"host", "", "", "address host: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// A body handed out in small pieces, as a connection would.
class PieceBody : public BodySource {
 public:
  explicit PieceBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, data_.size() - off_, size_t{7}});
    std::copy_n(data_.data() + off_, k, buf);
    off_ += k;
    return k;
  }
  size_t read() const { return off_; }

 private:
  std::string data_;
  size_t off_ = 0;
};

TEST(ReadBody, EnforcesTheLimit) {
  struct Case {
    size_t size;
    int64_t contentLength;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {100, 100, 100, true},   // exactly at the limit
      {100, -1, 100, true},    // chunked, at the limit
      {101, -1, 100, false},   // chunked, one over
      {101, 101, 100, false},  // declared over the limit
      {0, 0, 0, true},
  };
  for (const auto& c : cases) {
    Request r;
    r.contentLength = c.contentLength;
    auto body = std::make_shared<PieceBody>(std::string(c.size, 'x'));
    int continues = 0;
    r.SetBody(body);
    r.SetBeforeFirstRead([&] { ++continues; });
    auto got = r.ReadBody(c.limit);
    if (c.ok) {
      ASSERT_TRUE(got) << c.size;
      EXPECT_EQ(got->size(), c.size);
      EXPECT_EQ(continues, 1);
    } else {
      ASSERT_FALSE(got) << c.size;
      EXPECT_EQ(got.error().Kind(), base::ErrorKind::kTooLarge);
      EXPECT_EQ(got.error().Message(), "http: request body too large");
      // A declared length over the limit is refused before the client is asked for the body.
      if (c.contentLength > 0) {
        EXPECT_EQ(continues, 0);
        EXPECT_EQ(body->read(), 0u);
      }
    }
  }
}

TEST(Request, PathValuesAndConnAttributes) {
  Request r;
  EXPECT_EQ(r.ConnAttribute("relay"), "");
  auto info = std::make_shared<ConnInfo>();
  info->attributes["relay"] = "tunnel-1";
  r.conn = info;
  EXPECT_EQ(r.ConnAttribute("relay"), "tunnel-1");
  EXPECT_EQ(r.ConnAttribute("other"), "");
  r.SetPathValue("id", "a");
  r.SetPathValue("id", "b");
  EXPECT_EQ(r.PathValue("id"), "b");
  EXPECT_EQ(r.PathValue("nope"), "");
}

}  // namespace
}  // namespace quorvane::httpx
