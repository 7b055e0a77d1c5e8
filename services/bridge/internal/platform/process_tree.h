#pragma once
// Process trees: the process table as /proc shows it, and the end of a whole tree.
//
// A process is signalled only through a pidfd opened on it and only after the pidfd is known to
// name the process that a scan saw (same start time), so a pid that the kernel handed to another
// process meanwhile is never hit.

#include <cstdint>
#include <set>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

struct ProcEntry {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = 0;      // 'R', 'S', 'Z', ...
  uint64_t start = 0;  // start time after boot, in clock ticks: with pid, the process's identity
  int sid = 0;
};

// Every process visible under /proc; processes that end during the scan are skipped.
std::vector<ProcEntry> ScanProcesses();
// One process's entry, if it runs (or is a zombie).
bool ReadProcEntry(int pid, ProcEntry* out);
// `root`, the members of its process group, and all their descendants.
std::set<int> TreeOf(int root, const std::vector<ProcEntry>& procs);

// Sends `sig` to `pid` if it is still the process that started at `start`. False when it is
// gone, another process holds the pid now, or it may not be signalled.
bool SignalExact(int pid, uint64_t start, int sig);

// Ends `root` and its whole tree at once (SIGKILL): the tree is frozen first (a stopped process
// starts nothing and keeps its children), then every member, and every process group led by a
// member, is killed. A pid of 0 or less succeeds at once; this process and init are refused.
// An error when no such process exists or it may not be signalled.
base::Status EndTree(int root);

}  // namespace quorvane::platform
