#include "provider/agents/dsh_account.h"

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "platform/dirs.h"
#include "provider/agents/texts.h"
#include "provider/detect/detect_desktop.h"

namespace quorvane::provider {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

std::string profileFile(const std::string& home, std::string_view profile) {
  return base::JoinPath(base::JoinPath(base::JoinPath(home, ".dsh/profiles"), profile),
                        "cordis.patch.yml");
}

}  // namespace

DshWebAccount parseDshWebAccountConfig(std::string_view text) {
  DshWebAccount out;
  for (const std::string& raw : base::Split(text, '\n')) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
    const std::string_view value = trimQuotes(base::TrimSpace(line.substr(colon + 1)));
    if (key == "provider" && base::EqualFoldASCII(value, "deepseek-account")) {
      out.usesAccount = true;
    } else if (key == "model" && out.model.empty() && !value.empty()) {
      out.model = std::string(value);
    }
  }
  if (out.model.empty()) out.model = "deepseek-flash";
  return out;
}

std::string dshACPProfileContent(std::string_view model) {
  std::string out(kDshManagedMarker);
  out += "\n- id: acp\n  config:\n    provider: deepseek-account\n    model: ";
  out.append(model);
  out.push_back('\n');
  return out;
}

bool syncDshWebAccountToACP(const std::string& home, bool hasApiKey) {
  if (hasApiKey || base::TrimSpace(home).empty()) return false;
  auto web = base::ReadFile(profileFile(home, "web"));
  if (!web) return false;
  const DshWebAccount account = parseDshWebAccountConfig(*web);
  if (!account.usesAccount) return false;

  const std::string acpPath = profileFile(home, "acp");
  auto current = base::ReadFile(acpPath);
  if (current) {
    if (contains(base::ToLowerASCII(*current), "provider:") &&
        !contains(*current, kDshManagedMarker)) {
      return false;  // the user's own file
    }
  } else if (current.error().Kind() != base::ErrorKind::kNotFound) {
    // A file that is there but cannot be read may be the user's own: never replace it unseen.
    return false;
  }
  const std::string content = dshACPProfileContent(account.model);
  if (current && *current == content) return false;

  if (!base::MakeMissingDirs(base::JoinPath(home, ".dsh/profiles/acp"), 0755)) return false;
  return base::WriteFileAtomic(acpPath, content, 0600).has_value();
}

bool syncDshHostAccount() {
  auto home = platform::HomeDir();
  const char* key = std::getenv("DEEPSEEK_API_KEY");
  const bool hasApiKey = key != nullptr && !base::TrimSpace(key).empty();
  return syncDshWebAccountToACP(home ? *home : "", hasApiKey);
}

base::Error dshAuthError(const base::Error& cause) {
  return base::Error(base::Say(texts::kDshAuthHint, cause), base::ErrorKind::kUnauthenticated, cause);
}

bool isDshAuthError(const base::Error& err) {
  return err.Kind() == base::ErrorKind::kUnauthenticated;
}

base::Error formatDshError(const base::Error& err) {
  if (isDshAuthError(err)) return err;
  const std::string lower = base::ToLowerASCII(err.Message());
  for (std::string_view sign :
       {"no api key for provider route", "deepseek-official", "not logged in", "unauthorized"}) {
    if (contains(lower, sign)) return dshAuthError(err);
  }
  return err;
}

std::optional<base::Error> formatDshError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  return formatDshError(*err);
}

std::string normalizeDshEffort(std::string_view effort) {
  const std::string e = base::ToLowerASCII(base::TrimSpace(effort));
  if (e == "off" || e == "none") return "off";
  if (e == "low") return "low";
  if (e == "medium" || e == "high") return "high";
  if (e == "max" || e == "xhigh") return "max";
  return "";
}

DetectedBinary detectDsh(DetectionCache& cache) {
  DetectedBinary found = cache.detect({"dsh", "dsh.cmd", "dsh.exe"});
  if (!found.path.empty()) return found;
  for (const std::string& candidate : detectDshDesktopPaths()) {
    if (candidate.empty() || !base::FileExists(candidate)) continue;
    found = cache.detect({candidate});
    if (!found.path.empty()) return found;
    return {candidate, ""};
  }
  return {};
}

}  // namespace quorvane::provider
