#pragma once
// The console page: index.html of the embedded file set with the console token in a meta tag,
// where the page's script finds it.

#include <string>
#include <string_view>

#include "httpx/response_writer.h"
#include "server/kit/http_error.h"

namespace quorvane::server {

// GET /ui: the console page with the console token in a meta tag.
HandlerResult serveLocalIndexHTML(httpx::ResponseWriter& w, const std::string& token);

// `html` with `  <meta name="quorvane-local-token" content="TOKEN">` and a line break put just
// before its first "</head>"; `html` unchanged when it has none. The token is the console's
// 64 lowercase hex characters and is not escaped.
std::string insertTokenTag(std::string_view html, const std::string& token);

}  // namespace quorvane::server
