#pragma once
// What the window's page may reach: which request paths go to the server, which URLs open in the
// user's browser.

#include <string>
#include <string_view>

namespace quorvane::desktop {

// Whether a request path is handed to the server ("/ui" exactly, or under "/local/").
bool IsServerPath(std::string_view path);

// The URL that OpenExternalURL opens: trimmed, when it starts with "https://" or "http://"
// (case-sensitive); empty otherwise.
std::string ExternalURLToOpen(std::string_view url);

}  // namespace quorvane::desktop
