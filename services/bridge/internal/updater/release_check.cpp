#include "updater/release_check.h"

namespace quorvane::updater {

base::Result<std::string> validateGhProxy(const std::string& prefix) { return prefix; }

base::Result<ReleaseInfo> CheckLatest(const base::ContextPtr&, const std::string&,
                                      const std::string&) {
  return base::Fail("the release check is not available in this build");
}

std::string cleanVer(const std::string& text) { return text; }
bool isNewerSemver(const std::string&, const std::string&) { return false; }
bool isValidSHA256Hex(const std::string&) { return false; }

}  // namespace quorvane::updater
