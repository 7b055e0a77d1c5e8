#pragma once
// Opening a file beneath a folder without ever leaving it: neither "..", an absolute path nor a
// link may lead out.

#include <string_view>

namespace quorvane::platform {

// Opens `relative` beneath the folder `dirFd` with `flags` (O_CLOEXEC is always added). Links
// inside the folder are followed as long as they stay in it. Uses the kernel's beneath-resolution
// where it has one, else OpenBeneathByWalk. Returns the descriptor, or -1 with errno set: EXDEV
// when the path would leave the folder (a loop of links or a /proc magic link counts as leaving),
// ENOENT when something is missing, another errno else.
int OpenBeneath(int dirFd, std::string_view relative, int flags);

// The portable form: the path taken element by element, each folder opened with O_NOFOLLOW, ".."
// and absolute paths refused; a link anywhere on the path is refused (EXDEV) since it cannot be
// checked without following it.
int OpenBeneathByWalk(int dirFd, std::string_view relative, int flags);

// Removes the file, link (never what it points to) or empty folder at `relative` beneath the
// folder `dirFd`. The folder that holds it is reached as OpenBeneath reaches a file, so a link on
// the way that leads out gives EXDEV and nothing is removed. Returns 0, or -1 with errno set as
// OpenBeneath does; EINVAL when the path names the folder itself or ends in "." or "..".
int RemoveBeneath(int dirFd, std::string_view relative);

}  // namespace quorvane::platform
