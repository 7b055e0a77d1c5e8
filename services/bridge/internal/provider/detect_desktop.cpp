#include "provider/detect_desktop.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "platform/dirs.h"

namespace quorvane::provider {
namespace {

// The folder a variable names; "HOME" is the user's home folder. Empty when unknown.
std::string folder(const char* variable) {
  if (std::string_view(variable) == "HOME") {
    auto home = platform::HomeDir();
    return home ? *home : "";
  }
  const char* v = std::getenv(variable);
  if (v == nullptr || base::TrimSpace(v).empty()) return "";
  return v;
}

// Appends "<folder>/<rest>" for each rest when the folder is known.
void addUnder(std::vector<std::string>& out, const char* variable,
              std::initializer_list<const char*> rests) {
  const std::string root = folder(variable);
  if (root.empty()) return;
  for (const char* rest : rests) out.push_back(base::JoinPath(root, rest));
}

bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::vector<std::string> detectCodexDesktopPaths() {
  // The Windows app-package repository has no counterpart here; the per-user programs folder
  // does.
  std::vector<std::string> candidates;
  addUnder(candidates, "LOCALAPPDATA", {"Programs/Codex/bin/codex.exe"});
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (isFile(c)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> detectDshDesktopPaths() {
  std::vector<std::string> out;
  addUnder(out, "LOCALAPPDATA",
           {"Programs/DeepSeek Harness/resources/runtime/cli/bin/dsh.cmd",
            "Programs/DeepseekHarness/resources/runtime/cli/bin/dsh.cmd"});
  addUnder(out, "ProgramFiles", {"DeepSeek Harness/resources/runtime/cli/bin/dsh.cmd"});
  addUnder(out, "APPDATA", {"npm/dsh.cmd", "npm/dsh.exe"});
  return out;
}

std::vector<std::string> workbuddyLauncherPaths() {
  std::vector<std::string> out;
  addUnder(out, "APPDATA", {"npm/codebuddy.cmd", "npm/codebuddy.exe"});
  addUnder(out, "HOME", {".workbuddy/binaries/node/versions/current/codebuddy.cmd"});
  return out;
}

std::vector<std::string> workbuddyDesktopScripts() {
  constexpr const char* kScript = "resources/app.asar.unpacked/cli/dist/codebuddy-lite-wb.mjs";
  std::vector<std::string> roots;
  addUnder(roots, "ProgramFiles", {"Tencent/WorkBuddyAI"});
  addUnder(roots, "LOCALAPPDATA", {"Programs/WorkBuddyAI", "Programs/Tencent/WorkBuddyAI"});
  for (auto& r : roots) r = base::JoinPath(r, kScript);
  return roots;
}

std::vector<std::string> desktopMarkers(const std::string& id) {
  std::vector<std::string> out;
  if (id == "claude") {
    addUnder(out, "LOCALAPPDATA",
             {"AnthropicClaude/claude.exe", "Programs/claude-desktop/Claude.exe"});
    out.push_back("/Applications/Claude.app");
  } else if (id == "opencode") {
    addUnder(out, "LOCALAPPDATA", {"Programs/OpenCode/OpenCode.exe", "OpenCode/OpenCode.exe"});
    out.push_back("/Applications/OpenCode.app");
  } else if (id == "workbuddy") {
    addUnder(out, "HOME", {".workbuddy"});
    addUnder(out, "LOCALAPPDATA", {"Programs/WorkBuddy/WorkBuddy.exe", "WorkBuddy/WorkBuddy.exe"});
    addUnder(out, "ProgramFiles", {"WorkBuddy/WorkBuddy.exe"});
    out.push_back("/Applications/WorkBuddy.app");
  } else if (id == "antigravity") {
    addUnder(out, "HOME", {".gemini/antigravity/conversation_summaries.db"});
    addUnder(out, "LOCALAPPDATA", {"Programs/Antigravity/Antigravity.exe"});
    out.push_back("/Applications/Antigravity.app");
  }
  return out;
}

}  // namespace quorvane::provider
