#pragma once
// Where the bridge downloads from: the base addresses of the npm registries, the Node.js and Git
// downloads, the vendors' pages and the release host. Each has a built-in default; a
// `sources.json` object in the data directory may replace any of them (read once at start-up).
// Fixed paths go behind these bases ("/dist", "/mirrors/node", "/<package>/latest", ...).
//
// Every base is "https://"; "http://" is accepted only for a loopback host (tests). A bad value
// in the file is logged and the default kept.

#include <string>

#include "base/error.h"

namespace quorvane::base {

// The hosts of the install catalog's addresses ("https://" + host + a fixed path). Host names
// with an optional port, no scheme.
struct CatalogHosts {
  std::string codexHomepage = "chatgpt.com";
  std::string claudeHomepage = "claude.ai";
  std::string opencodeHomepage = "opencode.ai";
  std::string antigravityHomepage = "antigravity.google";
  std::string antigravityInstallScript = "antigravity.google";  // key "antigravityScript"
  std::string dshSite = "www.deepseek.com";
  std::string workbuddyHomepage = "www.codebuddy.cn";
};

struct SourcesTable {
  // npm registries: "<base>/<package>/latest".
  std::string npmRegistry = "https://registry.npmjs.org";
  std::string npmRegistryMirror = "https://registry.npmmirror.com";
  // Node.js: "<nodeDist>/dist/index.json", "<nodeMirror>/mirrors/node/index.json".
  std::string nodeDist = "https://nodejs.org";
  std::string nodeMirror = "https://npmmirror.com";
  // The portable Git archive: "<gitMirror>/mirrors/git-for-windows/v<ver>.windows.1/<file>" and
  // "<gitReleases>/git-for-windows/git/releases/download/v<ver>.windows.1/<file>". No
  // relocatable Git is published for this system, so the file and its SHA-256 have no default:
  // the portable install fails until both are set.
  std::string gitMirror = "https://npmmirror.com";
  std::string gitReleases = "https://github.com";
  std::string gitPortableFile;
  std::string gitPortableSha256;  // 64 hex digits
  CatalogHosts catalog;
  // Releases: "<githubWeb>/<releaseRepo>/releases/...", "<githubApi>/repos/<releaseRepo>/...".
  std::string githubWeb = "https://github.com";
  std::string githubApi = "https://api.github.com";
  std::string releaseRepo = "quorvane/quorvane";  // owner/name
  std::string ghProxyDefault = "https://ghproxy.net/";  // a relay profile's default mirror prefix
};

// The table in force: the defaults until LoadSources ran. Safe from any thread after start-up.
const SourcesTable& Sources();
// Reads `<dataDir>/sources.json` once (a missing file keeps the defaults; a bad value is logged
// and its default kept) and makes the result the table in force. Call before serving.
void LoadSources(const std::string& dataDir);
// Replaces the table (tests). Not for use while other threads read it.
void SetSources(const SourcesTable& table);
// Reads a sources.json text onto `table`; every refused value is one line of the result (empty
// when all were taken). A text that is not a JSON object changes nothing.
std::string ApplySourcesJson(std::string_view text, SourcesTable& table);
// True when `base` is an acceptable base address: "https://host[:port][/path]", or "http://"
// with a loopback host; no user information, query or fragment.
bool IsAcceptableBase(std::string_view base);
// "https://" for a catalog host, "http://" never: catalog hosts are https only.
std::string CatalogURL(std::string_view host, std::string_view path);

}  // namespace quorvane::base
