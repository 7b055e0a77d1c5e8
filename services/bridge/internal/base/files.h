#pragma once
// Files of the data directory: owner-only folders (0700) and files (0600, also when the file
// already existed), atomic replacement (a temporary file, fsync, rename), the start-up removal of
// temporary files an ended process left, and moving a corrupt file aside.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace quorvane::base {

// Creates the directory and missing parents with `mode`; forces `mode` on the last element
// also when it already existed.
Status MakeDirs(const std::string& path, mode_t mode = 0700);
// Creates the missing folders of `path` with `mode`; folders that exist keep their mode.
Status MakeMissingDirs(const std::string& path, mode_t mode);
// The most bytes one read of a data-folder file takes in: far past anything the bridge's own
// settings and tables write, small enough that a planted file cannot fill the memory.
inline constexpr size_t kDataFileLimit = size_t{256} << 20;
// Reads a file that the bridge does not own (an agent's cache or profile, the autostart entry, a
// key file, /etc/environment): links are followed, and otherwise as ReadDataFile, so that a
// FIFO, folder or device in its place fails at once instead of holding the reader.
Result<std::string> ReadFile(const std::string& path, size_t limit = kDataFileLimit);
// Reads a file of the data folder: opened without blocking and without following a link, read
// only when it is a regular file and only up to `limit` bytes. A missing file fails with
// kNotFound, a link, folder, FIFO or device with kNotAFile, a longer file with kTooLarge; each
// message names the file. Every store and settings file of the data folder is read here.
Result<std::string> ReadDataFile(const std::string& path, size_t limit = kDataFileLimit);
bool FileExists(const std::string& path);
// True when `path` names a directory; with `followLinks` false a link to one does not count.
bool IsDirectory(const std::string& path, bool followLinks = true);
// A name of its own for the temporary file of one save of `path`: "<path>.tmp.<pid>.<n>", <n>
// counting this process's saves. Every writer that replaces a file by renaming a temporary one
// over it takes its name here, so that RemoveLeftoverTemporaries finds what it left.
std::string TemporaryPath(const std::string& path);
// Writes TemporaryPath(path), fsyncs it, renames it over `path` and fsyncs the folder. Mode forced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Removes the temporary files that a process ending in the middle of a save left in `dir` (not
// its subfolders): regular files named "<name>.tmp.<pid>.<n>" whose process no longer runs, and
// the fixed "<name>.tmp" that earlier versions wrote. A file whose pid is alive stays, whoever
// holds that pid now; it goes at a later start. Gives how many were removed.
int RemoveLeftoverTemporaries(const std::string& dir);
// Truncates and writes `path` in place; mode forced also on an existing file.
Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode = 0600);
// Appends `data` to `path` (created with `mode`, never through a link) and fsyncs it. When
// the write or the sync fails, the file is cut back to the length it had, so that it never ends
// in part of `data`; an error names a file that may still hold some of it.
Status AppendFileSynced(const std::string& path, std::string_view data, mode_t mode = 0600);
// Renames `path` to "<path>.corrupt-<UTC time stamp>"; gives the new name.
Result<std::string> MoveAside(const std::string& path);
// The last element of a path without trailing separators ("" for none).
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace quorvane::base
