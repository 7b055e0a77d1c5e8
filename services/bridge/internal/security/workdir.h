#pragma once
// The workspace check: a directory that a device asks to work in is accepted only when it lies
// inside one of the allowed directories, judged by where it really lies (links resolved), and is
// handed back in that canonical form.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::security {

// Fails with "no allowed workspace directory configured", "invalid workdir path" or
// "workdir is outside allowed whitelist". A blank workdir means the first allowed directory.
base::Result<std::string> ValidateWorkdir(std::string_view workdir,
                                          const std::vector<std::string>& allowed);

// The folder that an agent or command is about to run in: ValidateWorkdir's checks, and the
// folder must exist as a directory now. A session may be made for a folder that does not exist
// yet; nothing runs there until it does.
base::Result<std::string> ValidateRunDir(std::string_view workdir,
                                         const std::vector<std::string>& allowed);

// Succeeds when `dir` names an existing directory (links followed); otherwise fails with a
// message that names the folder and says what is wrong with it.
base::Status CheckRunDir(std::string_view dir);

// Absolute against the current directory, cleaned lexically, every link resolved. A path that
// does not exist (yet) is resolved up to its nearest existing ancestor and the missing elements
// appended. A path holding a NUL byte has no canonical form.
base::Result<std::string> canonicalPath(std::string_view path);

}  // namespace quorvane::security
