#include "server/ui_serving.h"

#include <optional>

#include "base/strings.h"
#include "server/ui_assets.h"

namespace quorvane::server {
namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kUIPrefix = "/local/ui/";
constexpr std::string_view kBrandsPrefix = "/local/ui/brands/";
constexpr std::string_view kFontsPrefix = "/local/ui/fonts/";

constexpr std::string_view kScript = "application/javascript; charset=utf-8";
// The page, its scripts and style sheet are never cached, so a page served after a self-update
// runs the new files; images may be kept for a day, the fonts (one of them large) for a year.
constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kOneDay = "public, max-age=86400";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

struct UIFile {
  std::string_view name;  // under ui_assets, and after "/local/ui/"
  std::string_view type;
  std::string_view cache;
};

constexpr UIFile kUIFiles[] = {
    {"style.css", "text/css; charset=utf-8", kNoStore},
    {"app.js", kScript, kNoStore},
    {"i18n.js", kScript, kNoStore},
    {"sessions_ui.js", kScript, kNoStore},
    {"agents_ui.js", kScript, kNoStore},
    {"favicon.png", "image/png", kOneDay},
};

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
  const std::optional<std::string_view> index = EmbeddedFile("index.html");
  if (!index) return notFound(w);
  const std::string page = insertTokenTag(*index, token);
  httpx::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", kNoStore);
  h.Set("X-Frame-Options", "DENY");
  w.WriteHeader(200);
  // A client that went away cannot be told anything more.
  (void)w.Write(page);
  return Reply::Written();
}

HandlerResult serveEmbedded(httpx::ResponseWriter& w, std::string_view path,
                            std::string_view contentType, std::string_view cacheControl) {
  const std::optional<std::string_view> file = EmbeddedFile(path);
  if (!file) return notFound(w);
  httpx::Headers& h = w.Header();
  h.Set("Content-Type", contentType);
  if (!cacheControl.empty()) h.Set("Cache-Control", cacheControl);
  w.WriteHeader(200);
  (void)w.Write(*file);
  return Reply::Written();
}

std::string_view uiBaseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

HandlerResult serveLocalUIFile(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string_view name = after(r, kUIPrefix);
  for (const UIFile& f : kUIFiles) {
    if (f.name == name) return serveEmbedded(w, f.name, f.type, f.cache);
  }
  return notFound(w);
}

HandlerResult serveLocalUIBrand(httpx::ResponseWriter& w, httpx::Request& r) {
  constexpr std::string_view kSvg = ".svg";
  const std::string_view name = uiBaseName(after(r, kBrandsPrefix));
  if (name.size() <= kSvg.size() || !base::EndsWith(name, kSvg)) return notFound(w);
  return serveEmbedded(w, "brands/" + std::string(name), "image/svg+xml; charset=utf-8", kOneDay);
}

HandlerResult serveLocalUIFont(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string_view name = uiBaseName(after(r, kFontsPrefix));
  if (name.empty()) return notFound(w);
  const std::string_view type = base::EndsWith(name, ".ttf") ? "font/ttf" : "font/woff2";
  return serveEmbedded(w, "fonts/" + std::string(name), type, kImmutable);
}

}  // namespace quorvane::server
