#include "server/ui_assets.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::server {
namespace {

std::string readSourceFile(const std::string& rel) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/services/bridge/internal/server/ui_assets/" + rel,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedFileTest, IndexIsTheFileOnDiskWithTheVersionFilledIn) {
  std::string disk = readSourceFile("index.html");
  ASSERT_FALSE(disk.empty());
  ASSERT_FALSE(EmbeddedVersion().empty());
  constexpr std::string_view kPlaceholder = "@QV_VERSION@";
  for (size_t at = disk.find(kPlaceholder); at != std::string::npos;
       at = disk.find(kPlaceholder, at + EmbeddedVersion().size())) {
    disk.replace(at, kPlaceholder.size(), EmbeddedVersion());
  }
  const auto file = EmbeddedFile("index.html");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, disk);
}

TEST(EmbeddedFileTest, OnlyExactPathsAreFound) {
  for (const char* path : {"", "missing.html", "../index.html", "/index.html", "./index.html",
                           "INDEX.HTML", "Index.html", "index.html/", "index.htm", "index.html\n",
                           "ui_assets/index.html", "CMakeLists.txt", "ui_assets.cpp"}) {
    EXPECT_FALSE(EmbeddedFile(path).has_value()) << '"' << path << '"';
  }
}

}  // namespace
}  // namespace quorvane::server
