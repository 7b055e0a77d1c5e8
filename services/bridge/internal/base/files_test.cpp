#include "base/files.h"
#include "testing/temp_dir.h"

#include <cstdlib>
#include <optional>
#include <tuple>
#include <fcntl.h>
#include <regex>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("qv_base_files");
    ASSERT_FALSE(dir_.empty());
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FilesTest, MakeDirsForcesMode) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_EQ(Mode(deep), 0700u);
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  // Existing directory with a wider mode is tightened.
  const std::string open = dir_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirs(open));
  EXPECT_EQ(Mode(open), 0700u);
  ASSERT_TRUE(MakeDirs(deep + "/", 0750));  // trailing slash, other mode
  EXPECT_EQ(Mode(deep), 0750u);
  // A file in the way.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x"));
  auto r = MakeDirs(dir_ + "/file/sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Not a directory"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(MakeDirs(""));
}

TEST_F(FilesTest, ReadFileErrors) {
  const std::string missing = dir_ + "/missing";
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(FileExists(missing));
}

// A data-folder file is read only when it is a regular file within the bound: nothing else in its
// place is followed, waited on or read whole. A file the bridge does not own is read the same way,
// except that links are followed.
TEST_F(FilesTest, ReadDataFileAndReadFileReadOnlyRegularFilesWithinTheBound) {
  ASSERT_TRUE(WriteFileInPlace(dir_ + "/at-limit", std::string(16, 'a')));
  ASSERT_TRUE(WriteFileInPlace(dir_ + "/past-limit", std::string(17, 'b')));
  ASSERT_TRUE(WriteFileInPlace(dir_ + "/empty", ""));
  ASSERT_EQ(::symlink((dir_ + "/at-limit").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/fifo").c_str(), (dir_ + "/link-to-fifo").c_str()), 0);
  ASSERT_TRUE(MakeDirs(dir_ + "/folder"));
  // A FIFO nobody writes to: a blocking open or read would never return.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Outcome {
    std::optional<ErrorKind> kind;  // none: read
    std::string want;               // the text read, or a part of the message
  };
  struct Case {
    const char* name;
    Outcome data;   // ReadDataFile
    Outcome other;  // ReadFile
  } cases[] = {
      {"at-limit", {std::nullopt, std::string(16, 'a')}, {std::nullopt, std::string(16, 'a')}},
      {"empty", {std::nullopt, ""}, {std::nullopt, ""}},
      {"past-limit", {ErrorKind::kTooLarge, "past-limit is larger than 16 bytes"}, {ErrorKind::kTooLarge, "past-limit is larger than 16 bytes"}},
      {"missing", {ErrorKind::kNotFound, "No such file or directory"}, {ErrorKind::kNotFound, "No such file or directory"}},
      {"link", {ErrorKind::kNotAFile, "link is a symbolic link"}, {std::nullopt, std::string(16, 'a')}},
      {"dangling", {ErrorKind::kNotAFile, "dangling is a symbolic link"}, {ErrorKind::kNotFound, "No such file or directory"}},
      {"link-to-fifo", {ErrorKind::kNotAFile, "link-to-fifo is a symbolic link"}, {ErrorKind::kNotAFile, "link-to-fifo is a FIFO, not a regular file"}},
      {"folder", {ErrorKind::kNotAFile, "folder is a folder, not a regular file"}, {ErrorKind::kNotAFile, "folder is a folder, not a regular file"}},
      {"fifo", {ErrorKind::kNotAFile, "fifo is a FIFO, not a regular file"}, {ErrorKind::kNotAFile, "fifo is a FIFO, not a regular file"}},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    for (const auto& [reader, r, want] : {std::tuple{"ReadDataFile", ReadDataFile(path, 16), c.data},
                                          std::tuple{"ReadFile", ReadFile(path, 16), c.other}}) {
      if (!want.kind) {
        ASSERT_TRUE(r) << reader << " " << c.name << ": " << r.error().Message();
        EXPECT_EQ(*r, want.want) << reader << " " << c.name;
        continue;
      }
      ASSERT_FALSE(r) << reader << " " << c.name;
      EXPECT_TRUE(r.error().Is(*want.kind)) << reader << " " << c.name << ": " << r.error().Message();
      EXPECT_NE(r.error().Message().find(want.want), std::string::npos) << reader << ": " << r.error().Message();
    }
  }

  // A file that grows past the bound after its size was looked at is still cut off: the
  // kernel's files report a size of 0 and are read to their end.
  auto proc = ReadDataFile("/proc/self/status", 8);
  ASSERT_FALSE(proc);
  EXPECT_TRUE(proc.error().Is(ErrorKind::kTooLarge));
  EXPECT_TRUE(ReadDataFile("/proc/self/status"));
}

TEST_F(FilesTest, IsDirectoryFollowsLinksOnlyWhenAsked) {
  ASSERT_TRUE(MakeDirs(dir_ + "/real"));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x"));
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_TRUE(IsDirectory(dir_ + "/real"));
  EXPECT_TRUE(IsDirectory(dir_ + "/link"));
  EXPECT_FALSE(IsDirectory(dir_ + "/link", /*followLinks=*/false));
  EXPECT_TRUE(IsDirectory(dir_ + "/real", /*followLinks=*/false));
  EXPECT_FALSE(IsDirectory(dir_ + "/file"));
  EXPECT_FALSE(IsDirectory(dir_ + "/missing"));
  EXPECT_FALSE(IsDirectory(""));
}

TEST_F(FilesTest, WriteFileAtomic) {
  const std::string path = dir_ + "/state.json";
  std::string big(200000, 'x');
  ASSERT_TRUE(WriteFileAtomic(path, big));
  EXPECT_EQ(ReadFile(path).value(), big);
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(ReadFile(path).value(), "second");
  EXPECT_EQ(List(), std::vector<std::string>{"state.json"});  // no .tmp left

  // Mode forced on an existing wide file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "third"));
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "", 0640));
  EXPECT_EQ(ReadFile(path).value(), "");
  EXPECT_EQ(Mode(path), 0640u);

  // A planted ".tmp" symbolic link is never written through.
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileInPlace(victim, "keep"));
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_TRUE(WriteFileAtomic(path, "fourth"));
  EXPECT_EQ(ReadFile(victim).value(), "keep");
  EXPECT_EQ(ReadFile(path).value(), "fourth");
  ASSERT_EQ(::unlink((path + ".tmp").c_str()), 0);

  // Failure in a missing folder.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/nope/x", "a"));
}

TEST_F(FilesTest, AppendFileSyncedAddsToAFileAndNothingElse) {
  const std::string path = dir_ + "/changes";
  ASSERT_TRUE(AppendFileSynced(path, "one\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(AppendFileSynced(path, "two\n"));
  EXPECT_EQ(ReadFile(path).value(), "one\ntwo\n");
  EXPECT_EQ(Mode(path), 0600u);  // forced on the existing file

  // What stands under the name and is not a file is refused at once, and stays as it was.
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileInPlace(victim, "keep"));
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0700), 0);
  for (const char* name : {"link", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(AppendFileSynced(dir_ + "/" + name, "x"));
  }
  EXPECT_EQ(ReadFile(victim).value(), "keep");
}

// A save removes what a killed writer left of the same file beside it, and nothing else: the
// temporary files of other files, of running writers, and names that only look alike stay.
TEST_F(FilesTest, WriteFileAtomicRemovesItsOwnLeftoversOfEndedWriters) {
  const std::string path = dir_ + "/autostart.desktop";
  const std::string dead = "2147483646";  // past any pid the system hands out
  const std::string alive = std::to_string(::getppid());
  const std::vector<std::string> planted = {
      "autostart.desktop.tmp." + dead + ".3",    // goes
      "autostart.desktop.tmp." + alive + ".0",   // its writer runs
      "other.desktop.tmp." + dead + ".0",        // another file's
      "x.autostart.desktop.tmp." + dead + ".0",  // another file's, ending alike
      "autostart.desktop.tmp",                   // not this writer's pattern
      "autostart.desktop.tmp." + dead + ".3.bak",
  };
  for (const auto& name : planted) ASSERT_TRUE(WriteFileInPlace(dir_ + "/" + name, "left"));
  ASSERT_EQ(::mkdir((dir_ + "/autostart.desktop.tmp." + dead + ".4").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "[Desktop Entry]\n"));
  std::vector<std::string> want(planted.begin() + 1, planted.end());
  want.push_back("autostart.desktop");
  want.push_back("autostart.desktop.tmp." + dead + ".4");  // a folder is not a file of ours
  std::sort(want.begin(), want.end());
  EXPECT_EQ(List(), want);
}

TEST_F(FilesTest, WriteFileInPlace) {
  const std::string path = dir_ + "/log";
  ASSERT_TRUE(WriteFileInPlace(path, "a long first content"));
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(WriteFileInPlace(path, "short"));
  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // same file
  EXPECT_EQ(ReadFile(path).value(), "short");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(FilesTest, MoveAside) {
  const std::string path = dir_ + "/config.json";
  ASSERT_TRUE(WriteFileAtomic(path, "{bad"));
  auto moved = MoveAside(path);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(ReadFile(*moved).value(), "{bad");
  const std::regex shape(R"(.*/config\.json\.corrupt-\d{8}T\d{6}\.\d{3}Z(-\d+)?)");
  EXPECT_TRUE(std::regex_match(*moved, shape)) << *moved;

  // Same name taken (several moves within one millisecond): a counter is added and every
  // copy survives.
  std::set<std::string> names;
  bool counted = false;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "c", 1), 1);
    ::close(fd);
    auto m = MoveAside(path);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE(std::regex_match(*m, shape)) << *m;
    EXPECT_TRUE(names.insert(*m).second) << *m;
    if (m->back() != 'Z') counted = true;
  }
  EXPECT_TRUE(counted);
  EXPECT_FALSE(MoveAside(dir_ + "/missing"));
}

TEST(PathTest, BaseNameJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""},        {"/", ""},       {"//", ""},      {"a", "a"},
               {"/a/b", "b"},   {"/a/b/", "b"},  {"a/b//", "b"},  {"/a", "a"}};
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
}

}  // namespace
}  // namespace quorvane::base
