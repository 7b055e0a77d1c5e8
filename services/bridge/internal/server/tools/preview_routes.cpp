// The preview proxy's device route: errors are plain JSON, the reply is encrypted.

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "server/kit/body.h"
#include "server/tools/preview.h"
#include "server/route_table.h"
#include "server/settings/settings.h"

namespace quorvane::server {
namespace {

HandlerResult handlePreviewHTTP(const Settings& settings, httpx::Request& r) {
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  auto port = base::JsonInt(*body, "port");
  auto method = base::JsonString(*body, "method");
  auto path = base::JsonString(*body, "path");
  auto bodyB64 = base::JsonString(*body, "bodyBase64");
  for (const std::string* bad :
       {port ? nullptr : &port.error().Message(), method ? nullptr : &method.error().Message(),
        path ? nullptr : &path.error().Message(), bodyB64 ? nullptr : &bodyB64.error().Message()}) {
    if (bad != nullptr) return HttpFail(400, *bad);
  }
  PreviewRequest req;
  if (const base::Json* headers =
          body->is_object() && body->contains("headers") ? &(*body)["headers"] : nullptr;
      headers != nullptr && !headers->is_null()) {
    if (!headers->is_object()) return HttpFail(400, "json: key \"headers\" is not an object");
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return HttpFail(400, "json: header \"" + name + "\" is not a string");
      req.headers.emplace_back(name, value.get<std::string>());
    }
  }
  const int64_t portNumber = *port;
  if (portNumber < 0 || portNumber > 1'000'000)
    return HttpFail(403, fmt::format("端口 {} 不在允许预览范围内 (1024-65535)", portNumber));
  req.port = static_cast<int>(portNumber);
  if (auto st = checkPreviewPort(req.port, settings.listenPort()); !st)
    return HttpFail(403, st.error().Message());
  req.method = std::string(base::TrimSpace(*method));
  for (char& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (req.method.empty()) req.method = "GET";
  static const char* kMethods[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};
  if (std::find(std::begin(kMethods), std::end(kMethods), req.method) == std::end(kMethods))
    return HttpFail(405, "unsupported HTTP method");
  if (!bodyB64->empty()) {
    auto decoded = base::DecodeBase64Std(*bodyB64);
    if (!decoded) return HttpFail(400, "invalid bodyBase64");
    if (decoded->size() > kPreviewBodyLimit)
      return HttpFail(413, "request body exceeds 10MB preview limit");
    req.body = std::move(*decoded);
    req.hasBody = true;
  }
  req.path = normalizePreviewPath(*path);

  auto resp = previewExchange(r.ctx, req);
  if (!resp) {
    int status = resp.error().kind == PreviewFailure::kBadRequest ? 400 : 502;
    return HttpFail(status, resp.error().message);
  }
  base::Json headers = base::Json::object();
  for (const auto& [name, value] : resp->headers) headers[name] = value;
  base::Json reply = base::Json::object();
  reply["status"] = resp->status;
  reply["headers"] = std::move(headers);
  reply["bodyBase64"] = base::EncodeBase64Std(resp->body);
  return Reply::JSON(std::move(reply));
}

}  // namespace

void AddPreviewRoutes(RouteTable& table, const Settings& settings) {
  table.Add({{"POST", "/api/v1/preview/http", Access::kSignedPlainErrors,
              [&settings](httpx::ResponseWriter&, httpx::Request& r) {
                return handlePreviewHTTP(settings, r);
              }}});
}

}  // namespace quorvane::server
