#include "webui/embedded.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::webui {
namespace {

const std::filesystem::path kPageDir =
    std::filesystem::path(QV_SOURCE_DIR) / "services/bridge/internal/webui/page";

std::string readSourceFile(const std::string& rel) {
  std::ifstream in(kPageDir / rel, std::ios::binary);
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
                           "ui_assets/index.html", "CMakeLists.txt", "ui_assets.cpp",
                           "page/index.html", "embedded.cpp", "fonts/README"}) {
    EXPECT_FALSE(EmbeddedFile(path).has_value()) << '"' << path << '"';
  }
}

// The joined files of parts.manifest: each served name with its parts, in order.
std::vector<std::pair<std::string, std::vector<std::string>>> readManifest() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::istringstream in(readSourceFile("parts.manifest"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("  ")) {
      if (out.empty()) ADD_FAILURE() << "a part before any file: " << line;
      else out.back().second.push_back(line.substr(line.find_first_not_of(' ')));
    } else {
      out.emplace_back(line, std::vector<std::string>{});
    }
  }
  return out;
}

// Each joined file is served as exactly its parts one after the other, and no part is served on
// its own.
TEST(EmbeddedFileTest, JoinedFilesAreTheirPartsInOrder) {
  const auto manifest = readManifest();
  std::set<std::string> served;
  for (const auto& [name, parts] : manifest) {
    served.insert(name);
    ASSERT_FALSE(parts.empty()) << name;
    std::string joined;
    for (const std::string& part : parts) {
      const std::string text = readSourceFile(part);
      EXPECT_FALSE(text.empty()) << part;
      joined += text;
      EXPECT_FALSE(EmbeddedFile(part).has_value()) << part << " is served on its own";
    }
    const auto file = EmbeddedFile(name);
    ASSERT_TRUE(file.has_value()) << name;
    EXPECT_TRUE(*file == joined) << name << " differs from the join of its parts";
  }
  EXPECT_EQ(served, (std::set<std::string>{"app.js", "agents_ui.js", "sessions_ui.js", "i18n.js",
                                           "style.css"}));
}

// The set is the page folder as it stands: every file in it but the fonts' licence notes, hidden
// files and the joined files' parts (and their list), plus the joins and the fonts the build
// makes; nothing else.
TEST(EmbeddedFileTest, TheSetIsThePageFolderAndTheMadeFiles) {
  std::set<std::string> parts = {"parts.manifest"};
  std::set<std::string> joins;
  for (const auto& [name, list] : readManifest()) {
    joins.insert(name);
    parts.insert(list.begin(), list.end());
  }
  std::set<std::string> disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kPageDir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = entry.path().lexically_relative(kPageDir).generic_string();
    if (rel == "fonts/README" || rel.starts_with(".") || rel.find("/.") != std::string::npos ||
        parts.contains(rel)) {
      continue;
    }
    disk.insert(rel);
  }
  disk.insert(joins.begin(), joins.end());
  ASSERT_TRUE(disk.contains("index.html"));
  const std::set<std::string> made = {"fonts/Inter-Regular.woff2", "fonts/Inter-SemiBold.woff2",
                                      "fonts/JetBrainsMono-Regular.woff2",
                                      "fonts/MiSans-Regular.ttf"};
  std::set<std::string> embedded;
  for (std::string_view path : EmbeddedPaths()) {
    EXPECT_TRUE(embedded.emplace(path).second) << path << " twice";
    EXPECT_TRUE(EmbeddedFile(path).has_value()) << path;
  }
  std::set<std::string> want = disk;
  want.insert(made.begin(), made.end());
  EXPECT_EQ(embedded, want);

  // The page's own files are the folder's top level, the page itself excepted.
  std::set<std::string> top;
  for (const std::string& rel : disk) {
    if (rel != "index.html" && rel.find('/') == std::string::npos) top.insert(rel);
  }
  std::set<std::string> pageFiles;
  for (std::string_view name : PageFiles()) pageFiles.emplace(name);
  EXPECT_EQ(pageFiles, top);
  EXPECT_TRUE(top.contains("app.js"));
}

}  // namespace
}  // namespace quorvane::webui
