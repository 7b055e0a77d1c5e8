#pragma once
// The files Antigravity leaves in a session's folder: the listing for the session list and the
// opened session, and the confined open behind the device's artifact reads.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discovery/line_file.h"
#include "discovery/records.h"

namespace quorvane::discovery {

// The documents, images and videos of a session folder, newest first: files directly in it, in
// its subfolders and in theirs, but not in folders named "scratch" or beginning with ".", not
// files beginning with "." or of kind "file", and no links. Never fails: an unreadable folder
// gives an empty list.
std::vector<ArtifactItem> ScanArtifacts(const std::string& sessionDir);

// The relative path of an artifact ("/" or "\" between elements) made clean: repeated
// separators and "." elements gone, each ".." taking the element before it (at the top of a path
// that began with a separator, nothing). Fails with "invalid artifact path" for a path that
// comes to nothing, begins with "..", holds a NUL, or names a drive ("C:\", "C:/") or a network
// share ("\\host\share"). The result has "/" between its elements.
base::Result<std::string> CleanArtifactPath(std::string_view relative);

// The full path of an artifact inside the session folder, or "invalid artifact path" /
// "artifact outside session dir".
base::Result<std::string> ResolveSafeArtifactPath(const std::string& sessionDir,
                                                  std::string_view relative);

enum class ArtifactErrorKind {
  kInvalidPath,  // "invalid artifact path"
  kOutside,      // "artifact outside session dir": a link leads out of the session folder
  kNotFound,     // "artifact not found": missing, or no access
  kNotAFile,     // "not a file": a folder, FIFO, device, ...
};

struct ArtifactError {
  ArtifactErrorKind kind;
  std::string message;
};

struct ArtifactFile {
  OpenFile file;
  std::string name;  // the last element of the cleaned path
};

// Opens an artifact for reading without leaving the session folder: links inside it may lead
// elsewhere inside it, never out, and the session folder itself is not followed when it is a
// link ("artifact outside session dir"). Only regular files open, and the open never blocks.
std::expected<ArtifactFile, ArtifactError> OpenArtifact(const std::string& sessionDir,
                                                        std::string_view relative);

}  // namespace quorvane::discovery
