// The device's image upload route: errors are plain JSON, the reply is encrypted.

#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/dirs.h"
#include "security/workdir.h"
#include "server/server.h"
#include "server/upload.h"

namespace quorvane::server {

void Server::handleUploadAttachment(httpx::ResponseWriter& w, httpx::Request& r) {
  auto body = readEncryptedJSON(r);
  if (!body) {
    writePlainError(w, 400, body.error().Message());
    return;
  }
  auto fileName = base::JsonString(*body, "fileName");
  auto dataB64 = base::JsonString(*body, "dataB64");
  auto workdir = base::JsonString(*body, "workdir");
  for (const auto* f : {&fileName, &dataB64, &workdir}) {
    if (!*f) {
      writePlainError(w, 400, f->error().Message());
      return;
    }
  }
  auto data = base::DecodeBase64Std(base::TrimSpace(*dataB64));
  if (!data || data->empty()) {
    writePlainError(w, 400, "图片内容无效");
    return;
  }
  if (data->size() > kUploadLimit) {
    writePlainError(w, 413, "单张图片不能超过 8MB");
    return;
  }
  const std::string ext = uploadExtension(*fileName);

  std::vector<std::string> allowed = getAllowedDirs();
  std::string dir;
  if (std::string_view wd = base::TrimSpace(*workdir); !wd.empty()) {
    if (auto checked = security::ValidateWorkdir(wd, allowed)) dir = *checked;
  }
  if (dir.empty() && !allowed.empty()) dir = allowed.front();
  // With no workspace at all, the private temporary folder holds the upload.
  auto uploads = makeUploadsDir(dir);
  if (!uploads) {
    base::Logf("[upload] no uploads folder: {}", uploads.error().Message());
    writePlainError(w, 500, "保存图片失败");
    return;
  }
  try {
    std::thread([folder = *uploads] { pruneOldUploads(folder, base::Now()); }).detach();
  } catch (const std::system_error&) {
    // Pruning waits for the next upload.
  }
  auto stored = storeUpload(*uploads, ext, *data, base::Now());
  if (!stored) {
    base::Logf("[upload] {}", stored.error().Message());
    writePlainError(w, 500, "保存图片失败");
    return;
  }
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  reply["path"] = stored->path;
  reply["fileName"] = stored->fileName;
  reply["size"] = data->size();
  writeEncryptedJSON(w, r, 200, reply);
}

}  // namespace quorvane::server
