#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/limits.h"
#include "platform/signals.h"
#include "startup.h"
#include "updater/self_update.h"

int main(int argc, char** argv) {
  // First: the path and arguments a restart after a self-update executes again.
  quorvane::updater::CaptureExecutable(argc, argv);
  quorvane::platform::KeepCommandLine(argc, argv);
  // Before any thread starts: every thread inherits the blocked shutdown signals, which only the
  // signal watcher takes; a peer that closes a socket never kills the process.
  quorvane::platform::BlockShutdownSignals();
  quorvane::platform::IgnoreSigpipe();
  // Every connection holds a descriptor: the login default (often 1024) is no server's limit.
  (void)quorvane::platform::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quorvane::bridge::RunBridge(args);
}
