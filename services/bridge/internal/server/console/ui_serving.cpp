#include "server/console/ui_serving.h"

#include <optional>

#include "webui/embedded.h"
#include "webui/file_types.h"
#include "webui/served.h"

namespace quorvane::server {
namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kUIPrefix = "/local/ui/";
constexpr std::string_view kBrandsPrefix = "/local/ui/brands/";
constexpr std::string_view kFontsPrefix = "/local/ui/fonts/";

HandlerResult notFound(httpx::ResponseWriter& w) {
  httpx::WriteTextError(w, 404, kNotFound);
  return Reply::Written();
}

// What follows `prefix` in the request's path, "" when the path does not start with it (the
// prefix rows only hand over paths that do).
std::string_view after(const httpx::Request& r, std::string_view prefix) {
  const std::string_view path = r.path;
  if (path.substr(0, prefix.size()) != prefix) return {};
  return path.substr(prefix.size());
}

// One file of the set with the type and cache policy of its kind.
HandlerResult serveTyped(httpx::ResponseWriter& w, std::string_view path) {
  const webui::FileType type = webui::FileTypeOf(path);
  return serveEmbedded(w, path, type.contentType, type.cacheControl);
}

}  // namespace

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
  constexpr std::string_view kIndex = "index.html";
  const std::optional<std::string_view> index = webui::EmbeddedFile(kIndex);
  if (!index) return notFound(w);
  const std::string page = insertTokenTag(*index, token);
  const webui::FileType type = webui::FileTypeOf(kIndex);
  httpx::Headers& h = w.Header();
  h.Set("Content-Type", type.contentType);
  h.Set("Cache-Control", type.cacheControl);
  h.Set("X-Frame-Options", "DENY");
  w.WriteHeader(200);
  // A client that went away cannot be told anything more.
  (void)w.Write(page);
  return Reply::Written();
}

HandlerResult serveEmbedded(httpx::ResponseWriter& w, std::string_view path,
                            std::string_view contentType, std::string_view cacheControl) {
  const std::optional<webui::ServedBytes> file = webui::ServedFile(path);
  if (!file) return notFound(w);
  httpx::Headers& h = w.Header();
  h.Set("Content-Type", contentType);
  if (!cacheControl.empty()) h.Set("Cache-Control", cacheControl);
  w.WriteHeader(200);
  (void)w.Write(file->bytes);
  return Reply::Written();
}

std::string_view uiBaseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

HandlerResult serveLocalUIFile(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string_view name = after(r, kUIPrefix);
  for (std::string_view file : webui::PageFiles()) {
    if (file == name) return serveTyped(w, file);
  }
  return notFound(w);
}

HandlerResult serveLocalUIBrand(httpx::ResponseWriter& w, httpx::Request& r) {
  constexpr std::string_view kSvg = ".svg";
  const std::string_view name = uiBaseName(after(r, kBrandsPrefix));
  if (name.size() <= kSvg.size() || !name.ends_with(kSvg)) return notFound(w);
  return serveTyped(w, "brands/" + std::string(name));
}

HandlerResult serveLocalUIFont(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string_view name = uiBaseName(after(r, kFontsPrefix));
  if (name.empty()) return notFound(w);
  return serveTyped(w, "fonts/" + std::string(name));
}

}  // namespace quorvane::server
