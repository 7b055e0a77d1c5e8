#pragma once
// The process table as /proc shows it (internal to procutil, and for its tests).

#include "platform/process_tree.h"

namespace quorvane::procutil {

using platform::ProcEntry;
using platform::ScanProcesses;
using platform::TreeOf;

}  // namespace quorvane::procutil
