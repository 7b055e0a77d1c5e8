#pragma once
// The agents' known install locations outside the search path: desktop applications and the
// launchers their installers leave. Each is built from the user's folders (the home folder and
// the Windows folder variables LOCALAPPDATA, APPDATA and ProgramFiles); a location whose folder
// variable is unset is skipped, so on a system without those folders they simply find nothing.

#include <string>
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

}  // namespace quorvane::provider
