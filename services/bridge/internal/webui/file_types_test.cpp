#include "webui/file_types.h"

#include <string>

#include <gtest/gtest.h>

#include "webui/embedded.h"

namespace quorvane::webui {
namespace {

constexpr std::string_view kUnknown = "application/octet-stream";

// Both the server and the desktop window answer from this table, so a file added to the set
// with an ending the table lacks would reach the browser as an unknown type.
TEST(FileTypeTest, EveryFileOfTheSetHasATypeAndACachePolicy) {
  ASSERT_FALSE(EmbeddedPaths().empty());
  for (std::string_view path : EmbeddedPaths()) {
    SCOPED_TRACE(std::string(path));
    const FileType type = FileTypeOf(path);
    EXPECT_NE(type.contentType, kUnknown);
    EXPECT_FALSE(type.cacheControl.empty());
  }
}

// The page and everything it runs are fetched again on every load, so that the page served after
// a self-update never mixes with files of the version before.
TEST(FileTypeTest, ThePageItsScriptsAndStyleAreNeverCached) {
  int seen = 0;
  for (std::string_view path : EmbeddedPaths()) {
    if (!path.ends_with(".html") && !path.ends_with(".js") && !path.ends_with(".css")) continue;
    ++seen;
    EXPECT_EQ(FileTypeOf(path).cacheControl, "no-store") << path;
  }
  EXPECT_GE(seen, 3);  // index.html, style.css and the scripts
}

TEST(FileTypeTest, EndingsAreComparedExactly) {
  for (const char* path : {"", "README", "app.JS", "style.CSS", "data.json", "app.js.map",
                           "font.woff", "fonts/x.otf", "icon.ico", "page.htm", "js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FileTypeOf(path).contentType, kUnknown);
    EXPECT_EQ(FileTypeOf(path).cacheControl, "");
  }
}

}  // namespace
}  // namespace quorvane::webui
