#include "server/console/ui_serving.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "server/testing/reply_recorder_testing.h"
#include "webui/embedded.h"

namespace quorvane::server {
namespace {

using webui::EmbeddedFile;
using webui::EmbeddedVersion;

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

constexpr const char* kScript = "application/javascript; charset=utf-8";
constexpr const char* kSvg = "image/svg+xml; charset=utf-8";
constexpr const char* kDay = "public, max-age=86400";
constexpr const char* kYear = "public, max-age=31536000, immutable";

using UIHandler = std::function<HandlerResult(httpx::ResponseWriter&, httpx::Request&)>;

testutil::ReplyRecorder serve(const UIHandler& handler, const std::string& path) {
  httpx::Request r;
  r.method = "GET";
  r.path = path;
  testutil::ReplyRecorder w;
  const HandlerResult out = handler(w, r);
  EXPECT_TRUE(out.has_value() && out->written) << path;
  return w;
}

// Each /local/ui/ path the console rows hand over, and the file, type and cache policy it gets;
// an empty file means the plain 404.
TEST(UIFilesTest, PathsMapToFilesTypesAndCaches) {
  struct Case {
    UIHandler handler;
    std::string path;
    std::string file;
    std::string type;
    std::string cache;
  };
  const Case cases[] = {
      {serveLocalUIFile, "/local/ui/style.css", "style.css", "text/css; charset=utf-8", "no-store"},
      {serveLocalUIFile, "/local/ui/app.js", "app.js", kScript, "no-store"},
      {serveLocalUIFile, "/local/ui/i18n.js", "i18n.js", kScript, "no-store"},
      {serveLocalUIFile, "/local/ui/sessions_ui.js", "sessions_ui.js", kScript, "no-store"},
      {serveLocalUIFile, "/local/ui/agents_ui.js", "agents_ui.js", kScript, "no-store"},
      {serveLocalUIFile, "/local/ui/favicon.png", "favicon.png", "image/png", kDay},
      {serveLocalUIFile, "/local/ui/index.html", "", "", ""},
      {serveLocalUIFile, "/local/ui/brands/claude.svg", "", "", ""},
      // Brands: the last element, split on either slash, ending in ".svg" and longer than it.
      {serveLocalUIBrand, "/local/ui/brands/claude.svg", "brands/claude.svg", kSvg, kDay},
      {serveLocalUIBrand, "/local/ui/brands/x/claude.svg", "brands/claude.svg", kSvg, kDay},
      {serveLocalUIBrand, "/local/ui/brands/..\\..\\claude.svg", "brands/claude.svg", kSvg, kDay},
      {serveLocalUIBrand, "/local/ui/brands/../../index.html", "", "", ""},
      {serveLocalUIBrand, "/local/ui/brands/../favicon.png", "", "", ""},
      {serveLocalUIBrand, "/local/ui/brands/openai-dark.svg", "brands/openai-dark.svg", kSvg, kDay},
      {serveLocalUIBrand, "/local/ui/brands/.svg", "", "", ""},
      {serveLocalUIBrand, "/local/ui/brands/x/.svg", "", "", ""},
      {serveLocalUIBrand, "/local/ui/brands/claude.png", "", "", ""},
      {serveLocalUIBrand, "/local/ui/brands/claude.SVG", "", "", ""},
      {serveLocalUIBrand, "/local/ui/brands/claude.svg/", "", "", ""},
      {serveLocalUIBrand, "/local/ui/brands/", "", "", ""},
      {serveLocalUIBrand, "/local/ui/brands/nobody.svg", "", "", ""},
      // Fonts: the last element; ".ttf" is truetype, every other name woff2.
      {serveLocalUIFont, "/local/ui/fonts/MiSans-Regular.ttf", "fonts/MiSans-Regular.ttf", "font/ttf", kYear},
      {serveLocalUIFont, "/local/ui/fonts/Inter-Regular.woff2", "fonts/Inter-Regular.woff2", "font/woff2", kYear},
      {serveLocalUIFont, "/local/ui/fonts/Inter-SemiBold.woff2", "fonts/Inter-SemiBold.woff2", "font/woff2", kYear},
      {serveLocalUIFont, "/local/ui/fonts/JetBrainsMono-Regular.woff2", "fonts/JetBrainsMono-Regular.woff2", "font/woff2", kYear},
      {serveLocalUIFont, "/local/ui/fonts/a\\b/MiSans-Regular.ttf", "fonts/MiSans-Regular.ttf", "font/ttf", kYear},
      {serveLocalUIFont, "/local/ui/fonts/../style.css", "", "", ""},
      {serveLocalUIFont, "/local/ui/fonts/Inter-Bold.woff2", "", "", ""},
      {serveLocalUIFont, "/local/ui/fonts/README", "", "", ""},
      {serveLocalUIFont, "/local/ui/fonts/", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testutil::ReplyRecorder w = serve(c.handler, c.path);
    if (c.file.empty()) {
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.body, "404 page not found\n");
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("Cache-Control"), "");
      continue;
    }
    const auto want = EmbeddedFile(c.file);
    ASSERT_TRUE(want.has_value()) << c.file << " is not in the set";
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers.Get("Cache-Control"), c.cache);
    EXPECT_EQ(w.body.size(), want->size());
    EXPECT_TRUE(w.body == *want);
  }
}

TEST(UIFilesTest, ServeEmbeddedSetsNoCacheHeaderForAnEmptyPolicy) {
  testutil::ReplyRecorder w;
  ASSERT_TRUE(serveEmbedded(w, "favicon.png", "image/png", "").has_value());
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.headers.Has("Cache-Control"));
  EXPECT_EQ(w.body, *EmbeddedFile("favicon.png"));
}

// The files the build makes or copies are real files of their kind, not empty or stray copies.
TEST(UIFilesTest, TheSetHoldsEveryFontBrandAndImage) {
  struct Case {
    std::string file;
    std::string magic;
    size_t minSize;
  };
  const std::string kTrueType("\x00\x01\x00\x00", 4);
  const Case cases[] = {
      {"fonts/Inter-Regular.woff2", "wOF2", 50'000},
      {"fonts/Inter-SemiBold.woff2", "wOF2", 50'000},
      {"fonts/JetBrainsMono-Regular.woff2", "wOF2", 30'000},
      {"fonts/MiSans-Regular.ttf", kTrueType, 1'000'000},  // a full Chinese font
      {"favicon.png", "\x89PNG\r\n\x1a\n", 100},
      {"brands/antigravity.svg", "<svg", 100},
      {"brands/openai.svg", "<svg", 100},
      {"brands/openai-dark.svg", "<svg", 100},
      {"brands/claude.svg", "<svg", 100},
      {"brands/deepseek.svg", "<svg", 100},
      {"brands/opencode.svg", "<svg", 100},
      {"brands/opencode-dark.svg", "<svg", 100},
      {"brands/workbuddy.svg", "<svg", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = EmbeddedFile(c.file);
    ASSERT_TRUE(file.has_value());
    EXPECT_GE(file->size(), c.minSize);
    EXPECT_EQ(file->substr(0, c.magic.size()), c.magic);
  }
}

TEST(IndexPageTest, TheVersionIsFilledIn) {
  const auto index = EmbeddedFile("index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->find("@QV_VERSION@"), std::string_view::npos);
  ASSERT_FALSE(EmbeddedVersion().empty());
  const std::string v = "?v=" + std::string(EmbeddedVersion());
  for (size_t at = index->find("?v="); at != std::string_view::npos;
       at = index->find("?v=", at + 1)) {
    EXPECT_EQ(index->substr(at, v.size() + 1), v + "\"") << "at byte " << at;
  }
}

}  // namespace
}  // namespace quorvane::server
