#include "provider/agents/acp_agents_detect.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "platform/dirs.h"

namespace quorvane::provider {
namespace {

// The folder a Windows variable names; "" when unset or blank.
std::string envFolder(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr || base::TrimSpace(v).empty()) return "";
  return v;
}

std::string homeFolder() {
  auto home = platform::HomeDir();
  return home ? *home : "";
}

void addUnder(std::vector<std::string>& out, const std::string& root,
              std::initializer_list<const char*> rests) {
  if (root.empty()) return;
  for (const char* rest : rests) out.push_back(base::JoinPath(root, rest));
}

std::optional<base::TimePoint> mtimeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                             st.st_mtim.tv_nsec);
}

// A session id that names one file or folder inside the data directory.
bool plainSessionId(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

DetectedBinary detectAntigravity(DetectionCache& cache) {
  DetectedBinary found = cache.detect({"agy", "agy.exe"});
  if (!found.path.empty()) return found;
  std::vector<std::string> candidates;
  addUnder(candidates, envFolder("LOCALAPPDATA"), {"agy/bin/agy.exe"});
  addUnder(candidates, homeFolder(), {".local/bin/agy"});
  for (const std::string& c : candidates) {
    if (base::FileExists(c)) return cache.detect({c});
  }
  return {};
}

DetectedBinary detectOpenCode(DetectionCache& cache) {
  DetectedBinary found =
      cache.detect({"opencode", "opencode.cmd", "opencode.exe", "opencode-cli.exe"});
  if (!found.path.empty()) return found;
  std::vector<std::string> candidates;
  addUnder(candidates, envFolder("LOCALAPPDATA"),
           {"Programs/@opencode-aidesktop/resources/opencode-cli.exe",
            "Programs/OpenCode/resources/opencode-cli.exe"});
  // The installer's folder holds opencode.exe on Windows and opencode elsewhere.
  addUnder(candidates, homeFolder(), {".opencode/bin/opencode.exe", ".opencode/bin/opencode"});
  for (const std::string& c : candidates) {
    if (!base::FileExists(c)) continue;
    found = cache.detect({c});
    if (!found.path.empty()) return found;
    return {c, ""};
  }
  return {};
}

base::TimePoint agyDiskMtime(const std::string& home, std::string_view dataDir,
                             std::string_view sessionId) {
  const std::string_view id = base::TrimSpace(sessionId);
  if (base::TrimSpace(home).empty() || !plainSessionId(id)) return {};
  if (dataDir != kAgyDataDir && dataDir != kAgyCliDataDir) return {};
  const std::string root = base::JoinPath(base::JoinPath(home, ".gemini"), dataDir);
  const std::string sid(id);
  base::TimePoint latest{};
  for (const std::string& path :
       {root + "/conversations/" + sid + ".pb",
        root + "/brain/" + sid + "/.system_generated/logs/transcript.jsonl"}) {
    if (auto t = mtimeOf(path); t && *t > latest) latest = *t;
  }
  return latest;
}

base::TimePoint agyDiskMtime(std::string_view dataDir, std::string_view sessionId) {
  return agyDiskMtime(homeFolder(), dataDir, sessionId);
}

std::string firstNonEmpty(const base::Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return "";
  for (std::string_view key : keys) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    if (!base::TrimSpace(text).empty()) return text;
  }
  return "";
}

}  // namespace quorvane::provider
