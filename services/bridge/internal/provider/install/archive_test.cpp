#include "provider/install/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "procutil/process.h"
#include "provider/agents/agent_fixture_testing.h"

namespace quorvane::provider {
namespace {

namespace fs = std::filesystem;
using testing::FreshDir;
using testing::Slurp;

// Helpers of the archive scripts: `out` is the archive to write, `here` the case's folder.
constexpr const char* kPrelude = R"PY(
import io, os, sys, tarfile, zipfile
out, here = sys.argv[1], sys.argv[2]
def zf():
    return zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
def zfile(z, name, data=b"x", mode=0o644):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = (0o100000 | mode) << 16
    i.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(i, data)
def zdir(z, name):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = (0o040755 << 16) | 0x10
    z.writestr(i, b"")
def zlink(z, name, target):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = 0o120777 << 16
    z.writestr(i, target)
def tf(mode="w:gz"):
    return tarfile.open(out, mode, format=tarfile.GNU_FORMAT)
def tfile(t, name, data=b"x", mode=0o644):
    i = tarfile.TarInfo(name)
    i.size = len(data)
    i.mode = mode
    t.addfile(i, io.BytesIO(data))
def tdir(t, name):
    i = tarfile.TarInfo(name)
    i.type = tarfile.DIRTYPE
    i.mode = 0o755
    t.addfile(i)
def tlink(t, name, target, kind=tarfile.SYMTYPE):
    i = tarfile.TarInfo(name)
    i.type = kind
    i.linkname = target
    t.addfile(i)
)PY";

enum class Kind { kZip, kZipStrip, kTar };

// One case's folder: the archive beside a staging folder two levels down (<dir>/a/b/stage), so
// that a name or link climbing one or two levels lands inside <dir>, where Outside() sees it.
struct ArchiveCase {
  std::string dir;
  std::string archive;
  std::string stage;

  // Everything under `dir` apart from the archive, its script, the folders down to the staging
  // folder and the staging folder's own contents.
  std::set<std::string> Outside() const {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = it->path().lexically_relative(dir).string();
      if (rel == "a/b/stage") it.disable_recursion_pending();
      if (rel == "a" || rel == "a/b" || rel == "a/b/stage" || rel == "make.py" ||
          it->path() == archive) {
        continue;
      }
      found.insert(rel);
    }
    return found;
  }
};

ArchiveCase makeArchive(const std::string& name, Kind kind, const std::string& script) {
  ArchiveCase c;
  c.dir = FreshDir("archive-" + name);
  c.archive = c.dir + (kind == Kind::kTar ? "/in.tar.gz" : "/in.zip");
  c.stage = c.dir + "/a/b/stage";
  fs::create_directories(c.dir + "/a/b");
  std::ofstream(c.dir + "/make.py") << kPrelude << script << "\n";
  procutil::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {c.dir + "/make.py", c.archive, c.dir};
  const procutil::RunResult r = procutil::Run(cmd);
  EXPECT_TRUE(r.status.has_value()) << name << ": " << r.stderrText;
  return c;
}

base::Status extractCase(const ArchiveCase& c, Kind kind) {
  switch (kind) {
    case Kind::kZip:
      return extractZipStripTop(c.archive, c.stage, false);
    case Kind::kZipStrip:
      return extractZipStripTop(c.archive, c.stage, true);
    case Kind::kTar:
      return extractTarGzStripTop(c.archive, c.stage);
  }
  return base::Ok();
}

// Every file and link below `root` -> its content ("-> target" for a link), folders as "/".
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = Slurp(it->path().string());
    }
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  const mode_t old = ::umask(0);
  ::umask(old);
  return old;
}

TEST(SafeJoinDest, CleansOrRefusesNames) {
  struct Row {
    const char* name;
    const char* want;  // "!" for a refusal
  };
  const Row rows[] = {
      {"docs/readme.txt", "/t/docs/readme.txt"},
      {"docs\\sub\\a.txt", "/t/docs/sub/a.txt"},
      {"./x/../y//z/", "/t/y/z"},
      {"", ""},
      {".", ""},
      {"a/..", ""},
      {"../evil", "!"},
      {"a/../../evil", "!"},
      {"..\\evil", "!"},
      {"/etc/passwd", "!"},
      {"C:/evil.txt", "!"},
      {"c:evil.txt", "!"},
      {"x/../C:evil", "!"},
      {"\\\\server\\share\\x", "!"},
      {"\\evil", "!"},
      {"..foo/bar", "/t/..foo/bar"},
  };
  for (const Row& row : rows) {
    auto got = safeJoinDest("/t", row.name);
    if (std::string(row.want) == "!") {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error().Message(), std::string("unsafe archive entry path: ") + row.name);
    } else {
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().Message();
      EXPECT_EQ(*got, row.want) << row.name;
    }
  }
  EXPECT_EQ(stripFirstComponent("top/docs/readme.txt"), "docs/readme.txt");
  EXPECT_EQ(stripFirstComponent("./top/bin/a"), "bin/a");
  EXPECT_EQ(stripFirstComponent("top\\bin\\a"), "bin/a");
  EXPECT_EQ(stripFirstComponent("top/"), "");
  EXPECT_EQ(stripFirstComponent("file.txt"), "");
}

// Hostile archives: each fails with its message and leaves nothing outside the staging folder.
TEST(Extract, HostileArchivesWriteNothingOutside) {
  struct Row {
    const char* name;
    Kind kind;
    const char* script;
    const char* error;  // "@" stands for the case's folder
  };
  const Row rows[] = {
      {"zip-dotdot", Kind::kZip,
       "z = zf(); zfile(z, 'ok.txt'); zfile(z, '../evil.txt'); zfile(z, 'late.txt'); z.close()",
       "unsafe archive entry path: ../evil.txt"},
      {"zip-dotdot-stripped", Kind::kZipStrip,
       "z = zf(); zfile(z, 'top/a/../../../evil.txt'); z.close()",
       "unsafe archive entry path: top/a/../../../evil.txt"},
      {"zip-absolute", Kind::kZip, "z = zf(); zfile(z, here + '/abs-evil.txt'); z.close()",
       "unsafe archive entry path: @/abs-evil.txt"},
      {"zip-drive", Kind::kZip, "z = zf(); zfile(z, 'C:/evil.txt'); z.close()",
       "unsafe archive entry path: C:/evil.txt"},
      {"zip-backslash", Kind::kZip, "z = zf(); zfile(z, '..\\\\..\\\\evil.txt'); z.close()",
       // libarchive reports a zip's backslashes as slashes already.
       "unsafe archive entry path: ../../evil.txt"},
      {"tar-backslash", Kind::kTar, "t = tf(); tfile(t, 'top\\\\..\\\\..\\\\evil'); t.close()",
       "unsafe archive entry path: top\\..\\..\\evil"},
      {"zip-unc", Kind::kZip, "z = zf(); zfile(z, '\\\\\\\\srv\\\\share\\\\evil.txt'); z.close()",
       "unsafe archive entry path: //srv/share/evil.txt"},
      {"zip-link-escapes", Kind::kZip,
       "z = zf(); zlink(z, 'up', '../../outside'); zfile(z, 'up/evil.txt'); z.close()",
       "archive path escapes target: up"},
      {"zip-link-absolute", Kind::kZip, "z = zf(); zlink(z, 'abs', here); z.close()",
       "archive path escapes target: abs"},
      {"tar-dotdot", Kind::kTar, "t = tf(); tfile(t, 'top/../../evil.txt'); t.close()",
       "unsafe archive entry path: top/../../evil.txt"},
      {"tar-link-escapes", Kind::kTar,
       "t = tf(); tlink(t, 'top/sub/out', '../../outside'); tfile(t, 'top/sub/out/evil'); "
       "t.close()",
       "archive path escapes target: top/sub/out"},
      {"tar-link-backslash", Kind::kTar,
       "t = tf(); tlink(t, 'top/out', '..\\\\x'); t.close()",
       "archive path escapes target: top/out"},
      // q -> "." and p -> "q/.." stay inside when read as text, but p leads out once q is
      // followed; the file beneath p must never be written through it.
      {"tar-link-chain", Kind::kTar,
       "t = tf(); tlink(t, 'top/q', '.'); tlink(t, 'top/p', 'q/..'); "
       "tfile(t, 'top/p/evil', b'pwned'); t.close()",
       "archive path escapes target: top/p/evil"},
      // A link placed first, then a file of the same name: the file must not follow it.
      {"tar-file-over-link", Kind::kTar,
       "t = tf(); tlink(t, 'top/f', 'g'); tfile(t, 'top/f', b'pwned'); t.close()",
       "archive path escapes target: top/f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ArchiveCase c = makeArchive(row.name, row.kind, row.script);
    const base::Status got = extractCase(c, row.kind);
    std::string want = row.error;
    if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, c.dir);
    EXPECT_EQ(got.has_value() ? "extracted" : got.error().Message(), want);
    EXPECT_EQ(c.Outside(), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(c.stage + "/late.txt"));  // stopped at the refused entry
  }
}

TEST(Extract, GoodArchivesLandAsListed) {
  struct Row {
    const char* name;
    Kind kind;
    const char* script;
    std::map<std::string, std::string> want;
  };
  const Row rows[] = {
      {"zip-strip", Kind::kZipStrip,
       "z = zf(); zdir(z, 'top/'); zfile(z, 'top/docs/readme.txt', b'read me'); "
       "zfile(z, 'atroot.txt'); zfile(z, 'top\\\\win\\\\b.txt', b'b'); zdir(z, 'top/empty/'); "
       "zlink(z, 'top/docs/alias', 'readme.txt'); zfile(z, 'top/文档.txt', b'u'); z.close()",
       {{"docs", "/"},
        {"docs/readme.txt", "read me"},
        {"docs/alias", "-> readme.txt"},
        {"win", "/"},
        {"win/b.txt", "b"},
        {"empty", "/"},
        {"文档.txt", "u"}}},
      {"zip-keep", Kind::kZip,
       "z = zf(); zfile(z, 'bin/git', b'#!'); zfile(z, './etc/./cfg', b'c'); z.close()",
       {{"bin", "/"}, {"bin/git", "#!"}, {"etc", "/"}, {"etc/cfg", "c"}}},
      {"tar-strip", Kind::kTar,
       "t = tf(); tdir(t, './top/'); tfile(t, './top/bin/a', b'A'); tfile(t, 'rootfile'); "
       "tfile(t, 'top\\\\win\\\\c.txt', b'c'); tfile(t, './top/文档.txt', b'u'); "
       "tlink(t, './top/bin/b', 'a'); tlink(t, './top/lib/up', '../bin/a'); "
       "tfile(t, './top/bin/stale', b'old'); tlink(t, './top/bin/stale', 'a'); "
       "tlink(t, './top/bin/hard', 'top/bin/a', tarfile.LNKTYPE); "
       "i = tarfile.TarInfo('./top/fifo'); i.type = tarfile.FIFOTYPE; t.addfile(i); t.close()",
       {{"bin", "/"},
        {"bin/a", "A"},
        {"bin/b", "-> a"},
        {"bin/stale", "-> a"},
        {"lib", "/"},
        {"lib/up", "-> ../bin/a"},
        {"win", "/"},
        {"win/c.txt", "c"},
        {"文档.txt", "u"}}},
      {"tar-xz", Kind::kTar,
       "t = tf('w:xz'); tfile(t, 'node-v22/bin/node', b'N' * 300000); "
       "tfile(t, 'node-v22/README.md', b'r'); t.close()",
       {{"bin", "/"}, {"bin/node", std::string(300000, 'N')}, {"README.md", "r"}}},
      {"zip-empty", Kind::kZip, "zf().close()", {}},
      {"tar-empty", Kind::kTar, "tf().close()", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ArchiveCase c = makeArchive(row.name, row.kind, row.script);
    const base::Status got = extractCase(c, row.kind);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(tree(c.stage), row.want);
    EXPECT_EQ(c.Outside(), std::set<std::string>{});
  }
}

TEST(Extract, ModesAreMaskedAndOwnerCanWrite) {
  const mode_t mask = currentUmask();
  for (const Kind kind : {Kind::kTar, Kind::kZipStrip}) {
    const bool tar = kind == Kind::kTar;
    SCOPED_TRACE(tar ? "tar" : "zip");
    const std::string script =
        tar ? "t = tf(); tfile(t, 'top/exe', mode=0o755); tfile(t, 'top/suid', mode=0o4755); "
              "tfile(t, 'top/ro', mode=0o444); tfile(t, 'top/none', mode=0); t.close()"
            : "z = zf(); zfile(z, 'top/exe', mode=0o755); zfile(z, 'top/suid', mode=0o4755); "
              "zfile(z, 'top/ro', mode=0o444); zfile(z, 'top/none', mode=0); z.close()";
    const ArchiveCase c = makeArchive(tar ? "modes-tar" : "modes-zip", kind, script);
    ASSERT_TRUE(extractCase(c, kind).has_value());
    EXPECT_EQ(modeOf(c.stage + "/exe"), 0755 & ~mask);
    EXPECT_EQ(modeOf(c.stage + "/suid"), 0755 & ~mask);
    EXPECT_EQ(modeOf(c.stage + "/ro"), 0644 & ~mask);
    EXPECT_EQ(modeOf(c.stage + "/none"), (tar ? 0644 : 0600) & ~mask);
  }
}

TEST(Extract, ArchivesThatUnpackFarBeyondTheirSizeStop) {
  // Zeros pack to about a thousandth: the total across entries counts, whatever the format.
  const std::string zeros = "data = bytes(40 << 20); ";
  const struct {
    const char* name;
    Kind kind;
    std::string script;
  } rows[] = {
      {"bomb-zip", Kind::kZipStrip,
       zeros + "z = zf(); zfile(z, 'top/a', data); zfile(z, 'top/b', data); "
               "zfile(z, 'top/late.txt'); z.close()"},
      {"bomb-tar-xz", Kind::kTar,
       zeros + "t = tf('w:xz'); tfile(t, 'top/a', data + data); tfile(t, 'top/late.txt'); "
               "t.close()"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ArchiveCase c = makeArchive(row.name, row.kind, row.script);
    ASSERT_LT(fs::file_size(c.archive), 1u << 20);
    const base::Status got = extractCase(c, row.kind);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("压缩包解压后超过 64.0 MB 的上限（压缩包本身 0."))
        << got.error().Message();
    EXPECT_FALSE(fs::exists(c.stage + "/late.txt"));
  }
}

TEST(Extract, DamagedArchivesFail) {
  // Random data does not compress, so the cut lands inside the entry's data.
  const std::string big = "data = os.urandom(400000); ";
  const ArchiveCase tar = makeArchive("truncated-tar", Kind::kTar,
                               big + "t = tf(); tfile(t, 'top/a', data); tfile(t, 'top/b', data); "
                                     "t.close()");
  const ArchiveCase zip = makeArchive("truncated-zip", Kind::kZipStrip,
                               big + "z = zf(); zfile(z, 'top/a', data); z.close()");
  for (const ArchiveCase* c : {&tar, &zip}) {
    const std::string whole = Slurp(c->archive);
    ASSERT_GT(whole.size(), 100000u);
    std::ofstream(c->archive, std::ios::trunc) << whole.substr(0, whole.size() * 3 / 5);
  }
  auto tarGot = extractTarGzStripTop(tar.archive, tar.stage);
  ASSERT_FALSE(tarGot.has_value());
  EXPECT_FALSE(tarGot.error().Message().empty());
  auto zipGot = extractZipStripTop(zip.archive, zip.stage, true);
  ASSERT_FALSE(zipGot.has_value());
  EXPECT_TRUE(zipGot.error().Message().starts_with("ZIP 压缩包损坏或无法打开: "))
      << zipGot.error().Message();

  // Not an archive at all, and no file.
  const std::string junk = FreshDir("archive-junk") + "/junk";
  std::ofstream(junk) << "this is not an archive";
  auto junkTar = extractTarGzStripTop(junk, junk + ".stage");
  ASSERT_FALSE(junkTar.has_value());
  EXPECT_TRUE(junkTar.error().Message().starts_with("TAR.GZ 压缩包损坏: "))
      << junkTar.error().Message();
  EXPECT_FALSE(fs::exists(junk + ".stage"));
  auto junkZip = extractZipStripTop(junk, junk + ".stage", false);
  ASSERT_FALSE(junkZip.has_value());
  EXPECT_TRUE(junkZip.error().Message().starts_with("ZIP 压缩包损坏或无法打开: "));
  auto missing = extractTarGzStripTop(junk + ".missing", junk + ".stage");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + junk + ".missing: No such file or directory");
}

}  // namespace
}  // namespace quorvane::provider
