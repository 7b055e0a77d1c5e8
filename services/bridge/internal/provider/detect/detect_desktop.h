#pragma once
// The agents' known install locations outside the search path: desktop applications and the
// launchers their installers leave. Each is built from the user's folders (the home folder and
// the Windows folder variables LOCALAPPDATA, APPDATA and ProgramFiles); a location whose folder
// variable is unset is skipped, so on a system without those folders they simply find nothing.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::provider {

// The Codex desktop executables that exist.
std::vector<std::string> detectCodexDesktopPaths();
// DeepSeek Harness's desktop and npm launchers, in the order they are tried; not tested for
// existence.
std::vector<std::string> detectDshDesktopPaths();
// WorkBuddy's npm and bundled-runtime launchers, in the order they are tried; not tested for
// existence.
std::vector<std::string> workbuddyLauncherPaths();
// WorkBuddy's command-line script inside its desktop application, per install root, in the
// order they are tried; not tested for existence.
std::vector<std::string> workbuddyDesktopScripts();
// The locations whose existence shows an agent's desktop application (Claude Code, OpenCode,
// WorkBuddy, Antigravity); empty for other ids.
std::vector<std::string> desktopMarkers(const std::string& id);

// ---- desktop entries (the XDG menu of installed applications) ----

// How an agent's desktop application shows in the application menu: the desktop file ids its
// packages install ("<id>.desktop", a file below a subfolder "a/b.desktop" has the id "a-b") and
// the program names its launcher runs (the base name of the first word of "Exec", any ".AppImage"
// ending dropped). Both compare in lower case. The agents' command-line programs ("codex",
// "claude", "opencode", "agy", "dsh", "codebuddy") are deliberately absent from the programs, so
// a launcher for a command line never counts as the desktop app.
struct DesktopAppNames {
  std::vector<std::string> fileIds;
  std::vector<std::string> programs;
};
// The names for an agent id (lower case); null for an agent without a desktop app.
const DesktopAppNames* desktopAppNames(std::string_view id);
// The agent ids that have DesktopAppNames.
std::vector<std::string> desktopAppAgents();

// The application folders in precedence order: $XDG_DATA_HOME/applications (default
// ~/.local/share/applications), then "<dir>/applications" for each absolute entry of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::string> xdgApplicationDirs();

// What one desktop entry file says, from its [Desktop Entry] group.
struct DesktopEntry {
  std::string type;     // "Application", "Link", ...
  bool hidden = false;  // Hidden=true: the entry counts as deleted
  bool terminal = false;
  std::string program;  // the base name of Exec's program, lower case, ".appimage" dropped
};
DesktopEntry parseDesktopEntry(std::string_view text);

// Scans the application folders (in precedence order; a file id's first occurrence decides, so a
// user's Hidden entry hides the system's) for entries of type Application that are neither
// Hidden nor run in a terminal, and gives for each agent id the path of the first entry that
// matches its names. Agents without a match are absent.
std::map<std::string, std::string> scanDesktopEntries(const std::vector<std::string>& dirs);

}  // namespace quorvane::provider
