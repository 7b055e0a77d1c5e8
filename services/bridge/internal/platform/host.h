#pragma once
// The computer's host name.

#include <string>

namespace quorvane::platform {

// The host name, "" when it cannot be read.
std::string HostName();

}  // namespace quorvane::platform
