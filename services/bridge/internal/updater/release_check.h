#pragma once
// The latest release of the bridge's release repository: its tag, the versions of its parts and
// the SHA-256 of its files, from the release manifest ("release-manifest.json") and the release
// host's API. A mirror prefix ("ghProxy") may be put in front of full download addresses.

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::updater {

struct ReleaseInfo {
  std::string current;       // the caller's version text, as given
  std::string latest;        // the release's tag as published
  std::string bridgeLatest;  // "v" + version
  std::string relayLatest;
  std::string mobileLatest;
  bool hasUpdate = false;    // the bridge's version is newer than `current`
  std::string notes;         // trimmed
  std::map<std::string, std::string> assetHashes;  // file name -> lower-case hex SHA-256
};

// The normalised prefix ("" when none was given; "/" added), or "加速代理地址无效：仅允许 https://
// 公网域名", "加速代理地址不允许指向本机或内网域名", "加速代理地址不允许指向本机或内网 IP".
base::Result<std::string> validateGhProxy(const std::string& prefix);

// The latest release (12 s per request, under `ctx`). With a prefix the manifest is tried
// through it first; else, or when that fails, the API's latest release and its manifest asset.
base::Result<ReleaseInfo> CheckLatest(const base::ContextPtr& ctx, const std::string& current,
                                      const std::string& prefix);

// Helpers of the check, exposed for their tests.
std::string cleanVer(const std::string& text);
bool isNewerSemver(const std::string& candidate, const std::string& current);
bool isValidSHA256Hex(const std::string& text);

}  // namespace quorvane::updater
