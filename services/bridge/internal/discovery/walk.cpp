#include "discovery/walk.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::discovery {
namespace {

struct DirEntry {
  std::string name;
  unsigned char type;
};

class Walker {
 public:
  Walker(std::string root, const WalkOptions& opt, const std::function<void(const WalkEntry&)>& visit)
      : root_(std::move(root)), opt_(opt), visit_(visit) {}

  void run() {
    if (opt_.maxDepth < 0) return;
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    readFolder(fd, "", 0);
  }

 private:
  std::string join(const std::string& relative) const {
    if (root_.empty()) return relative;
    if (root_.back() == '/') return root_ + relative;
    return root_ + "/" + relative;
  }

  // Reads the folder open as `fd` (taken over) at `depth`; `relative` is its path below the root.
  void readFolder(int fd, const std::string& relative, int depth) {
    struct stat self{};
    if (::fstat(fd, &self) != 0 || !seen_.insert({self.st_dev, self.st_ino}).second) {
      ::close(fd);
      return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      const struct dirent* e = ::readdir(dir);
      if (e == nullptr) break;  // the end, or an error: what was read so far is walked
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    const int dfd = ::dirfd(dir);
    for (const DirEntry& e : entries) {
      const std::string rel = relative.empty() ? e.name : relative + "/" + e.name;
      if (e.type == DT_LNK && !opt_.followLinks) continue;
      const bool knownFile = e.type == DT_REG;
      if (knownFile && opt_.wantFile && !opt_.wantFile(e.name)) continue;

      struct stat st{};
      const int flags = opt_.followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
      if (::fstatat(dfd, e.name.c_str(), &st, flags) != 0) continue;

      if (S_ISDIR(st.st_mode)) {
        const int childDepth = depth + 1;
        if (childDepth > opt_.maxDepth) continue;
        if (seen_.count({st.st_dev, st.st_ino}) != 0) continue;
        if (opt_.enterDir && !opt_.enterDir(rel, e.name, childDepth)) continue;
        const int cfd = ::openat(dfd, e.name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC |
                                     (opt_.followLinks ? 0 : O_NOFOLLOW));
        if (cfd < 0) continue;
        readFolder(cfd, rel, childDepth);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!knownFile && opt_.wantFile && !opt_.wantFile(e.name)) continue;
      WalkEntry out;
      out.path = join(rel);
      out.relative = rel;
      out.name = e.name;
      out.stat = FileStatOf(st);
      out.depth = depth;
      visit_(out);
    }
    ::closedir(dir);
  }

  std::string root_;
  const WalkOptions& opt_;
  const std::function<void(const WalkEntry&)>& visit_;
  std::set<std::pair<dev_t, ino_t>> seen_;  // folders entered by this walk
};

}  // namespace

void Walk(const std::string& root, const WalkOptions& opt,
          const std::function<void(const WalkEntry&)>& visit) {
  if (root.empty() || root.find('\0') != std::string::npos) return;
  Walker(root, opt, visit).run();
}

void walkJSONLFiles(const std::string& root, int maxDepth,
                    const std::function<void(const WalkEntry&)>& visit) {
  WalkOptions opt;
  opt.maxDepth = maxDepth;
  opt.wantFile = [](const std::string& name) { return name.ends_with(".jsonl"); };
  Walk(root, opt, visit);
}

}  // namespace quorvane::discovery
