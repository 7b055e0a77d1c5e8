#pragma once
// The agent terminal: a terminal window that runs an agent's log-in command from its catalog row.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::provider {

// Opens a terminal window (x-terminal-emulator, in a session of its own) in `dir` (the home
// folder when it is not a directory) titled "Quorvane CLI - <ID>" that shows a banner and runs
// the agent's log-in command, then stays open with a shell; an empty id opens the general
// terminal "Quorvane CLI". The command's words are handed over as arguments, never as script
// text. Succeeds once the terminal has started; a background wait reaps it. Fails with
// "不支持打开该智能体终端: %s" for an id without a catalog row, without DISPLAY and
// WAYLAND_DISPLAY, or when the terminal cannot start.
base::Status OpenProviderTerminal(std::string_view id, std::string_view dir);

// The text made safe to place inside a command line: quotes, "%", CR and LF removed, "&", "|",
// "<" and ">" made blanks, trimmed.
std::string sanitizeCmdArg(std::string_view text);

}  // namespace quorvane::provider
