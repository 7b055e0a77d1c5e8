#pragma once
// The windowed run of the host runner: the bridge served in the background and the console in a
// frameless GTK window on the main thread.

#include <memory>
#include <string>

#include "httpx/conn.h"

namespace quorvane::server {
class Server;
}

namespace quorvane::desktop {

// Returns when the window's loop ends after a quit.
void RunDesktopWindow(const std::string& listenAddr, std::unique_ptr<httpx::Listener> listener,
                      std::shared_ptr<server::Server> srv);

}  // namespace quorvane::desktop
