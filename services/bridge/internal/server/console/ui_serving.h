#pragma once
// The console page and its files, served from the embedded file set: GET /ui (index.html with
// the console token in a meta tag, where the page's script finds it) and GET /local/ui/...,
// each file with the type and cache policy webui::FileTypeOf gives it.

#include <string>
#include <string_view>

#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/kit/http_error.h"

namespace quorvane::server {

// GET /ui: the console page with the console token in a meta tag.
HandlerResult serveLocalIndexHTML(httpx::ResponseWriter& w, const std::string& token);

// `html` with `  <meta name="quorvane-local-token" content="TOKEN">` and a line break put just
// before its first "</head>"; `html` unchanged when it has none. The token is the console's
// 64 lowercase hex characters and is not escaped.
std::string insertTokenTag(std::string_view html, const std::string& token);

// One embedded file with status 200, `contentType` and, when not empty, `cacheControl`; the
// plain 404 "404 page not found" when the set has no file at `path`.
HandlerResult serveEmbedded(httpx::ResponseWriter& w, std::string_view path,
                            std::string_view contentType, std::string_view cacheControl);

// GET /local/ui/<name> for each of webui::PageFiles() (the page's scripts, style sheet and icon):
// the file the request's path names, with its type and cache policy; 404 for any other path.
HandlerResult serveLocalUIFile(httpx::ResponseWriter& w, httpx::Request& r);
// GET /local/ui/brands/...: brands/<last path element>, which must end in ".svg" and be longer
// than that; else 404 without a look-up.
HandlerResult serveLocalUIBrand(httpx::ResponseWriter& w, httpx::Request& r);
// GET /local/ui/fonts/...: fonts/<last path element>.
HandlerResult serveLocalUIFont(httpx::ResponseWriter& w, httpx::Request& r);

// The last element of a path, with both '/' and '\\' as separators ("a\\b/c.svg" gives
// "c.svg", "a/" gives "").
std::string_view uiBaseName(std::string_view path);

}  // namespace quorvane::server
