#pragma once
// Advisory file locks and the few raw file operations that log rotation, the single-instance
// lock and the data folder's lock need.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvane::platform {

// Opens (creating with `mode`) for appending, close-on-exec, without blocking and without
// following a link; -1 on failure, also when the file is no regular file. Mode forced.
int OpenAppendOnly(const std::string& path, mode_t mode);
// Opens (creating with `mode`) for reading and writing, close-on-exec, without blocking and
// without following a link; -1 on failure (errno says why). The mode is forced on a regular file.
int OpenLockFile(const std::string& path, mode_t mode);
// True when the open file is a regular file.
bool IsRegularFile(int fd);
// Up to `max` bytes from the start of the open file (fewer at its end); empty on failure.
std::string ReadHead(int fd, size_t max);
bool TryLockExclusive(int fd);  // non-blocking
void LockShared(int fd);        // blocking; converts a held exclusive lock
void Unlock(int fd);
long long FileSize(int fd);
// Makes `text` the whole content of the open file (truncated, written from the start).
bool ReplaceContents(int fd, std::string_view text);
bool RenameFile(const std::string& from, const std::string& to);
void CloseFd(int fd);

}  // namespace quorvane::platform
