#pragma once
// Finding processes by a mark in their environment. A mark given to a child reaches every
// process the child starts, also those that left its process group and lost their parent
// (a tool's daemon, a double fork), so a whole tree can be found where parent links cannot.

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// The ids of the processes (of this user; the calling process excluded) whose environment
// holds the entry "<name>=<value>" exactly.
std::vector<int> ProcessesMarked(std::string_view name, std::string_view value);

// Ends those processes at once (SIGKILL), looking again until a look finds no new one or three
// rounds have passed, so that one forked meanwhile goes too. Gives how many were signalled.
int KillMarkedProcesses(std::string_view name, std::string_view value);

}  // namespace quorvane::platform
