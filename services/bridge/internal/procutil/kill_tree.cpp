// Ending a whole process tree: the root's process group plus every descendant found under
// /proc (a descendant may have moved to a group or session of its own).

#include "platform/process_tree.h"
#include "procutil/process.h"

namespace quorvane::procutil {

base::Status KillProcessTree(int pid) { return platform::EndTree(pid); }

}  // namespace quorvane::procutil
