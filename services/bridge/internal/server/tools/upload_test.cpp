#include "server/tools/upload.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
  }
  testing::TempDir tmp_{"qv-upload"};
  std::string root_;
};

TEST_F(UploadTest, Extension) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"photo.JPG", ".jpg"}, {"a.jpeg", ".jpeg"}, {"x.webp", ".webp"}, {"g.GIF", ".gif"},
               {"noext", ".png"},     {"p.heic", ".png"},  {"a.b/c", ".png"},   {"a.b\\c", ".png"},
               {"", ".png"},          {".png", ".png"}};
  for (const auto& c : cases) EXPECT_EQ(uploadExtension(c.name), c.ext) << c.name;
}

// Two uploads in one millisecond keep both files; a planted link at the file name is never
// written through.
TEST_F(UploadTest, NeverOverwritesOrFollowsLinks) {
  auto dir = makeUploadsDir(root_);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, root_ + "/.quorvane_uploads");
  base::TimePoint now = base::FromUnixMillis(1700000000123);
  auto first = storeUpload(*dir, ".png", "one", now);
  auto second = storeUpload(*dir, ".png", "two", now);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->fileName, "img_1700000000123.png");
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(*base::ReadFile(first->path), "one");
  EXPECT_EQ(*base::ReadFile(second->path), "two");
  struct stat st {};
  stat(first->path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(root_ + "/victim") << "keep";
  base::TimePoint later = base::FromUnixMillis(1700000000999);
  fs::create_symlink(root_ + "/victim", *dir + "/img_1700000000999.png");
  auto third = storeUpload(*dir, ".png", "evil", later);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->fileName, "img_1700000000999.png");
  EXPECT_EQ(*base::ReadFile(root_ + "/victim"), "keep");
}

// An uploads folder that is a link (or cannot be made) falls back to this user's private
// temporary folder.
TEST_F(UploadTest, LinkedUploadsFolderFallsBackToPrivateTemp) {
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directories(root_ + "/ws");
  fs::create_symlink(root_ + "/elsewhere", root_ + "/ws/.quorvane_uploads");
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  fs::create_directories(root_ + "/tmp");
  auto dir = makeUploadsDir(root_ + "/ws");
  auto none = makeUploadsDir("");
  unsetenv("TMPDIR");
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, root_ + "/tmp/quorvane_uploads-" + std::to_string(getuid()));
  EXPECT_EQ(*none, *dir);
  struct stat st {};
  lstat(dir->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));

  // A shared name someone else prepared (here: too open) is refused.
  fs::remove_all(*dir);
  fs::create_directories(*dir);
  chmod(dir->c_str(), 0777);
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  auto open = makeUploadsDir("");
  unsetenv("TMPDIR");
  EXPECT_FALSE(open.has_value());
}

TEST_F(UploadTest, PruneRemovesOldFilesOnly) {
  auto dir = *makeUploadsDir(root_);
  std::ofstream(dir + "/old.png") << "o";
  std::ofstream(dir + "/new.png") << "n";
  fs::create_directories(dir + "/oldsub");
  base::TimePoint now = base::Now();
  struct utimbuf old {};
  old.actime = old.modtime = static_cast<time_t>(base::UnixMillis(now) / 1000 - 25 * 3600);
  utime((dir + "/old.png").c_str(), &old);
  utime((dir + "/oldsub").c_str(), &old);
  pruneOldUploads(dir, now);
  EXPECT_FALSE(fs::exists(dir + "/old.png"));
  EXPECT_TRUE(fs::exists(dir + "/new.png"));
  EXPECT_TRUE(fs::exists(dir + "/oldsub"));
}

}  // namespace
}  // namespace quorvane::server
