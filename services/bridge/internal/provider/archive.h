#pragma once
// Unpacking the managed runtimes' archives (zip, tar.gz, tar.xz) into a staging folder.
//
// libarchive reads; this code writes. Every entry is created relative to the target folder's
// descriptor with O_NOFOLLOW on each path component, so nothing is ever written through a link,
// an extracted one included: an entry beneath a link ("q" -> ".", "p" -> "q/..", then "p/evil")
// fails with "archive path escapes target: <name>". Absolute, "..", drive ("C:/") and backslash
// names are refused; file modes are masked to 0777 (plus owner read and write); a zip's symbolic
// links follow the tar link rule; hard links, devices and other types are skipped.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::provider {

// The entry name without its first path element ("top/docs/a" -> "docs/a", "./top/bin/a" ->
// "bin/a"); "" for the top folder itself or a file directly at the top. Backslashes count as
// slashes.
std::string stripFirstComponent(std::string_view name);

// The cleaned, relative path to write for an entry (both separators accepted, "." and ".."
// resolved): "" for an entry to skip (empty or "."); "unsafe archive entry path: <name>" for a
// name that climbs out or is absolute (a drive or network path too).
base::Result<std::string> safeJoinDest(std::string_view target, std::string_view name);

// Unpacks a zip archive into `target` (made with its parents, 0755), dropping the archive's top
// folder when `stripTop`. A damaged archive: "ZIP 压缩包损坏或无法打开: <cause>". Stops at the
// first refused entry; what was written stays (callers delete the staging folder).
base::Status extractZipStripTop(const std::string& archive, const std::string& target,
                                bool stripTop);

// Unpacks a gzip- (or xz-) compressed tar archive into `target`, always dropping the top
// folder. A bad compressed header: "TAR.GZ 压缩包损坏: <cause>".
base::Status extractTarGzStripTop(const std::string& archive, const std::string& target);

}  // namespace quorvane::provider
