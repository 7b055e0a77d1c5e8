#include "platform/process_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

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

}  // namespace

std::vector<int> ProcessesMarked(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  const int self = static_cast<int>(getpid());
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const std::string env = environOf(e->d_name);
    // Entries are separated by NUL bytes; compare whole entries only.
    for (size_t at = 0; at < env.size();) {
      size_t stop = env.find('\0', at);
      if (stop == std::string::npos) stop = env.size();
      if (std::string_view(env).substr(at, stop - at) == entry) {
        out.push_back(static_cast<int>(pid));
        break;
      }
      at = stop + 1;
    }
  }
  closedir(d);
  return out;
}

int KillMarkedProcesses(std::string_view name, std::string_view value) {
  std::set<int> signalled;  // a killed process can still be seen while it dies
  for (int round = 0; round < 3; ++round) {
    bool fresh = false;
    for (int pid : ProcessesMarked(name, value)) {
      if (signalled.count(pid) != 0) continue;
      fresh = true;
      if (kill(pid, SIGKILL) == 0) signalled.insert(pid);
    }
    if (!fresh) break;
  }
  return static_cast<int>(signalled.size());
}

}  // namespace quorvane::platform
