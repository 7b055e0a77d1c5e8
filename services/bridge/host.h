#pragma once
// What start-up needs of the desktop shell: the single-instance lock, the host runner and the
// self-update.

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

// Serves HTTP on the listener (or on the address itself when there is none) with the server as
// handler. Does not return while the bridge runs; a failure of serving ends the process through
// a fatal log line.
void runBridgeHost(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                   std::shared_ptr<server::Server> srv, bool headless);

// The windowed run of the host runner. The desktop executable installs one before start-up; the
// headless executable has none, and its windowed run serves without a window.
using WindowRunner = std::function<void(const std::string& listenAddr,
                                        std::unique_ptr<httpx::Listener> listener,
                                        std::shared_ptr<server::Server> srv)>;
void SetWindowRunner(WindowRunner runner);

}  // namespace quorvane::bridge
