#pragma once
// Swapping two folders in one step, so that neither name is ever missing in between.

#include <string>

namespace quorvane::platform {

// Atomically exchanges the entries `a` and `b` (both must exist). 0 on success, else the errno:
// RenameExchangeUnsupported tells the file systems that cannot do it from real failures.
int RenameExchange(const std::string& a, const std::string& b);
// True for the errors of a file system (or kernel) without an atomic exchange.
bool RenameExchangeUnsupported(int err);

}  // namespace quorvane::platform
