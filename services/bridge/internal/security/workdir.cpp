#include "security/workdir.h"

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

}  // namespace quorvane::security
