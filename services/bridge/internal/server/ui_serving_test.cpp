#include "server/ui_serving.h"

#include <string>

#include <gtest/gtest.h>

#include "server/reply_recorder_test_util.h"
#include "server/ui_assets.h"

namespace quorvane::server {
namespace {

const std::string kToken(64, 'a');
const std::string kTag = "<meta name=\"quorvane-local-token\" content=\"" + kToken + "\">";

TEST(IndexTokenTagTest, InsertsBeforeTheFirstHeadEnd) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"head on its own line", "<html><head>\n<title>t</title>\n</head><body></body></html>",
       "<html><head>\n<title>t</title>\n  " + kTag + "\n</head><body></body></html>"},
      {"only the first of two", "<head></head><p></head></p>",
       "<head>  " + kTag + "\n</head><p></head></p>"},
      {"at the very start", "</head>", "  " + kTag + "\n</head>"},
      {"no head end", "<html><body>x</body></html>", "<html><body>x</body></html>"},
      {"upper-case head end is not it", "<HEAD></HEAD>", "<HEAD></HEAD>"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(insertTokenTag(c.html, kToken), c.want) << c.name;
  }
}

TEST(IndexPageTest, ServesTheEmbeddedPageWithTheToken) {
  const auto index = EmbeddedFile("index.html");
  ASSERT_TRUE(index.has_value());
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  testutil::ReplyRecorder w;
  const HandlerResult r = serveLocalIndexHTML(w, token);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->written);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("X-Frame-Options"), "DENY");

  // The tag, indented by two spaces and ended by a line break, stands right before the page's
  // first </head>, and is the only change to the page.
  const std::string inserted =
      "  <meta name=\"quorvane-local-token\" content=\"" + token + "\">\n";
  const size_t headEnd = index->find("</head>");
  ASSERT_NE(headEnd, std::string_view::npos);
  ASSERT_GE(w.body.size(), headEnd + inserted.size());
  EXPECT_EQ(w.body.substr(headEnd, inserted.size() + 7), inserted + "</head>");
  std::string without = w.body;
  without.erase(headEnd, inserted.size());
  EXPECT_EQ(without, *index);
}

}  // namespace
}  // namespace quorvane::server
