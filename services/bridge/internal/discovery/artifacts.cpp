#include "discovery/artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "discovery/text.h"
#include "discovery/walk.h"

namespace quorvane::discovery {
namespace {

constexpr std::string_view kInvalidPath = "invalid artifact path";
constexpr std::string_view kOutside = "artifact outside session dir";

bool isSep(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Names the scan passes over: hidden ones, and names holding a backslash, which a device's path
// would read as a separator and so could never address.
bool scanSkips(const std::string& name) {
  return name.starts_with(".") || name.find('\\') != std::string::npos;
}

}  // namespace

std::vector<ArtifactItem> ScanArtifacts(const std::string& sessionDir) {
  std::vector<ArtifactItem> items;
  WalkOptions opt;
  opt.maxDepth = 2;  // the session folder, its subfolders and theirs
  opt.followLinks = false;
  opt.enterDir = [](const std::string&, const std::string& name, int) {
    return !scanSkips(name) && name != "scratch";
  };
  opt.wantFile = [](const std::string& name) {
    return !scanSkips(name) && classifyArtifact(name) != "file";
  };
  Walk(sessionDir, opt, [&](const WalkEntry& e) {
    ArtifactItem item;
    item.Path = e.relative;
    item.Name = e.name;
    item.Kind = classifyArtifact(e.name);
    item.Size = e.stat.size;
    item.UpdatedAt = base::ZonedTime(e.stat.mtime);
    items.push_back(std::move(item));
  });
  std::stable_sort(items.begin(), items.end(), [](const ArtifactItem& a, const ArtifactItem& b) {
    return a.UpdatedAt > b.UpdatedAt;
  });
  return items;
}

base::Result<std::string> CleanArtifactPath(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return base::Fail(std::string(kInvalidPath));
  // A network share ("\\host\share", "//host/share") or a drive ("C:\", "C:/") is absolute.
  if (relative.size() >= 3 && isSep(relative[0]) && isSep(relative[1]) && !isSep(relative[2])) {
    return base::Fail(std::string(kInvalidPath));
  }
  if (relative.size() >= 3 && isLetter(relative[0]) && relative[1] == ':' && isSep(relative[2])) {
    return base::Fail(std::string(kInvalidPath));
  }
  const bool rooted = !relative.empty() && isSep(relative[0]);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = pos;
    while (end < relative.size() && !isSep(relative[end])) ++end;
    std::string_view el = relative.substr(pos, end - pos);
    pos = end + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  // Nothing left, or a path (or a first name) beginning with "..".
  if (out.empty() || out.starts_with("..")) return base::Fail(std::string(kInvalidPath));
  return out;
}

base::Result<std::string> ResolveSafeArtifactPath(const std::string& sessionDir,
                                                  std::string_view relative) {
  auto clean = CleanArtifactPath(relative);
  if (!clean) return std::unexpected(clean.error());
  // A clean path holds no ".." element, so the joined path stays inside the session folder.
  if (sessionDir.empty()) return base::Fail(std::string(kOutside));
  if (sessionDir.back() == '/') return sessionDir + *clean;
  return sessionDir + "/" + *clean;
}

std::expected<ArtifactFile, ArtifactError> OpenArtifact(const std::string& sessionDir,
                                                        std::string_view relative) {
  auto clean = CleanArtifactPath(relative);
  if (!clean) {
    return std::unexpected(ArtifactError{ArtifactErrorKind::kInvalidPath, clean.error().Message()});
  }
  const ArtifactError notFound{ArtifactErrorKind::kNotFound, "artifact not found"};
  if (sessionDir.empty() || sessionDir.find('\0') != std::string::npos) {
    return std::unexpected(notFound);
  }
  // The session folder itself must not be a link: one would lead wherever it points.
  const int dirFd = ::open(sessionDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    // With O_DIRECTORY a link shows as ENOTDIR rather than ELOOP.
    struct stat st{};
    if (::lstat(sessionDir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(ArtifactError{ArtifactErrorKind::kOutside, std::string(kOutside)});
    }
    return std::unexpected(notFound);
  }
  auto file = OpenFile::OpenBeneath(dirFd, *clean);
  ::close(dirFd);
  if (!file) {
    const base::Error& err = file.error();
    if (err.Kind() == base::ErrorKind::kInvalid) {
      return std::unexpected(ArtifactError{ArtifactErrorKind::kOutside, std::string(kOutside)});
    }
    if (err.Kind() == base::ErrorKind::kNotAFile) {
      return std::unexpected(ArtifactError{ArtifactErrorKind::kNotAFile, "not a file"});
    }
    return std::unexpected(notFound);
  }
  const size_t slash = clean->rfind('/');
  std::string name = slash == std::string::npos ? *clean : clean->substr(slash + 1);
  return ArtifactFile{std::move(*file), std::move(name)};
}

}  // namespace quorvane::discovery
