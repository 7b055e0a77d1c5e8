#pragma once
// The computer's ARP table: the IPv4 neighbours the kernel knows, with their hardware addresses.

#include <string>

#include "base/error.h"

namespace quorvane::platform {

// Where the kernel shows the table: a header line, then one line per neighbour ("IP address",
// "HW type", "Flags", "HW address", "Mask", "Device"), the hardware address written as six
// lower-case hex pairs joined by ":". Incomplete entries show 00:00:00:00:00:00.
inline constexpr const char* kARPTablePath = "/proc/net/arp";

// The table's text, read without starting a process. `path` is for tests (a fixture, or the
// table of another network namespace under /proc/<pid>/net/arp). Only a regular file is read,
// without blocking on the open; at most 4 MiB are kept, cut at the last whole line.
base::Result<std::string> ReadARPTable(const std::string& path = kARPTablePath);

}  // namespace quorvane::platform
