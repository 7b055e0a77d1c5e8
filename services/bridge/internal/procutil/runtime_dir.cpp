#include "procutil/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/dirs.h"
#include "procutil/environment.h"
#include "procutil/process.h"
#include "procutil/texts.h"

namespace quorvane::procutil {
namespace {

base::SharedMutex dirMu;
std::string cachedDir GUARDED_BY(dirMu);  // empty until first resolved
// One resolution at a time: a damaged file is moved aside and reported once.
base::Mutex resolveMu ACQUIRED_BEFORE(dirMu);
std::function<void()> changedHook;  // set once at start-up, before any request

bool under(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || base::StartsWith(path, root + "/");
}

std::string executableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash == 0 ? 1 : slash);
}


// Why the text of runtime_config.json does not decode (empty when it does); `dir` gets its
// folder, empty when it names none.
std::string configFault(const base::Result<std::string>& text, std::string& dir) {
  if (!text) return text.error().Message();
  auto json = base::ParseJson(*text);
  if (!json) return json.error().Message();
  if (!json->is_object()) return "not a JSON object";
  auto v = base::JsonString(*json, "runtimeDir");
  if (!v) return v.error().Message();
  dir = std::string(base::TrimSpace(*v));
  return "";
}

// The saved folder, else the default. A file that is there but does not decode is moved aside
// ("<name>.corrupt-<time>"), so that it is not replaced unseen at the next save.
std::string resolveFromConfig() {
  std::string dir = DefaultRuntimeDir();
  std::string cfg = runtimeConfigPath();
  if (cfg.empty()) return dir;
  auto text = base::ReadDataFile(cfg);
  if (!text && text.error().Is(base::ErrorKind::kNotFound)) return dir;
  std::string saved;
  if (const std::string fault = configFault(text, saved); !fault.empty()) {
    if (auto moved = base::MoveAside(cfg); moved) {
      base::Logf("[runtime] {} could not be read as the runtime folder setting ({}); moved aside "
                 "to {}; using {}",
                 cfg, fault, *moved, dir);
    } else {
      base::Logf("[runtime] {} could not be read as the runtime folder setting ({}) and cannot "
                 "be moved aside: {}; using {}",
                 cfg, fault, moved.error().Message(), dir);
    }
    return dir;
  }
  if (saved.empty()) return dir;
  return CleanPath(saved);
}

}  // namespace

std::string runtimeConfigPath() {
  if (!platform::HomeDir()) return "";
  return platform::DataDir() + "/runtime_config.json";
}

std::string DefaultRuntimeDir() {
  if (std::string d = executableDir(); !d.empty()) {
    std::string l = CleanPath(d);
    std::string t = CleanPath(platform::TempDir());
    bool installed = under(l, t);
    for (const char* sys : {"/usr", "/opt", "/bin", "/sbin", "/snap", "/nix"}) {
      installed = installed || under(l, sys);
    }
    if (!installed && base::IsDirectory(d)) return d + "/runtime";
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && !base::TrimSpace(xdg).empty()) {
    return std::string(base::TrimSpace(xdg)) + "/quorvane/runtime";
  }
  return platform::DataDir() + "/runtime";
}

std::string GetRuntimeDir() {
  {
    base::ReaderLock lock(dirMu);
    if (!cachedDir.empty()) return cachedDir;
  }
  base::MutexLock resolving(resolveMu);
  {
    base::ReaderLock lock(dirMu);
    if (!cachedDir.empty()) return cachedDir;
  }
  std::string dir = resolveFromConfig();
  base::WriterLock lock(dirMu);
  cachedDir = dir;
  return dir;
}

base::Result<std::string> SetRuntimeDir(const std::string& requested) {
  std::string dir(base::TrimSpace(requested));
  if (dir.empty()) dir = DefaultRuntimeDir();
  if (dir.front() != '/') {
    auto wd = platform::WorkingDir();
    if (!wd) return base::Fail(base::Wrapf(wd.error(), texts::kBadInstallDir, wd.error()));
    dir = *wd + "/" + dir;
  }
  std::string abs = CleanPath(dir);
  if (auto st = base::MakeMissingDirs(abs, 0755); !st) {
    return base::Fail(
        base::Wrapf(st.error(), texts::kDirNotCreatable, abs, st.error()));
  }
  if (auto safe = checkRuntimeDirSafe(abs); !safe) return base::Fail(safe.error());
  std::string probe = abs + "/.quorvane-write-test";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool wrote = fd >= 0 && write(fd, "ok", 2) == 2;
  int e = errno;
  if (fd >= 0) close(fd);
  if (!wrote) {
    if (fd >= 0) unlink(probe.c_str());
    base::Error cause(fmt::format("open {}: {}", probe, std::strerror(e)));
    return base::Fail(base::Wrapf(cause, texts::kDirNotWritable, abs, cause));
  }
  unlink(probe.c_str());

  if (std::string cfg = runtimeConfigPath(); !cfg.empty()) {
    (void)GetRuntimeDir();  // resolved first: a damaged file is moved aside, not written over
    base::Status saved = base::MakeDirs(platform::DataDir(), 0700);
    if (saved) {
      base::Json doc = base::Json::object();
      doc["runtimeDir"] = abs;
      saved = base::WriteFileAtomic(cfg, base::EncodeJsonIndented(doc), 0600);
    }
    if (!saved) {
      return base::Fail(
          base::Wrapf(saved.error(), texts::kSaveRuntimeDirFailed, saved.error()));
    }
  }
  {
    base::WriterLock lock(dirMu);
    cachedDir = abs;
  }
  if (changedHook) changedHook();
  RefreshProcessPath();
  return abs;
}

std::vector<std::string> ManagedRuntimeDirs(const std::string& root) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  for (const char* sub : {"/npm-global/bin", "/node/bin", "/git/bin"}) {
    if (std::string d = root + sub; base::IsDirectory(d)) out.push_back(d);
  }
  return out;
}

std::string ManagedNpmPrefix() { return GetRuntimeDir() + "/npm-global"; }

base::Status checkRuntimeDirSafe(const std::string& dir) {
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) {
    int e = errno;
    return base::Failf(texts::kRuntimeDirUncheckable, dir, std::strerror(e));
  }
  std::string path = resolved;
  std::free(resolved);
  std::string home;
  if (auto h = platform::HomeDir(); h) {
    if (char* r = ::realpath(h->c_str(), nullptr); r != nullptr) {
      home = r;
      std::free(r);
    }
  }
  const uid_t self = ::geteuid();
  auto checkOne = [self](const std::string& p) -> base::Status {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      int e = errno;
      return base::Failf(texts::kRuntimeDirUncheckable, p, std::strerror(e));
    }
    if (st.st_uid != self) return base::Failf(texts::kRuntimeDirForeign, p);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return base::Failf(texts::kRuntimeDirShared, p);
    }
    return base::Ok();
  };
  if (auto st = checkOne(path); !st) return st;
  // The parents between the folder and the home folder: whoever may write one of them can
  // replace the folder beneath it.
  if (!home.empty() && home != "/" && base::StartsWith(path, home + "/")) {
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > home.size();
         slash = path.rfind('/', slash - 1)) {
      if (auto st = checkOne(path.substr(0, slash)); !st) return st;
    }
  }
  return base::Ok();
}

void NotifyRuntimeChanged() {
  if (changedHook) changedHook();
  RefreshProcessPath();
}

void SetRuntimeDirChangedHook(std::function<void()> hook) { changedHook = std::move(hook); }

}  // namespace quorvane::procutil
