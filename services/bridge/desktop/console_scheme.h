#pragma once
// The window's page scheme: quorvane://console.quorvane.localhost/. GET of an embedded console
// file is answered from the embedded set ("/" is index.html, without the console token); "/ui"
// and "/local/..." go to the server in this process as loopback requests carrying the console
// token; anything else is 404.

#include <memory>
#include <string_view>

#include <webkit2/webkit2.h>

namespace quorvane::server {
class Server;
}

namespace quorvane::desktop {

inline constexpr std::string_view kConsoleScheme = "quorvane";
inline constexpr std::string_view kConsoleURL = "quorvane://console.quorvane.localhost/";

// Registers the scheme on `context` (secure and CORS-enabled, so that requests carry the page's
// origin). The server lives as long as the process.
void RegisterConsoleScheme(WebKitWebContext* context, std::shared_ptr<server::Server> srv);

}  // namespace quorvane::desktop
