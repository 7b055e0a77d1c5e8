#include "provider/semver.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace quorvane::provider {

std::string NormalizeSemver(std::string_view text) {
  // Built once; RE2 objects are safe to share between threads.
  static const RE2 kPattern(R"(((\d+)\.(\d+)\.(\d+)(?:[-+][0-9A-Za-z.-]+)?))");
  std::string_view trimmed = base::TrimSpace(text);
  std::string match;
  if (!RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), kPattern, &match)) {
    return "";
  }
  return std::string(base::TrimSpace(match));
}

}  // namespace quorvane::provider
