#include "security/workdir.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/strings.h"

namespace quorvane::security {
namespace {

namespace fs = std::filesystem;

// Lexically clean: no "." or ".." elements, no repeated or trailing separators.
fs::path clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// True when `dir` is `base` or lies below it; both canonical.
bool within(const std::string& base, const std::string& dir) {
  if (dir == base) return true;
  if (base == "/") return !dir.empty() && dir.front() == '/';
  return dir.size() > base.size() && dir.compare(0, base.size(), base) == 0 &&
         dir[base.size()] == '/';
}

}  // namespace

base::Result<std::string> canonicalPath(std::string_view path) {
  // The system calls below would stop at a NUL byte and judge a different path than the one
  // handed back.
  if (path.find('\0') != std::string_view::npos) return base::Fail("path holds a NUL byte");
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return base::Fail("cannot make the path absolute: " + ec.message());
  const fs::path cleaned = clean(abs);

  fs::path resolved = fs::canonical(cleaned, ec);
  if (!ec) return clean(resolved).string();

  // Walk up to the nearest ancestor that resolves and append what is missing below it.
  std::vector<fs::path> missing;
  fs::path current = cleaned;
  for (;;) {
    fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return cleaned.string();
    missing.push_back(current.filename());
    resolved = fs::canonical(parent, ec);
    if (!ec) {
      fs::path out = resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return clean(out).string();
    }
    current = parent;
  }
}

base::Result<std::string> ValidateWorkdir(std::string_view workdir,
                                          const std::vector<std::string>& allowed) {
  if (allowed.empty()) return base::Fail("no allowed workspace directory configured");
  std::string_view wanted = base::TrimSpace(workdir);
  if (wanted.empty()) wanted = allowed.front();
  auto dir = canonicalPath(wanted);
  if (!dir) return base::Fail("invalid workdir path");
  for (const auto& a : allowed) {
    auto base = canonicalPath(a);
    if (!base) continue;
    if (within(*base, *dir)) return *dir;
  }
  return base::Fail("workdir is outside allowed whitelist");
}

base::Status CheckRunDir(std::string_view dir) {
  // A name of any length may come in; the message shows enough of it to recognise it.
  constexpr size_t kShownRunes = 240;
  std::string shown = base::ValidUTF8(dir);
  if (base::RuneCount(shown) > kShownRunes) shown = base::TruncateRunes(shown, kShownRunes) + "...";
  if (base::TrimSpace(dir).empty()) return base::Fail("the session has no workdir");
  if (dir.find('\0') != std::string_view::npos) {
    return base::Failf("workdir \"{}\" is not an existing directory: it holds a NUL byte", shown);
  }
  struct stat st{};
  if (stat(std::string(dir).c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return base::Failf("workdir \"{}\" does not exist", shown);
    return base::Failf("workdir \"{}\" is not an existing directory: {}", shown,
                       std::error_code(err, std::generic_category()).message());
  }
  if (!S_ISDIR(st.st_mode)) return base::Failf("workdir \"{}\" is not a directory", shown);
  return base::Ok();
}

base::Result<std::string> ValidateRunDir(std::string_view workdir,
                                         const std::vector<std::string>& allowed) {
  auto dir = ValidateWorkdir(workdir, allowed);
  if (!dir) return dir;
  if (auto st = CheckRunDir(*dir); !st) return base::Fail(st.error());
  return dir;
}

}  // namespace quorvane::security
