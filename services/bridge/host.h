#pragma once
// What start-up needs of the desktop shell: the single-instance lock, the host runner and the
// desktop window's part of the bridge.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/conn.h"

namespace quorvane::server {
class Server;
}

namespace quorvane::bridge {

// The single-instance lock file's name in the runtime folder. The file is never removed.
inline constexpr const char* kSingleInstanceLockName = "quorvane-desktop.lock";

// True when this process holds the single-instance lock (also when the lock cannot be made at
// all). Otherwise asks the running instance to show its window (POST /local/window/show to
// 127.0.0.1 on the address's port, 7890 when it has none) and gives false. With
// QUORVANE_RESTARTING exactly "1" it tries 25 times, a pause apart, else once. Runs once, at
// start-up, before the log is set up.
bool acquireSingleInstance(const std::string& listenAddr);

// Gives the lock up. Safe to call any number of times and from any thread.
void releaseSingleInstance();

// The desktop window: what the server calls on it and the windowed run of the host runner. The
// desktop executable makes one and hands it to start-up; the headless executable has none, and
// its windowed run serves without a window. Start-up builds the server with the window's hooks
// before the window runs, so each hook copes with a window not yet shown.
struct DesktopWindow {
  std::string updatePrefix;             // the release files' name prefix of this executable
  std::function<void()> show;           // brings the window up; from any thread
  std::function<void()> beforeRestart;  // the window's steps before the re-exec of an update
  // Serves the bridge and runs the window; returns when the window's loop ends after a quit.
  std::function<void(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                     std::shared_ptr<server::Server> srv)>
      run;
};

// Serves HTTP on the listener with the server as handler, beside the window when there is one
// (`window` non-null). Does not return while the bridge runs without a window; a failure of
// serving ends the process through a fatal log line. Without a listener and without a window
// there is nothing to serve, and the process waits for its signal watcher.
void runBridgeHost(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                   std::shared_ptr<server::Server> srv, const DesktopWindow* window);

}  // namespace quorvane::bridge
