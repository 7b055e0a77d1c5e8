#pragma once
// What start-up needs of the desktop shell: the single-instance lock, the data folder's lock, the
// host runner with the request that ends it, and the desktop window's part of the bridge.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "httpx/conn.h"

namespace quorvane::server {
class Server;
}
namespace quorvane::httpx {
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

// The data folder's lock file. Every bridge that serves holds an exclusive lock on it for its
// life, so that two bridges never write the same stores; the holder writes its pid and, once
// bound, its port into it for the message of a second start. The file is never removed.
inline constexpr const char* kDataDirLockName = "bridge.lock";

// Takes the data folder's lock (making the folder when missing). Fails, with a message that
// names the folder and the holder's pid and port where its file says them, when another
// process holds it; with QUORVANE_RESTARTING exactly "1" it tries 25 times, a pause apart, as
// the single-instance lock does. A lock that cannot be taken at all (a link, a folder, a FIFO,
// a file this user cannot open in its place) fails as well, naming the file: no bridge serves
// a data folder without its lock. Runs once, at start-up.
base::Status acquireDataDirLock(const std::string& dataDir);
// Adds the port in use to the held lock file. Nothing when the lock is not held.
void noteDataDirPort(int port);
// Gives the data folder's lock up. Safe to call any number of times and from any thread.
void releaseDataDirLock();

// The desktop window: what the server calls on it and the windowed run of the host runner. The
// desktop executable makes one and hands it to start-up; the headless executable has none, and
// its windowed run serves without a window. Start-up builds the server with the window's hooks
// before the window runs, so each hook copes with a window not yet shown.
struct DesktopWindow {
  std::string updatePrefix;             // the release files' name prefix of this executable
  std::function<void()> show;           // brings the window up; from any thread
  // The window's own steps before the re-exec of an update, after the bridge's shutdown (which
  // has drained the HTTP server): the tray icon and the single-instance lock go.
  std::function<void()> beforeRestart;
  // Ends the window as its quit does, so that `run` returns; from any thread, any number of
  // times. Asked before the window runs, `run` returns as soon as it would show it.
  std::function<void()> stop;
  // Serves the bridge on `http` (listening on the listener, or on the address when there is
  // none) and runs the window; returns when the window's loop ends after a quit (the tray's,
  // the console's or `stop`). The bridge's shutdown runs after it returns.
  std::function<void(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                     std::shared_ptr<server::Server> srv, std::shared_ptr<httpx::Server> http)>
      run;
};

// The request to end a serving bridge: a signal, a failure of serving, the end of the window's
// loop. The first request's exit status counts; later ones change nothing.
class EndRequest {
 public:
  void Request(int status);
  // Blocks until an end is requested; gives its status.
  int Wait();

 private:
  base::Mutex mu_;
  base::CondVar cv_;  // an end was requested
  std::optional<int> status_ GUARDED_BY(mu_);
};

// Serves HTTP on the listener with `http` (whose handler is the server's), beside the window
// when there is one (`window` non-null), until `end` is asked for or the window's loop ends;
// then runs `shutdown` (the bridge's shutdown, which ends with the drain of `http`) and gives
// the exit status, for the caller to exit with. A failure of serving is logged and ends the
// run with status 1. Without a listener and without a window there is nothing to serve: the
// run waits for `end`.
int runBridgeHost(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                  std::shared_ptr<server::Server> srv, std::shared_ptr<httpx::Server> http,
                  const DesktopWindow* window, EndRequest& end,
                  const std::function<void()>& shutdown);

}  // namespace quorvane::bridge
