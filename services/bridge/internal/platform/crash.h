#pragma once
// Crash reports: a process that dies of a fault (a bad memory access, an abort, an uncaught
// exception) writes the reason and a stack trace to the crash file and to standard error.

namespace quorvane::platform {

// `fd` stays open for the life of the process.
void InstallCrashReporter(int fd);

}  // namespace quorvane::platform
