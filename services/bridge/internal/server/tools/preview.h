#pragma once
// The preview proxy: one HTTP exchange with a web server on this PC's loopback, on behalf of
// a device. Only 127.0.0.1 is contacted, no proxy is used and no redirect is followed.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::server {

// Request and response bodies are held whole, each up to this size.
inline constexpr size_t kPreviewBodyLimit = 10 << 20;
// The bridge's default listen port, refused even when the bridge listens elsewhere.
inline constexpr int kDefaultBridgePort = 7890;

// The port policy: range, the bridge's own ports, the refused database and remote-control
// ports; the Chinese refusal texts.
base::Status checkPreviewPort(int port, int listenPort);
// "/" for an empty path; a leading "/" added when missing.
std::string normalizePreviewPath(std::string_view path);
// A redirect to this same local server reduced to path, query and fragment; anything else
// unchanged.
std::string rewritePreviewLocation(std::string_view location, int port);
// "content-type" -> "Content-Type".
std::string canonicalHeaderKey(std::string_view name);

struct PreviewRequest {
  int port = 0;
  std::string method;  // upper case, allowed
  std::string path;    // normalized
  std::vector<std::pair<std::string, std::string>> headers;  // as the device sent them
  std::string body;
  bool hasBody = false;
};

struct PreviewResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // canonical name -> values joined by ", "
  std::string body;
};

// Why an exchange failed, for the reply's status and text.
enum class PreviewFailure {
  kBadRequest,    // 400: a header or the target was refused before sending
  kUnreachable,   // 502: nothing answered before the response's header
  kBodyRead,      // 502: the response body could not be read
  kBodyTooLarge,  // 502: more than kPreviewBodyLimit
};
struct PreviewError {
  PreviewFailure kind;
  std::string message;
};

// Sends the request (bounded by ctx and the timing table's preview limit) and reads the
// whole response. Response headers come back filtered and with Location rewritten.
std::expected<PreviewResponse, PreviewError> previewExchange(const base::ContextPtr& ctx,
                                                             const PreviewRequest& req);

}  // namespace quorvane::server
