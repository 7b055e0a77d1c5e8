#include "provider/detect/detect_desktop.h"

#include <cstdlib>
#include <filesystem>
#include <set>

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

// A parsed value of a desktop entry: the escapes \s \n \t \r \\ of the format undone.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    switch (v[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      default: out.push_back(v[i]); break;
    }
  }
  return out;
}

// The words of an Exec value up to the program: a quoted word keeps its blanks (with \" \` \$
// \\ escapes), "env NAME=value ..." is looked through to the program it runs.
std::string execProgram(std::string_view exec) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < exec.size()) {
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i >= exec.size()) break;
    std::string word;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        word.push_back(exec[i]);
      }
      ++i;  // past the closing quote
    } else {
      while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') word.push_back(exec[i++]);
    }
    const std::string base = base::BaseName(word);
    if (words.empty() && base == "env") {
      words.push_back(word);
      continue;
    }
    if (!words.empty() && word.find('=') != std::string::npos && word.front() != '/') continue;
    return base;
  }
  return "";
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

namespace {

// The agents' desktop apps in the application menu. The ids and launcher names are those their
// Linux packages (deb, rpm, AppImage, Flatpak) use or are likely to use; a match on either shows
// the app. The command-line programs stay out (see DesktopAppNames).
const std::map<std::string, DesktopAppNames, std::less<>>& desktopAppTable() {
  static const std::map<std::string, DesktopAppNames, std::less<>> kTable = {
      // The Codex desktop app (ChatGPT's coding app).
      {"codex", {{"codex-desktop", "com.openai.codex", "openai-codex", "chatgpt", "com.openai.chatgpt"},
                 {"codex-desktop", "chatgpt"}}},
      // Claude for desktop (community Linux builds install "claude-desktop").
      {"claude", {{"claude-desktop", "com.anthropic.claude", "com.anthropic.claude-desktop"},
                  {"claude-desktop"}}},
      // The OpenCode desktop app.
      {"opencode", {{"opencode-desktop", "ai.opencode.desktop", "ai.opencode.opencode"},
                    {"opencode-desktop"}}},
      // WorkBuddy's desktop app.
      {"workbuddy", {{"workbuddy", "com.tencent.workbuddy"}, {"workbuddy"}}},
      // Antigravity's editor (its command line is "agy").
      {"antigravity", {{"antigravity", "google-antigravity", "com.google.antigravity"},
                       {"antigravity"}}},
      // DeepSeek Harness's desktop app (its command line is "dsh").
      {"dsh", {{"deepseek-harness", "dsh-desk", "com.deepseek.harness"},
               {"deepseek-harness", "dsh-desk"}}},
  };
  return kTable;
}

constexpr uintmax_t kMaxDesktopFile = 256 * 1024;  // larger files are no desktop entries

std::string xdgDir(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr) return "";
  std::string_view t = base::TrimSpace(v);
  return (!t.empty() && t.front() == '/') ? std::string(t) : "";
}

}  // namespace

const DesktopAppNames* desktopAppNames(std::string_view id) {
  const auto& table = desktopAppTable();
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> desktopAppAgents() {
  std::vector<std::string> out;
  for (const auto& [id, names] : desktopAppTable()) out.push_back(id);
  return out;
}

std::vector<std::string> xdgApplicationDirs() {
  std::vector<std::string> out;
  std::string dataHome = xdgDir("XDG_DATA_HOME");
  if (dataHome.empty()) {
    const std::string home = folder("HOME");
    if (!home.empty()) dataHome = base::JoinPath(home, ".local/share");
  }
  if (!dataHome.empty()) out.push_back(base::JoinPath(dataHome, "applications"));
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr ? std::string(base::TrimSpace(dirs)) : "";
  if (list.empty()) list = "/usr/local/share:/usr/share";
  for (const std::string& d : base::Split(list, ':')) {
    if (d.empty() || d.front() != '/') continue;  // relative entries are ignored
    std::string apps = base::JoinPath(d, "applications");
    bool seen = false;
    for (const auto& o : out) seen = seen || o == apps;
    if (!seen) out.push_back(std::move(apps));
  }
  return out;
}

DesktopEntry parseDesktopEntry(std::string_view text) {
  DesktopEntry entry;
  bool inGroup = false;
  for (const std::string& raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    const std::string value = unescapeValue(base::TrimSpace(line.substr(eq + 1)));
    if (key == "Type") {
      entry.type = value;
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    } else if (key == "Terminal") {
      entry.terminal = value == "true";
    } else if (key == "Exec") {
      std::string program = base::ToLowerASCII(execProgram(value));
      if (base::EndsWith(program, ".appimage")) program.resize(program.size() - 9);
      entry.program = std::move(program);
    }
  }
  return entry;
}

std::map<std::string, std::string> scanDesktopEntries(const std::vector<std::string>& dirs) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> found;
  std::set<std::string> seenIds;  // file ids already decided by a folder of higher precedence
  const auto& table = desktopAppTable();
  for (const std::string& dir : dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it.depth() > 3) {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path& path = it->path();
      if (path.extension() != ".desktop") continue;
      std::error_code fileEc;
      if (!it->is_regular_file(fileEc) || it->file_size(fileEc) > kMaxDesktopFile || fileEc) {
        continue;
      }
      std::string fileId = path.lexically_relative(dir).replace_extension().generic_string();
      for (char& c : fileId) {
        if (c == '/') c = '-';
      }
      fileId = base::ToLowerASCII(fileId);
      if (!seenIds.insert(fileId).second) continue;
      auto text = base::ReadFile(path.string());
      if (!text) continue;
      const DesktopEntry entry = parseDesktopEntry(*text);
      if (entry.type != "Application" || entry.hidden || entry.terminal) continue;
      for (const auto& [id, names] : table) {
        if (found.count(id) != 0) continue;
        bool match = false;
        for (const auto& f : names.fileIds) match = match || f == fileId;
        for (const auto& p : names.programs) {
          match = match || (!entry.program.empty() && p == entry.program);
        }
        if (match) found[id] = path.string();
      }
    }
  }
  return found;
}

}  // namespace quorvane::provider
