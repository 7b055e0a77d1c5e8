// The search path handed to every child: rebuilt under a lock and passed in each child's own
// environment, so the bridge never changes its process environment while threads run.

#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/dirs.h"
#include "procutil/environment.h"
#include "procutil/process.h"
#include "procutil/runtime_dir.h"

extern char** environ;

namespace quorvane::procutil {
namespace {

base::Mutex pathMu;
std::string currentPath GUARDED_BY(pathMu);  // the last rebuilt search path
bool pathBuilt GUARDED_BY(pathMu) = false;

// PATH as the bridge was started with it: the user's login environment.
const std::string& loginPath() {
  static const std::string path = [] {
    const char* v = std::getenv("PATH");
    return std::string(v != nullptr ? v : "");
  }();
  return path;
}

// $NAME and ${NAME} replaced by the variable's value (empty when unset).
std::string expandVars(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    size_t start = i + 1, end;
    bool braced = s[start] == '{';
    if (braced) {
      end = s.find('}', start);
      if (end == std::string_view::npos) {
        out += s.substr(i);
        break;
      }
      std::string name(s.substr(start + 1, end - start - 1));
      const char* v = std::getenv(name.c_str());
      out += v != nullptr ? v : "";
      i = end;
      continue;
    }
    end = start;
    while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) {
      ++end;
    }
    if (end == start) {
      out += '$';
      continue;
    }
    std::string name(s.substr(start, end - start));
    const char* v = std::getenv(name.c_str());
    out += v != nullptr ? v : "";
    i = end - 1;
  }
  return out;
}

// PATH from /etc/environment (read afresh each time): NAME=value lines, values maybe quoted.
std::string systemEnvironmentPath() {
  auto text = base::ReadFile("/etc/environment");
  if (!text) return "";
  std::string found;
  for (const auto& raw : base::Split(*text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (base::StartsWith(line, "export ")) line = base::TrimSpace(line.substr(7));
    if (!base::StartsWith(line, "PATH=")) continue;
    std::string_view v = line.substr(5);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    found = std::string(v);
  }
  return found;
}

class PathBuilder {
 public:
  void add(std::string_view raw) {
    while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
    std::string entry(base::TrimSpace(expandVars(raw)));
    if (entry.empty()) return;
    std::string key = CleanPath(entry);
    if (!keys_.insert(key).second) return;
    entries_.push_back(std::move(entry));
  }
  void addList(std::string_view list) {
    for (const auto& e : base::Split(list, ':')) add(e);
  }
  bool empty() const { return entries_.empty(); }
  std::string joined() const { return base::Join(entries_, ":"); }

 private:
  std::vector<std::string> entries_;
  std::set<std::string> keys_;
};

std::string buildSearchPath() {
  PathBuilder b;
  for (const auto& d : ManagedRuntimeDirs(GetRuntimeDir())) b.add(d);
  b.addList(loginPath());
  b.addList(systemEnvironmentPath());
  if (auto home = platform::HomeDir()) {
    for (const char* sub : {"/.npm-global/bin", "/.local/bin", "/.opencode/bin"}) {
      if (std::string d = *home + sub; base::IsDirectory(d)) b.add(d);
    }
  }
  if (base::IsDirectory("/usr/local/bin")) b.add("/usr/local/bin");
  return b.empty() ? std::string() : b.joined();
}

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (const auto& el : base::Split(path, '/')) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = (rooted ? "/" : "") + base::Join(parts, "/");
  return out.empty() ? "." : out;
}

void RefreshProcessPath() {
  std::string next = buildSearchPath();  // reads files: outside the lock
  base::MutexLock lock(pathMu);
  if (!next.empty() || !pathBuilt) currentPath = next.empty() ? loginPath() : next;
  pathBuilt = true;
}

std::string SearchPath() {
  {
    base::MutexLock lock(pathMu);
    if (pathBuilt) return currentPath;
  }
  RefreshProcessPath();
  base::MutexLock lock(pathMu);
  return currentPath;
}

base::Result<std::string> LookPathIn(std::string_view name, std::string_view path) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return base::Fail(fmt::format("exec: \"{}\": no such executable file", n),
                      base::ErrorKind::kNotFound);
  }
  for (const auto& dir : base::Split(path, ':')) {
    // Relative entries ("", ".") would resolve a program against the child's working folder,
    // which a device chooses: never searched.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = base::JoinPath(dir, n);
    if (isExecutableFile(candidate)) return candidate;
  }
  return base::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", n),
                    base::ErrorKind::kNotFound);
}

base::Result<std::string> LookPath(std::string_view name) {
  return LookPathIn(name, SearchPath());
}

std::vector<std::string> BuildChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides,
    const std::vector<std::string>& unset) {
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  auto dropped = [&](std::string_view name) {
    if (name == kRelaySecretEnv || name == "PATH") return true;
    for (const auto& u : unset) {
      if (name == u) return true;
    }
    for (const auto& o : overrides) {
      if (name == o.first) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (dropped(nameOf(entry))) continue;
    env.emplace_back(entry);
  }
  bool pathOverridden = false;
  for (const auto& o : overrides) pathOverridden = pathOverridden || o.first == "PATH";
  if (!pathOverridden) env.push_back("PATH=" + SearchPath());
  // One entry per name; the last override wins. The relay secret is never passed on.
  for (size_t i = 0; i < overrides.size(); ++i) {
    const auto& [name, value] = overrides[i];
    if (name.empty() || name == kRelaySecretEnv) continue;
    bool later = false;
    for (size_t j = i + 1; j < overrides.size(); ++j) later = later || overrides[j].first == name;
    if (!later) env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<std::string> ChildEnvironment() { return BuildChildEnvironment({}, {}); }

}  // namespace quorvane::procutil
