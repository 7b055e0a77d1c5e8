#include "platform/process_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvane::platform {
namespace {

// The whole of /proc/<pid>/environ ("" when it cannot be read: gone, or another user's).
std::string environOf(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/environ";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Whether the environment block holds the entry exactly (entries are separated by NUL bytes).
bool carries(std::string_view env, std::string_view entry) {
  for (size_t at = 0; at < env.size();) {
    size_t stop = env.find('\0', at);
    if (stop == std::string::npos) stop = env.size();
    if (env.substr(at, stop - at) == entry) return true;
    at = stop + 1;
  }
  return false;
}

std::string entryOf(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  return entry;
}

}  // namespace

std::vector<int> ProcessesMarked(std::string_view name, std::string_view value) {
  const std::string entry = entryOf(name, value);
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  const int self = static_cast<int>(getpid());
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (carries(environOf(e->d_name), entry)) out.push_back(static_cast<int>(pid));
  }
  closedir(d);
  return out;
}

int KillMarkedProcesses(std::string_view name, std::string_view value) {
  const std::string entry = entryOf(name, value);
  std::set<int> signalled;  // a killed process can still be seen while it dies
  for (int round = 0; round < 3; ++round) {
    bool fresh = false;
    for (int pid : ProcessesMarked(name, value)) {
      if (signalled.count(pid) != 0) continue;
      fresh = true;
      // The pidfd names whoever holds the pid now: it is signalled only if that one carries
      // the mark, so a pid handed on since the look is never hit.
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      if (carries(environOf(std::to_string(pid).c_str()), entry) &&
          syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
        signalled.insert(pid);
      }
      close(fd);
    }
    if (!fresh) break;
  }
  return static_cast<int>(signalled.size());
}

}  // namespace quorvane::platform
