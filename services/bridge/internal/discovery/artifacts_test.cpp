#include "discovery/artifacts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "discovery/antigravity/antigravity_testing.h"

namespace quorvane::discovery {
namespace {

using agytest::setMtime;
using agytest::writeFile;
namespace fs = std::filesystem;

class ArtifactsTest : public agytest::BrainFixture {
 protected:
  void SetUp() override {
    BrainFixture::SetUp();
    dir_ = sessionDir("conv1");
    fs::create_directories(dir_);
  }
  std::string dir_;
};

std::vector<std::string> paths(const std::vector<ArtifactItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Path);
  return out;
}

// Two folder levels below the session folder are listed, hidden and scratch folders, hidden
// files, files of kind "file" and links are not; newest first.
TEST_F(ArtifactsTest, ScanListsTwoLevelsNewestFirstWithoutLinks) {
  const base::TimePoint t0 = base::FromUnixMillis(1'770'000'000'000);
  const std::vector<std::pair<std::string, int>> files = {
      {"plan.md", 3},          {".hidden.md", 9},     {"scratch/shot.png", 9},
      {"a/b/clip.mp4", 2},     {"a/b/c/deep.png", 9}, {"a/notes.bin", 9},
      {".cache/x.png", 9},     {"a/pic.PNG", 1},      {"task.md.resolved", 9},
      {"sub\\name.md", 9},
  };
  for (const auto& [rel, age] : files) {
    writeFile(dir_ + "/" + rel, "data-" + rel);
    setMtime(dir_ + "/" + rel, t0 - std::chrono::hours(age));
  }
  writeFile(root_ + "/outside.md", "secret");
  fs::create_symlink(root_ + "/outside.md", dir_ + "/link.md");
  fs::create_directories(root_ + "/otherdir");
  writeFile(root_ + "/otherdir/far.md", "far");
  fs::create_symlink(root_ + "/otherdir", dir_ + "/linked");

  auto items = ScanArtifacts(dir_);
  EXPECT_EQ(paths(items), (std::vector<std::string>{"a/pic.PNG", "a/b/clip.mp4", "plan.md"}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].Name, "clip.mp4");
  EXPECT_EQ(items[1].Kind, "video");
  EXPECT_EQ(items[0].Kind, "image");
  EXPECT_EQ(items[2].Kind, "doc");
  EXPECT_EQ(items[2].Size, static_cast<int64_t>(std::string("data-plan.md").size()));
  EXPECT_EQ(items[2].UpdatedAt, base::ZonedTime(t0 - std::chrono::hours(3)));

  EXPECT_TRUE(ScanArtifacts(root_ + "/missing").empty());
}

TEST(ArtifactPathTest, CleanAndResolve) {
  struct Case {
    std::string_view in;
    std::string_view clean;  // "" = refused with `err`
    std::string_view err = "invalid artifact path";
  } cases[] = {
      {"plan.md", "plan.md"},
      {"a\\b\\c.md", "a/b/c.md"},
      {"a//b/./c.md", "a/b/c.md"},
      {"a/x/../c.md", "a/c.md"},
      {"/plan.md", "plan.md"},
      {"\\plan.md", "plan.md"},
      {"/../plan.md", "plan.md"},  // a leading separator roots the path in the session folder
      {"C:foo.md", "C:foo.md"},    // no separator after the drive: an ordinary name here
      {"", ""},
      {".", ""},
      {"a/..", ""},
      {"../x.md", ""},
      {"a/../../x.md", ""},
      {"..\\x.md", ""},
      {"..hidden.md", ""},
      {"C:\\Windows\\win.ini", ""},
      {"c:/etc/passwd", ""},
      {"\\\\host\\share\\x.md", ""},
      {"//host/share/x.md", ""},
  };
  for (const auto& c : cases) {
    auto got = CleanArtifactPath(c.in);
    auto full = ResolveSafeArtifactPath("/brain/conv", c.in);
    if (c.clean.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in << " -> " << *got;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
      ASSERT_FALSE(full.has_value()) << c.in;
      EXPECT_EQ(full.error().Message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.clean) << c.in;
      ASSERT_TRUE(full.has_value()) << c.in;
      EXPECT_EQ(*full, "/brain/conv/" + std::string(c.clean)) << c.in;
    }
  }
  auto nul = CleanArtifactPath(std::string_view("a\0/../../x", 10));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "invalid artifact path");
}

// The open stays beneath the session folder whatever links lie inside it, and reads only
// regular files, without blocking on a FIFO.
TEST_F(ArtifactsTest, OpenIsConfinedAndReadsRegularFilesOnly) {
  writeFile(dir_ + "/docs/plan.md", "plan");
  writeFile(dir_ + "/scratch/.note.txt", "hidden but readable");
  writeFile(root_ + "/secret.txt", "secret");
  fs::create_symlink(root_ + "/secret.txt", dir_ + "/escape.md");
  fs::create_symlink("../../../secret.txt", dir_ + "/docs/rel_escape.md");
  fs::create_symlink(root_, dir_ + "/up");
  fs::create_symlink("plan.md", dir_ + "/docs/alias.md");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe.md").c_str(), 0600), 0);

  struct Case {
    std::string_view path;
    std::optional<ArtifactErrorKind> err;
    std::string_view body = "";
  } cases[] = {
      {"docs/plan.md", std::nullopt, "plan"},
      {"docs\\alias.md", std::nullopt, "plan"},  // a link that stays inside
      {"scratch/.note.txt", std::nullopt, "hidden but readable"},
      {"escape.md", ArtifactErrorKind::kOutside},
      {"docs/rel_escape.md", ArtifactErrorKind::kOutside},
      {"up/secret.txt", ArtifactErrorKind::kOutside},
      {"../secret.txt", ArtifactErrorKind::kInvalidPath},
      {"pipe.md", ArtifactErrorKind::kNotAFile},
      {"docs", ArtifactErrorKind::kNotAFile},
      {"missing.md", ArtifactErrorKind::kNotFound},
      {"docs/plan.md/x", ArtifactErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto got = OpenArtifact(dir_, c.path);
    if (!c.err) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message;
      auto data = got->file.ReadAt(0, 100);
      ASSERT_TRUE(data.has_value());
      EXPECT_EQ(*data, c.body) << c.path;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().kind, *c.err) << c.path << ": " << got.error().message;
  }
  auto named = OpenArtifact(dir_, "/docs//plan.md");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, "plan.md");
  EXPECT_EQ(OpenArtifact(dir_, "escape.md").error().message, "artifact outside session dir");
  EXPECT_EQ(OpenArtifact(root_ + "/nosuch", "plan.md").error().kind, ArtifactErrorKind::kNotFound);
}

}  // namespace
}  // namespace quorvane::discovery
