// The artifact read route: one chunk of one file of an Antigravity session, base64 in a sealed
// reply. Every path is resolved beneath the session folder; only regular files are read.

#include "server/tools/artifact_routes.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "discovery/antigravity/antigravity_internal.h"
#include "discovery/artifacts.h"
#include "discovery/records.h"
#include "server/kit/body.h"

namespace quorvane::server {
namespace {

int statusFor(discovery::ArtifactErrorKind kind) {
  switch (kind) {
    case discovery::ArtifactErrorKind::kInvalidPath:
    case discovery::ArtifactErrorKind::kOutside:
      return 403;
    case discovery::ArtifactErrorKind::kNotFound:
      return 404;
    case discovery::ArtifactErrorKind::kNotAFile:
      return 400;
  }
  return 500;
}

HandlerResult handleReadArtifact(const std::string& brainDir, httpx::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string_view prefix = discovery::kAntigravityPrefix;
  if (id.size() < prefix.size() || !id.starts_with(prefix)) {
    return HttpFail(404, "artifacts only available for Antigravity sessions");
  }
  const std::string conversation = id.substr(prefix.size());
  if (!discovery::IsSafeSessionID(conversation)) return HttpFail(400, "invalid session id");

  auto body = readEncryptedJSON(r);
  if (!body) return HttpFail(400, "path required");
  std::string path;
  int64_t offset = 0, limit = 0;
  if (!Fields(*body).Object().Text("path", &path).Int("offset", &offset).Int("limit", &limit).ok() ||
      !body->is_object() || path.empty()) {
    return HttpFail(400, "path required");
  }
  if (limit < 1 || limit > kArtifactReadMax) limit = kArtifactReadDefault;

  if (brainDir.empty()) return HttpFail(404, "artifact not found");
  const std::string sessionDir = discovery::agySessionDir(brainDir, conversation);
  auto opened = discovery::OpenArtifact(sessionDir, path);
  if (!opened) return HttpFail(statusFor(opened.error().kind), opened.error().message);

  const int64_t size = opened->file.stat().size;
  // A position the file cannot take (beyond what its file system allows) is refused.
  if (offset > 0 && ::lseek(opened->file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return HttpFail(400, "invalid offset");
  }
  std::string data;
  if (offset < size) {
    auto chunk = opened->file.ReadAt(offset > 0 ? offset : 0, static_cast<size_t>(limit));
    if (!chunk) return HttpFail(500, "read failed");
    data = std::move(*chunk);
  }
  const auto read = static_cast<int64_t>(data.size());
  base::Json reply = base::Json::object();
  reply["name"] = opened->name;
  reply["path"] = path;
  reply["size"] = size;
  reply["offset"] = offset;
  reply["read"] = read;
  // offset + read >= size, without overflowing for an offset near the largest value.
  reply["eof"] = offset >= size - read;
  reply["dataB64"] = base::EncodeBase64Std(data);
  return Reply::JSON(std::move(reply));
}

}  // namespace

void AddArtifactRoutes(RouteTable& table, std::string brainDir) {
  table.Add({{"POST", "/api/v1/sessions/{id}/artifact", Access::kSigned,
              [dir = std::move(brainDir)](httpx::ResponseWriter&, httpx::Request& r) {
                return handleReadArtifact(dir, r);
              }}});
}

}  // namespace quorvane::server
