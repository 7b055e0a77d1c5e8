#include "desktop/page_rules.h"

#include "base/strings.h"

namespace quorvane::desktop {

bool IsServerPath(std::string_view path) { return path == "/ui" || path.starts_with("/local/"); }

std::string ExternalURLToOpen(std::string_view url) {
  std::string_view trimmed = base::TrimSpace(url);
  if (trimmed.starts_with("https://") || trimmed.starts_with("http://")) return std::string(trimmed);
  return "";
}

}  // namespace quorvane::desktop
