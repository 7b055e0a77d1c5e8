#include "server/tools/upload.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/files.h"
#include "base/strings.h"
#include "platform/dirs.h"

namespace quorvane::server {
namespace {

constexpr int64_t kUploadMaxAgeMillis = 24LL * 3600 * 1000;
constexpr int kNameAttempts = 1000;

base::Result<std::string> privateTempUploads() {
  std::string dir = fmt::format("{}/quorvane_uploads-{}", platform::TempDir(), getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Failf("mkdir {}: {}", dir, std::strerror(errno));
  }
  // A name under a shared folder may have been made by someone else first: only our own,
  // private, real folder is used.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    return base::Failf("{} is not a private folder of this user", dir);
  }
  return dir;
}

}  // namespace

std::string uploadExtension(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return ".png";
  std::string_view ext = fileName.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return ".png";
  std::string lower = base::ToLowerASCII(ext);
  for (const char* ok : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    if (lower == ok) return lower;
  }
  return ".png";
}

base::Result<std::string> makeUploadsDir(const std::string& workspace) {
  if (!workspace.empty()) {
    std::string dir = base::JoinPath(workspace, ".quorvane_uploads");
    if (base::MakeMissingDirs(dir, 0755) && base::IsDirectory(dir, /*followLinks=*/false)) {
      return dir;
    }
  }
  return privateTempUploads();
}

base::Result<StoredUpload> storeUpload(const std::string& uploadsDir, std::string_view ext,
                                       std::string_view data, base::TimePoint now) {
  int dirfd = open(uploadsDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return base::Failf("open {}: {}", uploadsDir, std::strerror(errno));
  const int64_t ms = base::UnixMillis(now);
  int fd = -1;
  std::string name;
  for (int i = 0; i < kNameAttempts && fd < 0; ++i) {
    name = i == 0 ? fmt::format("img_{}{}", ms, ext) : fmt::format("img_{}_{}{}", ms, i, ext);
    fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    close(dirfd);
    return base::Failf("create in {}: {}", uploadsDir, std::strerror(e));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size();
  ok = close(fd) == 0 && ok;
  if (!ok) unlinkat(dirfd, name.c_str(), 0);
  close(dirfd);
  if (!ok) return base::Failf("write {}/{} failed", uploadsDir, name);
  return StoredUpload{base::JoinPath(uploadsDir, name), name};
}

void pruneOldUploads(const std::string& dir, base::TimePoint now) {
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return;
  DIR* d = fdopendir(dirfd);
  if (d == nullptr) {
    close(dirfd);
    return;
  }
  const int64_t limit = base::UnixMillis(now) - kUploadMaxAgeMillis;
  while (struct dirent* e = readdir(d)) {
    struct stat st {};
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (mtime < limit) unlinkat(dirfd, e->d_name, 0);
  }
  closedir(d);
}

}  // namespace quorvane::server
