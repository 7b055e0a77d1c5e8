#pragma once
// The process table as /proc shows it (internal to procutil, and for its tests).

#include <set>
#include <vector>

namespace quorvane::procutil {

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = 0;  // 'R', 'S', 'Z', ...
};

// Every process visible under /proc; processes that end during the scan are skipped.
std::vector<ProcEntry> ScanProcesses();
// `root`, the members of its process group, and all their descendants.
std::set<int> TreeOf(int root, const std::vector<ProcEntry>& procs);

}  // namespace quorvane::procutil
