#include "relayssh/install_hash.h"

#include "base/strings.h"
#include "relayssh/texts.h"
#include "updater/release_check.h"

namespace quorvane::relayssh {
namespace {

constexpr const char* kScript = "install-relay-ubuntu.sh";

base::Result<std::string> hashFrom(const base::ContextPtr& ctx, const std::string& version,
                                   const std::string& prefix) {
  auto info = updater::CheckLatest(ctx, version, prefix);
  if (!info) return base::Fail(info.error());
  auto it = info->assetHashes.find(kScript);
  if (it == info->assetHashes.end()) {
    return base::Failf(texts::kScriptHashMissing, kScript);
  }
  std::string hash = base::ToLowerASCII(base::TrimSpace(it->second));
  if (!updater::isValidSHA256Hex(hash)) {
    return base::Failf(texts::kScriptHashInvalid, kScript);
  }
  return hash;
}

}  // namespace

base::Result<std::string> installScriptSHA256(const base::ContextPtr& ctx,
                                              const std::string& currentVersion,
                                              const std::string& prefix) {
  auto direct = hashFrom(ctx, currentVersion, "");
  if (direct) return direct;
  if (!base::TrimSpace(prefix).empty() && !ctx->Done()) {
    if (auto mirrored = hashFrom(ctx, currentVersion, prefix)) return mirrored;
  }
  return base::Fail(base::Wrapf(direct.error(), texts::kScriptHashUnavailable,
                                direct.error()));
}

}  // namespace quorvane::relayssh
