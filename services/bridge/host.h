#pragma once
// What start-up needs of the desktop shell: the single-instance lock, the host runner and the
// self-update.

#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/conn.h"

namespace quorvane::server {
class Server;
}

namespace quorvane::bridge {

// True when this process holds the single-instance lock (also when the lock cannot be made at
// all). Otherwise asks the running instance to show its window and gives false.
bool acquireSingleInstance(const std::string& listenAddr);

// Serves HTTP on the listener (or on the address itself when there is none) with the server as
// handler. Does not return while the bridge runs; a failure of serving ends the process through
// a fatal log line.
void runBridgeHost(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                   std::shared_ptr<server::Server> srv, bool headless);

// Replaces the program by the latest release; gives the installed version.
base::Result<std::string> SelfUpdate(const std::string& assetPrefix, const std::string& current,
                                     const std::string& mirrorPrefix);

}  // namespace quorvane::bridge
