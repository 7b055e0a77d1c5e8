#pragma once
// Unpacking the managed runtimes' archives (zip, tar.gz, tar.xz) into a staging folder.
//
// libarchive reads; this code writes. Every entry is created relative to the target folder's
// descriptor with O_NOFOLLOW on each path component, so nothing is ever written through a link,
// an extracted one included: an entry beneath a link ("q" -> ".", "p" -> "q/..", then "p/evil")
// fails with "archive path escapes target: <name>". Backslashes count as separators; absolute,
// "..", drive ("C:/", "C:") and network names are refused; file modes are masked to 0777 (plus
// owner read and write); a zip's symbolic links follow the tar link rule; hard links, devices
// and other types are skipped. What an archive unpacks to is bounded in total and per archive
// byte: past the bound the unpacking stops with "压缩包解压后超过 <n> MB 的上限（...），...".

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::provider {

// The entry name without its first path element ("top/docs/a" -> "docs/a", "./top/bin/a" ->
// "bin/a"); "" for the top folder itself or a file directly at the top. Backslashes count as
// slashes.
std::string stripFirstComponent(std::string_view name);

// Where an entry lands: `target` joined with the cleaned name (both separators accepted, "."
// and ".." resolved); "" for an entry to skip (empty or "."); "unsafe archive entry path: <name>"
// for a name that climbs out or is absolute (a drive path "C:/x" or "C:x", or a network path).
base::Result<std::string> safeJoinDest(std::string_view target, std::string_view name);

// Unpacks a zip archive into `target` (made with its missing parents, 0755), dropping the
// archive's top folder when `stripTop`. Entries come in the order of the central directory; a
// zip without one (truncated, damaged) or that cannot be opened: "ZIP 压缩包损坏或无法打开:
// <cause>". Files get their Unix permission bits (masked to 0777) plus 0600, folders 0755.
// Refused names and links fail with the messages above and stop at that entry; what was written
// stays (callers delete the staging folder). A read failure later in the archive is an error too.
base::Status extractZipStripTop(const std::string& archive, const std::string& target,
                                bool stripTop);

// Unpacks a gzip- (or xz-) compressed tar archive into `target`, always dropping the top
// folder. The archive file that cannot be opened: "open <path>: <cause>"; a bad compressed or
// tar header at the start: "TAR.GZ 压缩包损坏: <cause>"; a damaged entry later on: libarchive's
// text. A file without permission bits gets 0644. A link whose target, read from the link's own
// folder, leaves `target` (or is absolute) fails "archive path escapes target: <name>"; one that
// stays is made, replacing a file at its place (a link that cannot be made is passed over).
base::Status extractTarGzStripTop(const std::string& archive, const std::string& target);

}  // namespace quorvane::provider
