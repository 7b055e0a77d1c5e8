#pragma once
// Starting the program at log-on: an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/quorvane.desktop" (XDG_CONFIG_HOME defaults to ~/.config), whose
// Exec line names the executable that was running at start, with no arguments.

#include <string>

#include "base/error.h"

namespace quorvane::platform {

// Records the running executable's path (what /proc/self/exe names now). Call once at start,
// before anything could replace the file; a later call replaces the record.
void CaptureAutoStartExecutable();
// Records `path` as the executable (tests, and callers that captured it themselves).
void SetAutoStartExecutable(const std::string& path);

// The entry's path.
std::string AutoStartFilePath();

// True when the entry exists, is not Hidden and its Exec is not blank. Every failure reads as
// false.
bool GetAutoStart();
// On: writes the entry atomically (folders made as needed). Off: deletes it; a missing entry is
// a success.
base::Status SetAutoStart(bool on);

// The Exec value for `path`: the path as one quoted argument by the Desktop Entry rules
// (quoting, then the string escapes, "%" doubled).
std::string desktopExecValue(const std::string& path);

}  // namespace quorvane::platform
