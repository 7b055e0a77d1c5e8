#include "server/settings/launch_config.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"

namespace quorvane::server {

namespace {
// The launch-file lock: orders every read-merge-write of launch.json in this process.
std::mutex& launchFileMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

LaunchConfig loadLaunchConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return {};
  auto dirs = base::JsonString(*doc, "allowDir");
  auto port = base::JsonInt(*doc, "listenPort");
  if (!dirs || !port) return {};
  return LaunchConfig{std::string(base::TrimSpace(*dirs)), *port};
}

base::Status mergeLaunchConfig(const std::string& path,
                               const std::function<void(base::Json&)>& edit) {
  std::lock_guard lock(launchFileMu());
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return st;
  }
  base::Json doc = base::Json::object();
  if (base::FileExists(path)) {
    auto text = base::ReadFile(path);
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
