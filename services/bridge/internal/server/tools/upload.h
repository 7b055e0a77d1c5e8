#pragma once
// Image uploads: stored in an uploads folder of the workspace (or a private folder of this
// user under the temporary folder), never through a link and never over an existing file.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace quorvane::server {

inline constexpr size_t kUploadLimit = 8 << 20;

// ".png", ".jpg", ".jpeg", ".webp" or ".gif" from the device's file name; ".png" otherwise.
std::string uploadExtension(std::string_view fileName);

// The uploads folder for a workspace directory (empty: none): "<dir>/.quorvane_uploads", or,
// when there is no directory or that folder cannot be made or is a link, the private
// "<temp>/quorvane_uploads-<uid>" (0700, ours).
base::Result<std::string> makeUploadsDir(const std::string& workspace);

struct StoredUpload {
  std::string path;
  std::string fileName;
};
// Writes `data` as a new file "img_<unix ms><ext>" (a counter is added on a clash), mode 0600,
// created exclusively and without following links.
base::Result<StoredUpload> storeUpload(const std::string& uploadsDir, std::string_view ext,
                                       std::string_view data, base::TimePoint now);

// Removes the files (not folders) of `dir` last modified more than 24 hours before `now`.
void pruneOldUploads(const std::string& dir, base::TimePoint now);

}  // namespace quorvane::server
