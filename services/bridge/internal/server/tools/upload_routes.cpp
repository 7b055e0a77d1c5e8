// The device's image upload route: errors are plain JSON, the reply is encrypted.

#include "server/tools/upload_routes.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "security/workdir.h"
#include "server/gate/authenticate.h"
#include "server/kit/body.h"
#include "server/settings/settings.h"
#include "server/tools/texts.h"
#include "server/tools/upload.h"

namespace quorvane::server {
namespace {

HandlerResult handleUploadAttachment(const UploadRoutesDeps& d, httpx::Request& r) {
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  // A large body takes long to arrive: a device revoked meanwhile stores nothing, and gets the
  // answer of any request it signs from now on.
  if (!stillPaired(r, d.auth)) return HttpFail(401, kDeviceNotPaired);
  std::string fileName, dataB64, workdir;
  auto keys = Fields(*body)
                  .Texts({{"fileName", &fileName}, {"dataB64", &dataB64}, {"workdir", &workdir}})
                  .Check();
  if (!keys) return std::unexpected(keys.error());
  auto data = base::DecodeBase64Std(base::TrimSpace(dataB64));
  if (!data || data->empty()) {
    return HttpFail(400, texts::kImageInvalid);
  }
  if (data->size() > kUploadLimit) {
    return HttpFail(413, texts::kImageTooLarge);
  }
  const std::string ext = uploadExtension(fileName);

  std::vector<std::string> allowed = d.settings.allowedDirs();
  std::string dir;
  if (std::string_view wd = base::TrimSpace(workdir); !wd.empty()) {
    if (auto checked = security::ValidateWorkdir(wd, allowed)) dir = *checked;
  }
  if (dir.empty() && !allowed.empty()) dir = allowed.front();
  // With no workspace at all, the private temporary folder holds the upload.
  auto uploads = makeUploadsDir(dir);
  if (!uploads) {
    base::Logf("[upload] no uploads folder: {}", uploads.error().Message());
    return HttpFail(500, texts::kImageSaveFailed);
  }
  // When no task can be started, pruning waits for the next upload.
  (void)d.tasks.Go([folder = *uploads] { pruneOldUploads(folder, base::Now()); });
  auto stored = storeUpload(*uploads, ext, *data, base::Now());
  if (!stored) {
    base::Logf("[upload] {}", stored.error().Message());
    return HttpFail(500, texts::kImageSaveFailed);
  }
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  reply["path"] = stored->path;
  reply["fileName"] = stored->fileName;
  reply["size"] = data->size();
  return Reply::JSON(std::move(reply));
}

}  // namespace

void AddUploadRoutes(RouteTable& table, const UploadRoutesDeps& deps) {
  table.Add({{"POST", "/api/v1/sessions/{id}/upload", Access::kSignedPlainErrors,
              [deps](httpx::ResponseWriter&, httpx::Request& r) {
                return handleUploadAttachment(deps, r);
              }}});
}

}  // namespace quorvane::server
