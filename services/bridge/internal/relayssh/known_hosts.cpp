#include "relayssh/known_hosts.h"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/dirs.h"
#include "relayssh/texts.h"

namespace quorvane::relayssh {
namespace {

// Guards every read, comparison and write of a trust store file.
base::Mutex gStoreMu;

base::Result<std::map<std::string, std::string>> readStore(const std::string& path) {
  std::map<std::string, std::string> entries;
  auto text = base::ReadDataFile(path);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return entries;
    return base::Failf(texts::kKnownHostsReadFailed, path, text.error());
  }
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) {
    return base::Failf(texts::kKnownHostsNotObject, path);
  }
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) {
      return base::Failf(texts::kKnownHostsBadEntry, path, key);
    }
    entries[key] = value.get<std::string>();
  }
  return entries;
}

}  // namespace

base::Result<std::string> knownHostsPath() {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return base::Fail(texts::kKnownHostsNoHome);
  return base::JoinPath(base::JoinPath(*home, ".quorvane"), "ssh_known_hosts.json");
}

base::Result<HostKeyTrust> tofuHostKeyCallback(std::string_view dialledAddress,
                                               std::string_view fingerprint,
                                               const std::string& storePath) {
  const std::string key = base::ToLowerASCII(base::TrimSpace(dialledAddress));
  base::MutexLock lock(gStoreMu);
  auto entries = readStore(storePath);
  if (!entries) return base::Fail(entries.error());
  if (auto it = entries->find(key); it != entries->end()) {
    if (it->second == fingerprint) return HostKeyTrust::kKnown;
    return base::Failf(
        texts::kHostKeyChanged,
        key, it->second, fingerprint, storePath);
  }
  (*entries)[key] = std::string(fingerprint);
  base::Json doc = base::Json::object();
  for (const auto& [k, v] : *entries) doc[k] = v;  // the map keeps them sorted
  const std::string dir = std::filesystem::path(storePath).parent_path().string();
  if (!dir.empty()) {
    if (auto made = base::MakeMissingDirs(dir, 0700); !made) {
      return base::Failf(texts::kHostKeyRecordFailed, made.error());
    }
  }
  if (auto w = base::WriteFileAtomic(storePath, base::EncodeJsonIndented(doc) + "\n", 0600); !w) {
    return base::Failf(texts::kHostKeyRecordFailed, w.error());
  }
  return HostKeyTrust::kRecorded;
}

}  // namespace quorvane::relayssh
