#include "discovery/line_file.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/open_beneath.h"
#include "testing/temp_dir.h"

namespace quorvane::discovery {
namespace {

namespace fs = std::filesystem;

class LineFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  std::string write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  testing::TempDir tmp_{"qv-lines"};
  std::string dir_;
};

struct Got {
  std::string text;
  bool terminated;
  int64_t end;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{\"" << g.text << "\", " << g.terminated << ", " << g.end << "}";
}

std::vector<Got> split(std::string_view data, size_t maxLine, size_t chunk) {
  std::vector<Got> got;
  LineSplitter s(maxLine, [&](const Line& l) {
    got.push_back({std::string(l.text), l.terminated, l.endOffset});
    return true;
  });
  for (size_t i = 0; i < data.size(); i += chunk) s.Feed(data.substr(i, chunk));
  s.Finish();
  return got;
}

TEST(LineFileSplitterTest, SplitsTheSameWhateverTheChunks) {
  struct Case {
    const char* name;
    std::string data;
    size_t maxLine;
    std::vector<Got> want;
  };
  const std::vector<Case> cases = {
      {"plain, carriage return kept, empty line given", "a\r\n\nbc\n", 0,
       {{"a\r", true, 3}, {"", true, 4}, {"bc", true, 7}}},
      {"unterminated last line flagged", "a\nlast", 0, {{"a", true, 2}, {"last", false, 6}}},
      {"over-long line skipped, the next still read", "ok\n0123456789\nnext\n", 5,
       {{"ok", true, 3}, {"next", true, 19}}},
      {"a line of exactly the limit is kept", "12345\n123456\n", 5, {{"12345", true, 6}}},
      {"over-long unterminated last line dropped", "ok\n0123456789", 5, {{"ok", true, 3}}},
      {"invalid UTF-8 replaced, valid text untouched", "\xff\xfeok\xe4\xb8\n\xe4\xb8\xad\n", 0,
       {{"\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD", true, 7}, {"\xe4\xb8\xad", true, 11}}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.data.size()}) {
      EXPECT_EQ(split(c.data, c.maxLine, chunk), c.want) << c.name << " (chunks of " << chunk << ")";
    }
  }
}

TEST(LineFileSplitterTest, StopsWhenTheCallbackSaysSo) {
  int calls = 0;
  LineSplitter s(0, [&](const Line&) { return ++calls < 2; });
  EXPECT_FALSE(s.Feed("a\nb\nc\n"));
  EXPECT_FALSE(s.Feed("d\n"));
  EXPECT_FALSE(s.Finish());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.lines(), 2u);
}

std::vector<Got> readLines(const OpenFile& f, const LineReadOptions& opt, int64_t* end) {
  std::vector<Got> got;
  *end = ForEachLine(f, opt, [&](const Line& l) {
    got.push_back({std::string(l.text), l.terminated, l.endOffset});
    return true;
  });
  return got;
}

TEST_F(LineFileTest, ReadsFromAnOffsetDroppingOnlyAPartialFirstLine) {
  // "first\n" = 0..6, "second\n" = 6..13, "third" unterminated = 13..18
  auto f = OpenFile::Open(write("f", "first\nsecond\nthird"));
  ASSERT_TRUE(f) << f.error().Message();
  struct Case {
    int64_t start;
    bool drop;
    std::vector<Got> want;
    int64_t end;
  };
  const std::vector<Case> cases = {
      {0, true, {{"first", true, 6}, {"second", true, 13}, {"third", false, 18}}, 13},
      {6, true, {{"second", true, 13}, {"third", false, 18}}, 13},  // on a boundary: kept
      {8, true, {{"third", false, 18}}, 13},                        // mid-line: dropped
      {8, false, {{"cond", true, 13}, {"third", false, 18}}, 13},
      {15, true, {}, 15},  // inside the unterminated last line: nothing whole follows
      {18, true, {}, 18},
      {40, true, {}, 40},
  };
  for (const Case& c : cases) {
    for (size_t buf : {size_t{1}, size_t{4}, size_t{64} << 10}) {
      LineReadOptions opt;
      opt.startOffset = c.start;
      opt.dropPartialFirst = c.drop;
      opt.bufferSize = buf;
      int64_t end = -1;
      EXPECT_EQ(readLines(*f, opt, &end), c.want) << "start " << c.start << " buffer " << buf;
      EXPECT_EQ(end, c.end) << "start " << c.start << " buffer " << buf;
    }
  }
}

TEST_F(LineFileTest, LimitsLinesAndSkipsOverLongOnesAcrossBuffers) {
  const std::string longLine(3000, 'x');
  auto f = OpenFile::Open(write("f", "a\n" + longLine + "\nb\nc\nd\n"));
  ASSERT_TRUE(f);
  LineReadOptions opt;
  opt.maxLine = 1000;
  opt.bufferSize = 512;  // the long line spans several reads
  opt.maxLines = 2;
  int64_t end = -1;
  const auto got = readLines(*f, opt, &end);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "b");
  // The offset stops after the last line given, so a later reading could go on from there.
  EXPECT_EQ(end, static_cast<int64_t>(2 + longLine.size() + 1 + 2));
  EXPECT_EQ(got[1].end, end);

  opt.maxLines = 0;
  readLines(*f, opt, &end);
  EXPECT_EQ(end, f->stat().size);
}

TEST_F(LineFileTest, ReadsOnlyWhatTheFileHeldAtOpen) {
  const std::string path = write("grow", "one\ntwo\n");
  auto f = OpenFile::Open(path);
  ASSERT_TRUE(f);
  std::ofstream(path, std::ios::binary | std::ios::app) << "three\n";
  int64_t end = -1;
  const auto got = readLines(*f, LineReadOptions{}, &end);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(end, 8);
}

TEST_F(LineFileTest, OpensRegularFilesOnly) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO with no writer would block a plain open forever.
  auto r = OpenFile::Open(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not a file");
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kNotAFile);

  r = OpenFile::Open(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not a file");
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kNotAFile);

  r = OpenFile::Open(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kNotFound));

  EXPECT_FALSE(StatPath(dir_ + "/missing"));
}

TEST_F(LineFileTest, KeepsTheChangeTimeToTheNanosecond) {
  const std::string path = write("t", "x");
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const auto want = base::FromUnixNanos(1700000000LL * 1000000000LL + 987654321LL);
  auto f = OpenFile::Open(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stat().mtime, want);
  auto st = StatPath(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mtime, want);
  EXPECT_TRUE(st->sameVersion(f->stat()));
}

TEST_F(LineFileTest, ReadRestRefusesMoreThanItsLimit) {
  auto f = OpenFile::Open(write("r", "0123456789"));
  ASSERT_TRUE(f);
  auto all = f->ReadRest(4, 6);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "456789");
  auto over = f->ReadRest(3, 6);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(base::ErrorKind::kTooLarge));
  auto part = f->ReadAt(8, 100);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "89");
}

// Opening beneath a folder: the kernel's resolution and the portable walk agree on everything that
// matters; the walk alone refuses links even when they stay inside.
TEST_F(LineFileTest, OpenBeneathNeverLeavesTheFolder) {
  const std::string base = dir_ + "/session";
  fs::create_directories(base + "/sub");
  write("secret", "outside");
  write("session/a.txt", "a");
  write("session/sub/b.txt", "b");
  fs::create_symlink(dir_ + "/secret", base + "/abs_link");
  fs::create_symlink("../secret", base + "/rel_link");
  fs::create_symlink("..", base + "/up");
  fs::create_symlink("a.txt", base + "/in_link");
  fs::create_symlink("loop", base + "/loop");
  ASSERT_EQ(::mkfifo((base + "/pipe").c_str(), 0600), 0);
  const int dirFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);

  enum Want { kOpen, kOutside, kMissing, kNotFile };
  struct Case {
    const char* rel;
    Want kernel;
    Want walk;
  };
  const std::vector<Case> cases = {
      {"a.txt", kOpen, kOpen},
      {"sub/b.txt", kOpen, kOpen},
      {"./sub//b.txt", kOpen, kOpen},
      {"../secret", kOutside, kOutside},
      {"sub/../../secret", kOutside, kOutside},
      {"/etc/passwd", kOutside, kOutside},
      {"abs_link", kOutside, kOutside},
      {"rel_link", kOutside, kOutside},
      {"up/secret", kOutside, kOutside},
      {"loop", kOutside, kOutside},
      {"in_link", kOpen, kOutside},
      {"missing.txt", kMissing, kMissing},
      {"sub/missing/x", kMissing, kMissing},
      {"sub", kNotFile, kNotFile},
      {"pipe", kNotFile, kNotFile},
  };
  for (const Case& c : cases) {
    auto r = OpenFile::OpenBeneath(dirFd, c.rel);
    switch (c.kernel) {
      case kOpen:
        EXPECT_TRUE(r) << c.rel << ": " << r.error().Message();
        break;
      case kOutside:
        ASSERT_FALSE(r) << c.rel;
        EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalid)) << c.rel << ": " << r.error().Message();
        break;
      case kMissing:
        ASSERT_FALSE(r) << c.rel;
        EXPECT_TRUE(r.error().Is(base::ErrorKind::kNotFound)) << c.rel << ": " << r.error().Message();
        break;
      case kNotFile:
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(r.error().Message(), "not a file") << c.rel;
        EXPECT_EQ(r.error().Kind(), base::ErrorKind::kNotAFile) << c.rel;
        break;
    }
    const int fd = platform::OpenBeneathByWalk(dirFd, c.rel, O_RDONLY | O_NONBLOCK);
    const int err = errno;
    if (fd >= 0) {
      struct stat st{};
      ASSERT_EQ(::fstat(fd, &st), 0);
      ::close(fd);
      EXPECT_EQ(c.walk, S_ISREG(st.st_mode) ? kOpen : kNotFile) << "walk " << c.rel;
    } else {
      EXPECT_EQ(c.walk, err == EXDEV ? kOutside : err == ENOENT ? kMissing : kNotFile)
          << "walk " << c.rel << ": " << std::strerror(err);
    }
  }
  // A name that holds a NUL is refused rather than cut.
  auto nul = OpenFile::OpenBeneath(dirFd, std::string("a.txt\0x", 7));
  EXPECT_FALSE(nul);
  ::close(dirFd);
}

// Removing beneath a folder: what lies in it goes, a link goes itself (never what it points to),
// and a path through a link that leads out removes nothing.
TEST_F(LineFileTest, RemoveBeneathNeverLeavesTheFolder) {
  const std::string base = dir_ + "/session";
  fs::create_directories(base + "/sub/empty");
  fs::create_directories(dir_ + "/outside/dir");
  write("outside/victim", "v");
  write("session/a.txt", "a");
  write("session/sub/b.txt", "b");
  fs::create_symlink(dir_ + "/outside", base + "/out_dir");
  fs::create_symlink("../outside/victim", base + "/out_file");
  fs::create_symlink("sub", base + "/in_dir");
  const int dirFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);

  struct Case {
    const char* rel;
    int err;              // 0: removed
    const char* removed;  // what must be gone afterwards, beneath dir_
  };
  const std::vector<Case> cases = {
      {"out_dir/victim", EXDEV, nullptr},
      {"out_dir/dir/", EXDEV, nullptr},
      {"../outside/victim", EXDEV, nullptr},
      {"/outside/victim", EXDEV, nullptr},
      {"out_dir/", ENOTDIR, nullptr},  // a trailing slash asks for a folder, not a link to one
      {"sub", ENOTEMPTY, nullptr},
      {"missing", ENOENT, nullptr},
      {"sub/..", EINVAL, nullptr},
      {"", EINVAL, nullptr},
      {"in_dir/b.txt", 0, "session/sub/b.txt"},
      {"sub/empty/", 0, "session/sub/empty"},
      {"out_file", 0, "session/out_file"},
      {"./a.txt", 0, "session/a.txt"},
  };
  for (const Case& c : cases) {
    const int rc = platform::RemoveBeneath(dirFd, c.rel);
    const int err = errno;
    if (c.err == 0) {
      EXPECT_EQ(rc, 0) << c.rel << ": " << std::strerror(err);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/" + c.removed))) << c.rel;
    } else {
      EXPECT_EQ(rc, -1) << c.rel;
      EXPECT_EQ(err, c.err) << c.rel << ": " << std::strerror(err);
    }
    EXPECT_TRUE(fs::exists(dir_ + "/outside/victim")) << c.rel;
    EXPECT_TRUE(fs::is_directory(dir_ + "/outside/dir")) << c.rel;
  }
  EXPECT_TRUE(fs::is_symlink(base + "/out_dir"));
  ::close(dirFd);
}

}  // namespace
}  // namespace quorvane::discovery
