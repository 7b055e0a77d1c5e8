// The desktop executable: the bridge with its window and tray.
#include <string>
#include <vector>

#include "desktop/rendering.h"
#include "desktop/window.h"
#include "host.h"
#include "platform/command_line.h"
#include "platform/limits.h"
#include "platform/signals.h"
#include "startup.h"
#include "updater/self_update.h"

int main(int argc, char** argv) {
  // First: the path and arguments a restart after a self-update executes again.
  quorvane::updater::CaptureExecutable(argc, argv);
  quorvane::platform::KeepCommandLine(argc, argv);
  // It may set an environment variable: before any thread starts.
  quorvane::desktop::ChooseWebContentRasterizer();
  // Before any thread starts: every thread inherits the blocked shutdown signals, which only the
  // signal watcher takes; a peer that closes a socket never kills the process.
  quorvane::platform::BlockShutdownSignals();
  quorvane::platform::IgnoreSigpipe();
  (void)quorvane::platform::RaiseOpenFileLimit();
  const quorvane::bridge::DesktopWindow window = quorvane::desktop::NewDesktopWindow();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = quorvane::bridge::RunBridge(args, &window);
  quorvane::bridge::ExitBridge(status);
}
