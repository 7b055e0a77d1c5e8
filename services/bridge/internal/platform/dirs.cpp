#include "platform/dirs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include <fmt/core.h>

namespace quorvane::platform {
namespace {

// The value of an environment variable, "" when unset.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

base::Result<std::string> accountHomeDir() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  for (;;) {
    std::vector<char> buf(size);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0) return base::Failf("home directory: {}", std::strerror(rc));
    if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return base::Fail("home directory: no HOME and no account entry with a home folder",
                        base::ErrorKind::kNotFound);
    }
    return std::string(pw.pw_dir);
  }
}

}  // namespace

base::Result<std::string> HomeDir() {
  if (std::string home = envValue("HOME"); !home.empty()) return home;
  return accountHomeDir();
}

std::string DataDir() {
  auto home = HomeDir();
  if (!home) return ".quorvane";
  return *home + "/.quorvane";
}

std::string TempDir() {
  if (std::string dir = envValue("TMPDIR"); !dir.empty()) return dir;
  return "/tmp";
}

std::string RuntimeDir() {
  if (std::string dir = envValue("XDG_RUNTIME_DIR"); !dir.empty()) return dir;
  return TempDir();
}

std::string ConfigDir() {
  if (std::string dir = envValue("XDG_CONFIG_HOME"); !dir.empty()) return dir;
  auto home = HomeDir();
  if (!home) return ".config";
  return *home + "/.config";
}

base::Result<std::string> WorkingDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() >= (1u << 20)) {
      return base::Failf("working directory: {}", std::strerror(errno));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace quorvane::platform
