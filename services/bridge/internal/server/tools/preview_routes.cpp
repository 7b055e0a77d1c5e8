// The preview proxy's device route: errors are plain JSON, the reply is encrypted.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timing.h"
#include "server/kit/reply.h"
#include "server/kit/body.h"
#include "server/tools/preview.h"
#include "server/routing/route_table.h"
#include "server/settings/settings.h"
#include "server/tools/texts.h"

namespace quorvane::server {
namespace {

// base::JsonString's reading of a key, with the text moved out of the body rather than copied.
base::Result<std::string> takeText(base::Json& body, const char* key) {
  if (body.is_object()) {
    if (auto it = body.find(key); it != body.end() && it->is_string()) {
      return std::move(it->get_ref<std::string&>());
    }
  }
  return base::JsonString(body, key);
}

// The encrypted previewHTTPResp, sealed as it is encoded: the plaintext text is
// {"status":..,"headers":..,"bodyBase64":".."} as the JSON writer makes it, and neither it nor
// the body's base64 is ever held whole beside the body.
void writePreviewReply(httpx::ResponseWriter& w, const httpx::Request& r,
                       const PreviewResponse& resp) {
  base::Json headers = base::Json::object();
  for (const auto& [name, value] : resp.headers) headers[name] = value;
  const std::string head = fmt::format(R"({{"status":{},"headers":{},"bodyBase64":")", resp.status,
                                       base::EncodeJson(headers));
  constexpr std::string_view kEnd = R"("})";
  const size_t encoded = (resp.body.size + 2) / 3 * 4;  // padded standard base64
  SealedReplyStream out(w, r);
  if (!out.Begin(200, head.size() + encoded + kEnd.size()) || !out.Write(head)) return;
  // Each block but the last is a whole number of base64 groups; the steps within one are too.
  constexpr size_t kStep = 48 * 1024;
  static_assert(kPreviewBodyBlock % kStep == 0 && kStep % 3 == 0);
  for (const std::string& block : resp.body.blocks) {
    for (size_t at = 0; at < block.size(); at += kStep) {
      if (!out.Write(base::EncodeBase64Std(std::string_view(block).substr(at, kStep)))) return;
    }
  }
  if (out.Write(kEnd)) (void)out.Finish();
}

HandlerResult handlePreviewHTTP(const Settings& settings, PreviewSlots& slots,
                                httpx::ResponseWriter& w, httpx::Request& r) {
  // The place is taken before the body is read: a preview that waits holds nothing of it.
  auto slot = slots.Acquire(requestDeviceID(r), r.ctx, base::Timing().previewSlotWait);
  if (!slot) return HttpFail(503, std::string(kPreviewsBusyMessage));
  auto body = readSealedBody(r);
  if (!body) return std::unexpected(body.error());
  auto port = base::JsonInt(*body, "port");
  auto method = base::JsonString(*body, "method");
  auto path = base::JsonString(*body, "path");
  auto bodyB64 = takeText(*body, "bodyBase64");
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
    return HttpFail(403, fmt::format(texts::kPreviewPortRange, portNumber));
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
  bodyB64->clear();
  bodyB64->shrink_to_fit();
  req.path = normalizePreviewPath(*path);

  auto resp = previewExchange(r.ctx, req);
  if (!resp) {
    int status = resp.error().kind == PreviewFailure::kBadRequest ? 400 : 502;
    return HttpFail(status, resp.error().message);
  }
  writePreviewReply(w, r, *resp);
  return Reply::Written();
}

}  // namespace

void AddPreviewRoutes(RouteTable& table, const Settings& settings) {
  auto slots = std::make_shared<PreviewSlots>(kPreviewsPerDevice, kPreviewsInAll);
  table.Add({{"POST", "/api/v1/preview/http", Access::kSignedPlainErrors,
              [&settings, slots](httpx::ResponseWriter& w, httpx::Request& r) {
                return handlePreviewHTTP(settings, *slots, w, r);
              }}});
}

}  // namespace quorvane::server
