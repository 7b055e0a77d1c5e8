// Ending a whole process tree: the root's process group plus every descendant found under
// /proc (a descendant may have moved to a group or session of its own).

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "procutil/process.h"
#include "procutil/proc_scan.h"

namespace quorvane::procutil {

std::vector<ProcEntry> ScanProcesses() {
  std::vector<ProcEntry> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (endp == e->d_name || *endp != '\0' || pid <= 0) continue;
    std::string path = fmt::format("/proc/{}/stat", pid);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses, so parse after
    // the last ')'.
    char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    out.push_back({static_cast<int>(pid), ppid, pgrp, state});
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

base::Status KillProcessTree(int pid) {
  if (pid <= 0) return base::Ok();
  const int self = getpid();
  const int selfGroup = getpgrp();
  if (pid == self || pid == 1) return base::Failf("kill process tree {}: refused", pid);

  // Freeze the tree first: a stopped process cannot start new children, and its children
  // keep it as their parent, so the next scan still finds them. Repeat until a scan finds
  // nothing new.
  std::set<int> stopped;
  std::unordered_map<int, int> groupOf;  // pid -> process group, from the scans
  for (int round = 0; round < 16; ++round) {
    std::vector<ProcEntry> procs = ScanProcesses();
    for (const auto& p : procs) groupOf[p.pid] = p.pgrp;
    std::set<int> tree = TreeOf(pid, procs);
    bool grew = false;
    for (int p : tree) {
      if (p == self || p == 1 || stopped.count(p)) continue;
      kill(p, SIGSTOP);
      stopped.insert(p);
      grew = true;
    }
    if (!grew) break;
  }

  int rootErr = 0;
  if (kill(pid, SIGKILL) != 0) rootErr = errno;
  int groupErr = 0;
  if (pid != selfGroup && kill(-pid, SIGKILL) != 0) groupErr = errno;
  std::set<int> groups;
  for (int p : stopped) {
    if (p == pid) continue;
    kill(p, SIGKILL);
    int g = groupOf[p];
    if (g > 1 && g != selfGroup && g != pid) groups.insert(g);
  }
  // A descendant that made a group of its own (a shell job) may have members that are not
  // its children; end those groups too when their leader belongs to the tree.
  for (int g : groups) {
    if (stopped.count(g)) kill(-g, SIGKILL);
  }
  if (rootErr != 0 && (groupErr != 0 || pid == selfGroup)) {
    return base::Failf("kill process tree {}: {}", pid,
                       rootErr == ESRCH ? "no such process" : std::strerror(rootErr));
  }
  return base::Ok();
}

}  // namespace quorvane::procutil
