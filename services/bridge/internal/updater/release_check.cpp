#include "updater/release_check.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sources.h"
#include "base/strings.h"
#include "base/timing.h"
#include "httpx/client.h"
#include "httpx/peer_address.h"
#include "httpx/url.h"
#include "updater/texts.h"

namespace quorvane::updater {
namespace {

constexpr const char* kUserAgent = "quorvane-updater";
constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr const char* kManifestName = "release-manifest.json";

using texts::kBadProxy;
using texts::kLocalProxyName;
using texts::kLocalProxyIP;

// The release manifest's fields that are read; unknown keys are ignored.
struct ReleaseManifest {
  std::string tag;
  std::string notes;
  std::map<std::string, std::string> componentVersions;  // component -> version (raw)
  std::map<std::string, std::string> assetSHA256;        // file name -> sha256 (raw)
};

// Reads `key` of `obj` as text into `out`: absent or null leaves it; another type fails.
bool readText(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Reads an object of objects, taking each inner object's `field` (text).
bool readNested(const base::Json& obj, const char* key, const char* field,
                std::map<std::string, std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    if (entry->is_null()) {
      out[entry.key()] = "";
      continue;
    }
    if (!entry->is_object()) return false;
    std::string value;
    if (!readText(*entry, field, value)) return false;
    out[entry.key()] = value;
  }
  return true;
}

std::optional<ReleaseManifest> decodeManifest(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ReleaseManifest m;
  if (!readText(*parsed, "tag", m.tag) || !readText(*parsed, "notes", m.notes) ||
      !readNested(*parsed, "components", "version", m.componentVersions) ||
      !readNested(*parsed, "assets", "sha256", m.assetSHA256)) {
    return std::nullopt;
  }
  return m;
}

httpx::ClientRequest releaseRequest(std::string url) {
  httpx::ClientRequest req;
  req.url = std::move(url);
  req.headers = {{"User-Agent", kUserAgent}};
  req.timeout = base::Timing().releaseCheckTimeout;
  req.followRedirects = true;
  return req;
}

// The manifest at `prefix` + `address`, or none when the address is empty, the request fails,
// the reply is not 200 or its body does not decode. Through a prefix every connection must reach
// a public address: one that leads to this machine or a private network fails the check.
base::Result<std::optional<ReleaseManifest>> fetchManifest(const base::ContextPtr& ctx,
                                                           const std::string& address,
                                                           const std::string& prefix) {
  if (address.empty()) return std::nullopt;
  const std::string mirror(base::TrimSpace(prefix));
  httpx::ClientRequest req = releaseRequest(mirror + address);
  req.publicPeersOnly = !mirror.empty();
  auto res = httpx::Fetch(ctx, req, kMaxManifestBytes);
  if (!res && req.publicPeersOnly && res.error().Is(base::ErrorKind::kInvalid)) {
    return base::Fail(base::Error(kLocalProxyIP, res.error()));
  }
  if (!res || res->status != 200) return std::nullopt;
  return decodeManifest(res->body);
}

// A component's version: the manifest's entry, cleaned, else the cleaned tag.
std::string componentVersion(const ReleaseManifest* m, const char* component,
                             const std::string& tag) {
  if (m != nullptr) {
    auto it = m->componentVersions.find(component);
    if (it != m->componentVersions.end()) {
      std::string v = cleanVer(it->second);
      if (!v.empty()) return v;
    }
  }
  return cleanVer(tag);
}

// Fills the versions, update flag and hashes from the manifest (when given) and the tag.
void fillFromRelease(ReleaseInfo& info, const ReleaseManifest* m, const std::string& tag) {
  const std::string bridge = componentVersion(m, "bridge", tag);
  info.bridgeLatest = "v" + bridge;
  info.relayLatest = "v" + componentVersion(m, "relay", tag);
  info.mobileLatest = "v" + componentVersion(m, "mobile", tag);
  info.hasUpdate = isNewerSemver(bridge, cleanVer(info.current));
  if (m != nullptr) {
    for (const auto& [name, sha] : m->assetSHA256) {
      std::string hex = base::ToLowerASCII(base::TrimSpace(sha));
      if (!hex.empty()) info.assetHashes[name] = hex;
    }
  }
}

// The release described by the manifest alone, when its tag is set.
std::optional<ReleaseInfo> infoFromManifest(const std::string& current,
                                            const std::optional<ReleaseManifest>& m) {
  if (!m || base::TrimSpace(m->tag).empty()) return std::nullopt;
  ReleaseInfo info;
  info.current = current;
  info.latest = m->tag;
  fillFromRelease(info, &*m, m->tag);
  info.notes = std::string(base::TrimSpace(m->notes));
  return info;
}

// True when `host` is an IP address of this machine's or a private network's kind.
bool localIP(const std::string& host) {
  // IPv4 in every form the URL parser of the download client accepts: "127.1", "0x7f.1",
  // "2130706433", octal parts.
  in_addr a{};
  if (!host.empty() && host.find_first_not_of("0123456789abcdefxABCDEFX.") == std::string::npos &&
      inet_aton(host.c_str(), &a) == 1) {
    uint8_t v4[4];
    std::memcpy(v4, &a.s_addr, 4);
    return httpx::LocalIPv4(v4);
  }
  uint8_t v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  return httpx::LocalIPv6(v6);
}

// The leading decimal integer of a version part (an optional sign, then digits), else 0.
int64_t leadingInt(std::string_view part) {
  size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  int64_t value = 0;
  bool any = false;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    any = true;
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return 0;  // not a usable number
    value = value * 10 + (part[i] - '0');
  }
  if (!any) return 0;
  return negative ? -value : value;
}

}  // namespace

base::Result<std::string> validateGhProxy(const std::string& prefix) {
  std::string text(base::TrimSpace(prefix));
  if (text.empty()) return std::string();
  auto url = httpx::ParseURL(text);
  if (!url || base::ToLowerASCII(url->scheme) != "https" || url->host.empty() ||
      !url->userinfo.empty()) {
    return base::Fail(kBadProxy);
  }
  // An "@" in the authority is user information even when it is empty ("https://@host").
  if (size_t start = text.find("://"); start != std::string::npos) {
    std::string_view authority = std::string_view(text).substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return base::Fail(kBadProxy);
  }
  // As the download client reads it: one trailing dot names the same host.
  std::string host = base::ToLowerASCII(url->hostname);
  if (host.ends_with('.')) host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".local") ||
      host.ends_with(".internal")) {
    return base::Fail(kLocalProxyName);
  }
  if (localIP(host)) return base::Fail(kLocalProxyIP);
  if (!text.ends_with('/')) text += '/';
  return text;
}

std::string cleanVer(const std::string& text) {
  std::string v(base::TrimSpace(text));
  if (v.starts_with('v')) v.erase(0, 1);
  if (size_t dash = v.find('-'); dash != std::string::npos && dash > 0) v.resize(dash);
  return v;
}

bool isNewerSemver(const std::string& candidate, const std::string& current) {
  if (candidate.empty()) return false;
  std::vector<std::string> a = base::Split(candidate, '.');
  std::vector<std::string> b = base::Split(current, '.');
  for (size_t i = 0; i < 3; ++i) {
    int64_t x = i < a.size() ? leadingInt(a[i]) : 0;
    int64_t y = i < b.size() ? leadingInt(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool isValidSHA256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

base::Result<ReleaseInfo> CheckLatest(const base::ContextPtr& ctx, const std::string& current,
                                      const std::string& prefix) {
  auto validated = validateGhProxy(prefix);
  if (!validated) return base::Fail(validated.error());
  const std::string& proxy = *validated;
  const base::SourcesTable& sources = base::Sources();

  if (!proxy.empty()) {
    const std::string manifestURL =
        sources.githubWeb + "/" + sources.releaseRepo + "/releases/latest/download/" + kManifestName;
    auto mirrored = fetchManifest(ctx, manifestURL, proxy);
    if (!mirrored) return base::Fail(mirrored.error());
    if (auto info = infoFromManifest(current, *mirrored)) return *info;
  }

  // The API's latest release, always straight from the API host.
  const std::string apiURL = sources.githubApi + "/repos/" + sources.releaseRepo + "/releases/latest";
  auto res = httpx::Fetch(ctx, releaseRequest(apiURL));
  if (!res) {
    return base::Fail(base::Wrapf(res.error(), texts::kCheckFailed, res.error()));
  }
  auto badReply = [&] { return base::Failf(texts::kBadReleaseReply, res->status); };
  auto parsed = base::ParseJson(res->body);
  if (!parsed || !parsed->is_object()) return badReply();
  std::string tag, body;
  if (!readText(*parsed, "tag_name", tag) || !readText(*parsed, "body", body)) return badReply();
  std::string manifestURL;
  bool manifestFound = false;
  if (auto assets = parsed->find("assets"); assets != parsed->end() && !assets->is_null()) {
    if (!assets->is_array()) return badReply();
    for (const auto& asset : *assets) {
      if (asset.is_null()) continue;
      if (!asset.is_object()) return badReply();
      std::string name, url;
      if (!readText(asset, "name", name) || !readText(asset, "browser_download_url", url)) {
        return badReply();
      }
      if (!manifestFound && name == kManifestName && !url.empty()) {
        manifestFound = true;
        manifestURL = url;
      }
    }
  }
  if (tag.empty()) return badReply();

  std::optional<ReleaseManifest> manifest;
  if (manifestFound) {
    auto fetched = fetchManifest(ctx, manifestURL, proxy);
    if (!fetched) return base::Fail(fetched.error());
    manifest = std::move(*fetched);
  }

  ReleaseInfo info;
  info.current = current;
  info.latest = tag;
  fillFromRelease(info, manifest ? &*manifest : nullptr, tag);
  info.notes = std::string(base::TrimSpace(body));
  return info;
}

}  // namespace quorvane::updater
