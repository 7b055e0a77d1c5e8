#include "webui/served.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "webui/embedded.h"

namespace quorvane::webui {
namespace {

constexpr std::string_view kScript = "app.js";
constexpr std::string_view kLineStart = "const BRIDGE_SOURCES = ";
constexpr std::string_view kLineEnd = ";\n";

// A mirror prefix goes in front of a full address: it ends in exactly one "/" (none when empty).
std::string prefixWithSlash(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix.empty() ? prefix : prefix + "/";
}

}  // namespace

std::string WithSources(std::string_view script, const base::SourcesTable& sources) {
  const size_t start = script.find(kLineStart);
  if (start == std::string_view::npos) return std::string(script);
  const size_t value = start + kLineStart.size();
  const size_t end = script.find(kLineEnd, value);
  if (end == std::string_view::npos) return std::string(script);
  // The order of the keys is the one the page's own line has, so that the built-in settings
  // give back the embedded bytes.
  const base::Json values{{"ghProxyDefault", prefixWithSlash(sources.ghProxyDefault)},
                          {"githubWeb", sources.githubWeb},
                          {"releaseRepo", sources.releaseRepo}};
  std::string out;
  out.reserve(script.size() + 256);
  out.append(script.substr(0, value));
  out.append(base::EncodeJson(values));  // JSON is a script literal; "<" and ">" come escaped
  out.append(script.substr(end));
  return out;
}

std::optional<ServedBytes> ServedFile(std::string_view path) {
  const std::optional<std::string_view> file = EmbeddedFile(path);
  if (!file) return std::nullopt;
  if (path != kScript) return ServedBytes{*file, nullptr};
  auto owned = std::make_shared<const std::string>(WithSources(*file, base::Sources()));
  return ServedBytes{*owned, owned};
}

}  // namespace quorvane::webui
