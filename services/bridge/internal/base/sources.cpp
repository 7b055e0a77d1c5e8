#include "base/sources.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace quorvane::base {
namespace {

// The table in force. Replaced only at start-up (LoadSources) or by tests (SetSources); the old
// table is kept alive so that a reference handed out earlier stays valid.
std::atomic<const SourcesTable*> current{nullptr};

const SourcesTable& defaults() {
  static const SourcesTable table;
  return table;
}

void install(const SourcesTable& table) {
  static std::vector<std::unique_ptr<SourcesTable>> kept;  // only start-up and tests write here
  kept.push_back(std::make_unique<SourcesTable>(table));
  current.store(kept.back().get(), std::memory_order_release);
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
}

// A host with an optional port: letters, digits, dots, hyphens, a port, or a bracketed IPv6.
bool validHost(std::string_view host) {
  if (host.empty() || host.front() == ':' || host.front() == '.') return false;
  for (char c : host) {
    if (!hostChar(c)) return false;
  }
  return true;
}

// A dotted-quad IPv4 address in 127.0.0.0/8 (not a name that merely begins with "127.").
bool loopbackIPv4(std::string_view name) {
  int parts = 0;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = name.find('.', i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(i, end - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

bool loopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with("[")) {
    auto end = name.find(']');
    if (end == std::string_view::npos) return false;
    name = name.substr(1, end - 1);
    return name == "::1";
  }
  if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  return name == "localhost" || loopbackIPv4(name);
}

bool validRepo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  if (repo.find('/', slash + 1) != std::string_view::npos) return false;
  // "." and ".." would step out of the owner/name path of the release addresses.
  for (std::string_view part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
    if (part == "." || part == "..") return false;
  }
  for (char c : repo) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool validSha256(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool validFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

enum class Kind { kBase, kBaseOrEmpty, kHost, kRepo, kFileOrEmpty, kShaOrEmpty };

}  // namespace

bool IsAcceptableBase(std::string_view base) {
  std::string_view rest;
  bool https = false;
  if (base.starts_with("https://")) {
    https = true;
    rest = base.substr(8);
  } else if (base.starts_with("http://")) {
    rest = base.substr(7);
  } else {
    return false;
  }
  if (rest.find_first_of("?#@ \t\r\n\\") != std::string_view::npos) return false;
  std::string_view host = rest.substr(0, rest.find('/'));
  if (!validHost(host)) return false;
  return https || loopbackHost(host);
}

std::string CatalogURL(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

std::string ApplySourcesJson(std::string_view text, SourcesTable& t) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) {
    return "sources.json is not a JSON object; the built-in sources are used";
  }
  struct Field {
    const char* key;
    std::string* slot;
    Kind kind;
  };
  const Field fields[] = {
      {"npmRegistry", &t.npmRegistry, Kind::kBase},
      {"npmRegistryMirror", &t.npmRegistryMirror, Kind::kBase},
      {"nodeDist", &t.nodeDist, Kind::kBase},
      {"nodeMirror", &t.nodeMirror, Kind::kBase},
      {"gitMirror", &t.gitMirror, Kind::kBase},
      {"gitReleases", &t.gitReleases, Kind::kBase},
      {"gitPortableFile", &t.gitPortableFile, Kind::kFileOrEmpty},
      {"gitPortableSha256", &t.gitPortableSha256, Kind::kShaOrEmpty},
      {"codexHomepage", &t.catalog.codexHomepage, Kind::kHost},
      {"claudeHomepage", &t.catalog.claudeHomepage, Kind::kHost},
      {"opencodeHomepage", &t.catalog.opencodeHomepage, Kind::kHost},
      {"antigravityHomepage", &t.catalog.antigravityHomepage, Kind::kHost},
      {"antigravityScript", &t.catalog.antigravityInstallScript, Kind::kHost},
      {"dshSite", &t.catalog.dshSite, Kind::kHost},
      {"workbuddyHomepage", &t.catalog.workbuddyHomepage, Kind::kHost},
      {"githubWeb", &t.githubWeb, Kind::kBase},
      {"githubApi", &t.githubApi, Kind::kBase},
      {"releaseRepo", &t.releaseRepo, Kind::kRepo},
      {"ghProxyDefault", &t.ghProxyDefault, Kind::kBaseOrEmpty},
  };
  std::string refused;
  auto refuse = [&](std::string_view key, std::string_view why) {
    if (!refused.empty()) refused += '\n';
    refused += "sources.json: ";
    refused += key;
    refused += ' ';
    refused += why;
    refused += "; the built-in value is kept";
  };
  for (const Field& f : fields) {
    auto it = parsed->find(f.key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) {
      refuse(f.key, "is not a text");
      continue;
    }
    std::string value(TrimSpace(it->get<std::string>()));
    bool ok = false;
    switch (f.kind) {
      case Kind::kBase:
        while (value.ends_with('/')) value.pop_back();
        ok = IsAcceptableBase(value);
        break;
      case Kind::kBaseOrEmpty:
        ok = value.empty() || IsAcceptableBase(value);
        break;
      case Kind::kHost:
        ok = validHost(value);
        break;
      case Kind::kRepo:
        ok = validRepo(value);
        break;
      case Kind::kFileOrEmpty:
        ok = value.empty() || validFileName(value);
        break;
      case Kind::kShaOrEmpty:
        value = ToLowerASCII(value);
        ok = value.empty() || validSha256(value);
        break;
    }
    if (!ok) {
      refuse(f.key, f.kind == Kind::kHost   ? "is not a host name"
                    : f.kind == Kind::kRepo ? "is not owner/name"
                    : f.kind == Kind::kShaOrEmpty
                        ? "is not a SHA-256 in hex"
                        : (f.kind == Kind::kFileOrEmpty ? "is not a file name"
                                                        : "is not an https:// address (http:// only "
                                                          "for loopback)"));
      continue;
    }
    *f.slot = value;
  }
  return refused;
}

const SourcesTable& Sources() {
  const SourcesTable* t = current.load(std::memory_order_acquire);
  return t ? *t : defaults();
}

void SetSources(const SourcesTable& table) { install(table); }

void LoadSources(const std::string& dataDir) {
  SourcesTable table;
  const std::string path = JoinPath(dataDir, "sources.json");
  if (FileExists(path)) {
    if (auto text = ReadDataFile(path); !text) {
      Logf("[sources] cannot read {}: {}; the built-in sources are used", path,
           text.error().Message());
    } else if (std::string refused = ApplySourcesJson(*text, table); !refused.empty()) {
      for (const std::string& line : Split(refused, '\n')) Logf("[sources] {}", line);
    }
  }
  install(table);
}

}  // namespace quorvane::base
