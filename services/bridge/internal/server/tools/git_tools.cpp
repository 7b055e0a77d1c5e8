#include "server/tools/git_tools.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timing.h"
#include "platform/dirs.h"
#include "platform/open_beneath.h"
#include "procutil/process.h"
#include "server/tools/texts.h"

namespace quorvane::server {
namespace {

constexpr size_t kCommitMessageLimit = 500;

// Device paths reach git only as literal pathspecs: no glob, no ":(magic)".
std::vector<std::string> withPaths(std::vector<std::string> args,
                                   const std::vector<std::string>& paths) {
  args.insert(args.begin(), "--literal-pathspecs");
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

std::string lexicalClean(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  for (const auto& el : base::Split(path, '/')) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out = (rooted ? "/" : "") + base::Join(parts, "/");
  return out.empty() ? (rooted ? "/" : ".") : out;
}

int64_t numberOr0(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Strips the workdir's prefix from a top-relative path; nothing when it lies outside.
std::optional<std::string> underPrefix(std::string_view path, std::string_view prefix) {
  if (!base::StartsWith(path, prefix)) return std::nullopt;
  std::string rel(path.substr(prefix.size()));
  if (rel.empty()) return std::nullopt;
  return rel;
}

constexpr std::string_view kEscapesWorkdir = "path escapes workdir";

// A file that the tools read or remove themselves is reached beneath the workdir: a link on the
// way that leads out of it is refused, not followed. Gives the open folder, or -1 with errno.
int openWorkdir(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The failure of a file operation beneath the workdir on `abs`.
base::Error beneathError(std::string_view op, const std::string& abs, int err) {
  if (err == EXDEV) return base::Error(std::string(kEscapesWorkdir), base::ErrorKind::kInvalid);
  return base::Error(fmt::format("{} {}: {}", op, abs, std::strerror(err)));
}

}  // namespace

base::Json GitFileChange::ToJson() const {
  base::Json j = base::Json::object();
  j["path"] = path;
  j["status"] = status;
  j["added"] = added;
  j["deleted"] = deleted;
  j["untracked"] = untracked;
  return j;
}

base::Json GitStatusResult::ToJson() const {
  base::Json j = base::Json::object();
  j["isGitRepo"] = isGitRepo;
  j["branch"] = branch;
  j["workdir"] = workdir;
  base::Json list = base::Json::array();
  for (const auto& f : files) list.push_back(f.ToJson());
  j["files"] = std::move(list);
  return j;
}

GitOutput runGitCmd(const base::ContextPtr& ctx, const std::string& dir,
                    std::vector<std::string> args, size_t maxOutput) {
  auto [limited, cancel] = base::Context::WithTimeout(
      ctx ? ctx : base::Context::Background(), base::Timing().gitCommandTimeout);
  procutil::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.ctx = limited;
  // No pager, no editor, no credential prompt: nobody could answer them.
  cmd.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}, {"GIT_EDITOR", "true"}};
  procutil::HideWindow(&cmd);
  procutil::RunResult r = procutil::Run(std::move(cmd), maxOutput);
  cancel();
  GitOutput out{std::move(r.stdoutText), base::Ok()};
  if (!r.status) {
    std::string_view err = base::TrimSpace(r.stderrText);
    out.status = base::Fail(err.empty() ? r.status.error().Message() : std::string(err));
  }
  return out;
}

base::Result<std::string> validateRelGitPath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // ":" would start git's pathspec magic; refused even though pathspecs are literal.
  if (p.empty() || p.front() == '/' || p.front() == '-' || p.front() == ':') {
    return base::Fail("invalid relative path", base::ErrorKind::kInvalid);
  }
  if (p.find("..") != std::string::npos || p.find('\0') != std::string::npos) {
    return base::Fail("path traversal rejected", base::ErrorKind::kInvalid);
  }
  return p;
}

base::Result<std::pair<std::string, std::string>> resolveSafeAbsChild(const std::string& root,
                                                                      std::string_view path) {
  auto rel = validateRelGitPath(path);
  if (!rel) return base::Fail(rel.error());
  std::string absRoot = root;
  if (absRoot.empty() || absRoot.front() != '/') {
    auto wd = platform::WorkingDir();
    if (!wd) return base::Fail(wd.error());
    absRoot = *wd + "/" + absRoot;
  }
  absRoot = lexicalClean(absRoot);
  std::string abs = lexicalClean(absRoot + "/" + *rel);
  std::string prefix = absRoot == "/" ? "/" : absRoot + "/";
  if (!base::StartsWith(abs, prefix) || abs.size() == prefix.size()) {
    return base::Fail(std::string(kEscapesWorkdir), base::ErrorKind::kInvalid);
  }
  return std::make_pair(*rel, abs);
}

std::vector<GitFileChange> parseGitStatusZ(std::string_view out, std::string_view prefix) {
  std::vector<GitFileChange> files;
  std::vector<std::string> entries = base::Split(out, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() <= 3) continue;
    char x = e[0], y = e[1];
    // A rename or copy names its source in the next entry.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;
    auto rel = underPrefix(std::string_view(e).substr(3), prefix);
    if (!rel) continue;
    GitFileChange f;
    f.path = *rel;
    f.untracked = x == '?' && y == '?';
    auto either = [&](char c) { return x == c || y == c; };
    f.status = f.untracked ? "?" : either('A') ? "A" : either('D') ? "D" : either('R') ? "R" : "M";
    files.push_back(std::move(f));
  }
  return files;
}

void addGitNumstatZ(std::string_view out, std::string_view prefix,
                    std::map<std::string, std::pair<int64_t, int64_t>>& totals) {
  std::vector<std::string> entries = base::Split(out, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    // "added\tdeleted\tpath", or "added\tdeleted\t" followed by the old and the new path.
    std::vector<std::string> fields = base::Split(entries[i], '\t');
    if (fields.size() < 3) continue;
    std::string path = fields[2];
    if (path.empty()) {
      if (i + 2 >= entries.size()) break;
      path = entries[i + 2];
      i += 2;
    }
    auto rel = underPrefix(path, prefix);
    if (!rel) continue;
    auto& t = totals[*rel];
    t.first += numberOr0(fields[0]);
    t.second += numberOr0(fields[1]);
  }
}

GitStatusResult collectGitStatus(const base::ContextPtr& ctx, const std::string& dir) {
  GitStatusResult res;
  res.workdir = dir;
  if (base::TrimSpace(dir).empty()) return res;
  if (!runGitCmd(ctx, dir, {"rev-parse", "--is-inside-work-tree"}).status) return res;
  res.isGitRepo = true;
  if (auto b = runGitCmd(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"}); b.status) {
    res.branch = std::string(base::TrimSpace(b.out));
  }
  // Status and diff name paths from the repository's top; the workdir may be a subfolder.
  std::string prefix;
  if (auto p = runGitCmd(ctx, dir, {"rev-parse", "--show-prefix"}); p.status) {
    prefix = std::string(base::TrimSpace(p.out));
  }
  std::map<std::string, std::pair<int64_t, int64_t>> totals;
  addGitNumstatZ(runGitCmd(ctx, dir, {"diff", "--numstat", "-z"}).out, prefix, totals);
  addGitNumstatZ(runGitCmd(ctx, dir, {"diff", "--cached", "--numstat", "-z"}).out, prefix, totals);
  GitOutput st = runGitCmd(ctx, dir, {"status", "--porcelain=v1", "-z", "-uall"});
  if (!st.status) return res;
  res.files = parseGitStatusZ(st.out, prefix);
  for (auto& f : res.files) {
    if (auto it = totals.find(f.path); it != totals.end() && !f.untracked) {
      f.added = it->second.first;
      f.deleted = it->second.second;
    }
  }
  return res;
}

base::Result<GitDiff> collectGitFileDiff(const base::ContextPtr& ctx, const std::string& dir,
                                         std::string_view path, bool untracked) {
  auto child = resolveSafeAbsChild(dir, path);
  if (!child) return base::Fail(child.error());
  const auto& [rel, abs] = *child;
  GitDiff d;
  if (untracked) {
    // Only the bytes that can be shown are read (one more tells that there is more). A FIFO
    // or device would block or never end: only regular files are read.
    const int dirFd = openWorkdir(dir);
    if (dirFd < 0) return base::Fail(beneathError("open", dir, errno));
    int fd = platform::OpenBeneath(dirFd, rel, O_RDONLY | O_NONBLOCK);
    const int openErr = errno;
    close(dirFd);
    if (fd < 0) return base::Fail(beneathError("open", abs, openErr));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return base::Failf("read {}: not a regular file", abs);
    }
    std::string data(kGitDiffLimit + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        close(fd);
        return base::Failf("read {}: {}", abs, std::strerror(e));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    d.truncated = got > kGitDiffLimit;
    data.resize(std::min(got, kGitDiffLimit));
    if (data.find('\0') != std::string::npos) {
      d.diff = fmt::format("Binary file {} ({} bytes)", rel, data.size());
      return d;
    }
    std::string text;
    text.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
      text += data[i];
    }
    std::vector<std::string> lines = base::Split(text, '\n');
    d.diff = fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +1,{} @@\n", rel, lines.size());
    for (const auto& line : lines) {
      d.diff += '+';
      d.diff += line;
      d.diff += '\n';
    }
    return d;
  }
  const size_t cap = kGitDiffLimit + 1;
  GitOutput head = runGitCmd(ctx, dir, withPaths({"diff", "HEAD"}, {rel}), cap);
  std::string text = head.out;
  if (!head.status || base::TrimSpace(text).empty()) {
    GitOutput work = runGitCmd(ctx, dir, withPaths({"diff"}, {rel}), cap);
    GitOutput staged = runGitCmd(ctx, dir, withPaths({"diff", "--cached"}, {rel}), cap);
    text = std::string(base::TrimSpace(work.out + "\n" + staged.out));
  }
  if (text.size() > kGitDiffLimit) {
    text.resize(kGitDiffLimit);
    text += "\n... (diff truncated)";
    d.truncated = true;
  }
  d.diff = std::move(text);
  return d;
}

base::Status discardGitFile(const base::ContextPtr& ctx, const std::string& dir,
                            std::string_view path, bool untracked) {
  auto child = resolveSafeAbsChild(dir, path);
  if (!child) return base::Fail(child.error());
  const auto& [rel, abs] = *child;
  if (untracked) {
    // A file, a link (never what it points to) or an empty folder.
    const int dirFd = openWorkdir(dir);
    if (dirFd < 0) return base::Fail(beneathError("remove", dir, errno));
    const int rc = platform::RemoveBeneath(dirFd, rel);
    const int err = errno;
    close(dirFd);
    if (rc != 0) return base::Fail(beneathError("remove", abs, err));
    return base::Ok();
  }
  if (runGitCmd(ctx, dir, withPaths({"checkout", "HEAD"}, {rel})).status) return base::Ok();
  (void)runGitCmd(ctx, dir, withPaths({"reset", "HEAD"}, {rel}));
  GitOutput co = runGitCmd(ctx, dir, withPaths({"checkout"}, {rel}));
  if (!co.status) return base::Fail(co.status.error());
  return base::Ok();
}

base::Result<std::string> commitGitChanges(const base::ContextPtr& ctx, const std::string& dir,
                                           std::string_view message,
                                           const std::vector<std::string>& paths,
                                           bool stageAll) {
  std::string msg(base::TrimSpace(message));
  if (msg.empty()) return base::Fail(texts::kCommitMessageRequired);
  if (base::RuneCount(msg) > kCommitMessageLimit) return base::Fail(texts::kCommitMessageTooLong);
  if (!runGitCmd(ctx, dir, {"rev-parse", "--is-inside-work-tree"}).status) {
    return base::Fail(texts::kNotGitRepo);
  }
  GitOutput add;
  if (!paths.empty()) {
    std::vector<std::string> rels;
    for (const auto& p : paths) {
      auto child = resolveSafeAbsChild(dir, p);
      if (!child) return base::Fail(child.error());
      rels.push_back(child->first);
    }
    add = runGitCmd(ctx, dir, withPaths({"add", "-A"}, rels));
  } else if (!stageAll) {
    return base::Fail(texts::kNoFilesToCommit);
  } else {
    // Everything under the workdir: the files that status showed.
    add = runGitCmd(ctx, dir, {"add", "-A", "--", "."});
  }
  if (!add.status) return base::Fail(add.status.error());
  GitOutput commit = runGitCmd(ctx, dir, {"commit", "-m", msg});
  if (!commit.status) return base::Fail(commit.status.error());
  GitOutput hash = runGitCmd(ctx, dir, {"rev-parse", "--short", "HEAD"});
  return hash.status ? std::string(base::TrimSpace(hash.out)) : std::string();
}

}  // namespace quorvane::server
