#include "server/ui_serving.h"

#include <optional>

#include "server/ui_assets.h"

namespace quorvane::server {

std::string insertTokenTag(std::string_view html, const std::string& token) {
  constexpr std::string_view kHeadEnd = "</head>";
  const size_t at = html.find(kHeadEnd);
  if (at == std::string_view::npos) return std::string(html);
  std::string out;
  out.reserve(html.size() + token.size() + 64);
  out.append(html.substr(0, at));
  out.append("  <meta name=\"quorvane-local-token\" content=\"");
  out.append(token);
  out.append("\">\n");
  out.append(html.substr(at));
  return out;
}

HandlerResult serveLocalIndexHTML(httpx::ResponseWriter& w, const std::string& token) {
  const std::optional<std::string_view> index = EmbeddedFile("index.html");
  if (!index) {
    httpx::WriteTextError(w, 404, "404 page not found");
    return Reply::Written();
  }
  const std::string page = insertTokenTag(*index, token);
  httpx::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Frame-Options", "DENY");
  w.WriteHeader(200);
  // A client that went away cannot be told anything more.
  (void)w.Write(page);
  return Reply::Written();
}

}  // namespace quorvane::server
