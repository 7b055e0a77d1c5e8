#include "server/settings/launch_config.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace quorvane::server {

namespace {
// The launch-file lock: orders every read-merge-write of launch.json in this process.
base::Mutex& launchFileMu() {
  static base::Mutex mu;
  return mu;
}
}  // namespace

namespace {

// Why the text of the launch file does not decode; empty when it does.
std::string launchFileFault(const base::Result<std::string>& text, LaunchConfig& out) {
  if (!text) return text.error().Message();
  // The parser's message may quote the text, which holds the relay secret: never logged.
  auto doc = base::ParseJson(*text);
  if (!doc) return "not JSON";
  if (!doc->is_object()) return "not a JSON object";
  auto dirs = base::JsonString(*doc, "allowDir");
  if (!dirs) return dirs.error().Message();
  auto port = base::JsonInt(*doc, "listenPort");
  if (!port) return port.error().Message();
  // Written by every save of the folders: a value of another type is a damaged file as well.
  for (const char* key : {"relay", "secret", "node"}) {
    if (auto v = base::JsonString(*doc, key); !v) return v.error().Message();
  }
  out.allowDir = std::string(base::TrimSpace(*dirs));
  out.listenPort = *port;
  return "";
}

// Reads the file into `out`; why it does not decode, empty when it does or is missing.
std::string readLaunchFile(const std::string& path, LaunchConfig& out) {
  auto text = base::ReadDataFile(path);
  if (!text && text.error().Is(base::ErrorKind::kNotFound)) return "";
  return launchFileFault(text, out);
}

}  // namespace

LaunchConfig loadLaunchConfig(const std::string& path) {
  base::MutexLock lock(launchFileMu());
  LaunchConfig cfg;
  const std::string fault = readLaunchFile(path, cfg);
  if (fault.empty()) return cfg;
  LaunchConfig none;
  if (auto moved = base::MoveAside(path); moved) {
    none.damaged = fmt::format("{} could not be read as launch settings ({}); moved aside to {}",
                               path, fault, *moved);
  } else {
    none.damaged = fmt::format("{} could not be read as launch settings ({}) and cannot be moved "
                               "aside: {}",
                               path, fault, moved.error().Message());
  }
  return none;
}

LaunchConfig peekLaunchConfig(const std::string& path) {
  base::MutexLock lock(launchFileMu());
  LaunchConfig cfg;
  if (!readLaunchFile(path, cfg).empty()) return {};
  return cfg;
}

base::Status mergeLaunchConfig(const std::string& path,
                               const std::function<void(base::Json&)>& edit) {
  base::MutexLock lock(launchFileMu());
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  }
  base::Json doc = base::Json::object();
  if (base::FileExists(path)) {
    auto text = base::ReadDataFile(path);
    if (!text) return base::Fail(text.error());
    auto parsed = base::ParseJson(*text);
    if (parsed && parsed->is_object()) {
      doc = std::move(*parsed);
    } else if (auto moved = base::MoveAside(path); !moved) {
      return base::Fail(moved.error());
    }
  }
  edit(doc);
  // Written through a temporary file: a failed write never leaves a half-written launch file.
  return base::WriteFileAtomic(path, base::EncodeJsonIndented(base::SortKeys(doc)), 0600);
}

}  // namespace quorvane::server
