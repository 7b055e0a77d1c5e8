#pragma once
// The user's folders: home, the bridge's data directory, temporary, runtime and configuration
// folders, and the working directory.

#include <string>

#include "base/error.h"

namespace quorvane::platform {

// $HOME when set and non-empty, else the home folder of the user's account entry. An error
// when neither gives a folder.
base::Result<std::string> HomeDir();
// "<home>/.quorvane"; the relative ".quorvane" when the home folder is unknown.
std::string DataDir();
// $TMPDIR when set and non-empty, else "/tmp".
std::string TempDir();
// $XDG_RUNTIME_DIR when set and non-empty, else TempDir().
std::string RuntimeDir();
// $XDG_CONFIG_HOME when set and non-empty, else "<home>/.config"; the relative ".config" when
// the home folder is unknown.
std::string ConfigDir();
// The process's current working directory.
base::Result<std::string> WorkingDir();

}  // namespace quorvane::platform
