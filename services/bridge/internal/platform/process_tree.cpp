#include "platform/process_tree.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include <fmt/core.h>

namespace quorvane::platform {
namespace {

// "pid (comm) state ppid pgrp session ... starttime ...": comm may hold blanks and parentheses,
// so the fields are read after the last ')'.
bool parseStat(int pid, const char* text, ProcEntry* out) {
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return false;
  ProcEntry e;
  e.pid = pid;
  unsigned long long start = 0;
  // state ppid pgrp session, then tty_nr ... itrealvalue (15 fields), then starttime
  if (std::sscanf(close + 1,
                  " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &e.state, &e.ppid, &e.pgrp, &e.sid, &start) != 5) {
    return false;
  }
  e.start = start;
  *out = e;
  return true;
}

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfdSignal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

}  // namespace

bool ReadProcEntry(int pid, ProcEntry* out) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return parseStat(pid, buf, out);
}

std::vector<ProcEntry> ScanProcesses() {
  std::vector<ProcEntry> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (endp == e->d_name || *endp != '\0' || pid <= 0) continue;
    ProcEntry entry;
    if (ReadProcEntry(static_cast<int>(pid), &entry)) out.push_back(entry);
  }
  closedir(d);
  return out;
}

std::set<int> TreeOf(int root, const std::vector<ProcEntry>& procs) {
  std::unordered_map<int, std::vector<int>> children;
  std::set<int> tree;
  std::vector<int> todo;
  for (const auto& p : procs) {
    children[p.ppid].push_back(p.pid);
    if (p.pid == root || p.pgrp == root) todo.push_back(p.pid);
  }
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    if (!tree.insert(pid).second) continue;
    if (auto it = children.find(pid); it != children.end()) {
      todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
  }
  return tree;
}

bool SignalExact(int pid, uint64_t start, int sig) {
  if (pid <= 0) return false;
  const int fd = pidfdOpen(pid);
  if (fd < 0) return false;
  // The pidfd names whoever holds the pid now: the start time says whether that is the
  // process that was seen.
  ProcEntry now;
  bool sent = ReadProcEntry(pid, &now) && now.start == start && pidfdSignal(fd, sig);
  ::close(fd);
  return sent;
}

base::Status EndTree(int root) {
  if (root <= 0) return base::Ok();
  const int self = getpid();
  const int selfGroup = getpgrp();
  if (root == self || root == 1) return base::Failf("kill process tree {}: refused", root);

  // Freeze the tree first: a stopped process cannot start new children, and its children
  // keep it as their parent, so the next scan still finds them. Repeat until a scan finds
  // nothing new.
  std::map<int, ProcEntry> stopped;
  for (int round = 0; round < 16; ++round) {
    std::vector<ProcEntry> procs = ScanProcesses();
    std::unordered_map<int, const ProcEntry*> byPid;
    for (const auto& p : procs) byPid[p.pid] = &p;
    bool grew = false;
    for (int p : TreeOf(root, procs)) {
      if (p == self || p == 1 || stopped.count(p) != 0) continue;
      const ProcEntry& e = *byPid[p];
      if (!SignalExact(p, e.start, SIGSTOP)) continue;
      stopped[p] = e;
      grew = true;
    }
    if (!grew) break;
  }

  // The groups first, while their stopped leaders still hold the group ids; the root's group
  // also when the root alone is left of it.
  std::set<int> groups;
  for (const auto& [p, e] : stopped) {
    if (e.pgrp > 1 && e.pgrp != selfGroup && stopped.count(e.pgrp) != 0) groups.insert(e.pgrp);
  }
  int groupErr = 0;
  if (root != selfGroup && ::kill(-root, SIGKILL) != 0) groupErr = errno;
  for (int g : groups) {
    if (g != root) ::kill(-g, SIGKILL);
  }
  int rootErr = ESRCH;
  for (const auto& [p, e] : stopped) {
    if (SignalExact(p, e.start, SIGKILL) && p == root) rootErr = 0;
  }
  if (rootErr != 0 && stopped.count(root) != 0) rootErr = 0;  // ended by its group's kill
  if (rootErr != 0) {
    // Not in the scans (a zombie's state, or one that another user owns): signal it by pid,
    // which its caller still holds.
    if (::kill(root, SIGKILL) == 0) {
      rootErr = 0;
    } else {
      rootErr = errno;
    }
  }
  if (rootErr != 0 && (groupErr != 0 || root == selfGroup)) {
    return base::Failf("kill process tree {}: {}", root,
                       rootErr == ESRCH ? "no such process" : std::strerror(rootErr));
  }
  return base::Ok();
}

}  // namespace quorvane::platform
