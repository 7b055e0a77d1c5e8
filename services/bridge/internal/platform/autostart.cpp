#include "platform/autostart.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include <fmt/core.h>

#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/dirs.h"

namespace quorvane::platform {

namespace {

base::Mutex gExeMu;
std::string gExe GUARDED_BY(gExeMu);  // the executable recorded at start

std::string readSelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The keys of the [Desktop Entry] group that decide whether the entry is on.
struct EntryKeys {
  bool hidden = false;
  std::string exec;
};

EntryKeys readEntry(std::string_view text) {
  EntryKeys out;
  bool inMain = false;
  for (const auto& raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (key == "Hidden") out.hidden = value == "true";
    if (key == "Exec") out.exec = std::string(value);
  }
  return out;
}

}  // namespace

void CaptureAutoStartExecutable() { SetAutoStartExecutable(readSelfExe()); }

void SetAutoStartExecutable(const std::string& path) {
  base::MutexLock lock(gExeMu);
  gExe = path;
}

std::string AutoStartFilePath() {
  return base::JoinPath(base::JoinPath(ConfigDir(), "autostart"), "quorvane.desktop");
}

std::string desktopExecValue(const std::string& path) {
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash. The value is then a
  // string value, whose own escapes are applied before the quoting is read: each backslash is
  // doubled and control characters become their escapes. '%' would start a field code.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool GetAutoStart() {
  auto text = base::ReadFile(AutoStartFilePath());
  if (!text) return false;
  EntryKeys keys = readEntry(*text);
  return !keys.hidden && !base::TrimSpace(keys.exec).empty();
}

base::Status SetAutoStart(bool on) {
  const std::string path = AutoStartFilePath();
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return base::Failf("remove {}: {}", path, std::strerror(err));
    }
    return {};
  }
  std::string exe;
  {
    base::MutexLock lock(gExeMu);
    exe = gExe;
  }
  if (exe.empty()) exe = readSelfExe();
  if (exe.empty()) return base::Fail("the executable's path is unknown");
  if (!validUTF8(exe)) return base::Failf("the executable's path is not UTF-8: {}", exe);
  std::string dir = base::JoinPath(ConfigDir(), "autostart");
  if (auto st = base::MakeMissingDirs(dir, 0700); !st) return st;
  std::string body = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvane\n"
      "Comment=Start the Quorvane bridge at log-on\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktopExecValue(exe));
  return base::WriteFileAtomic(path, body, 0600);
}

}  // namespace quorvane::platform
