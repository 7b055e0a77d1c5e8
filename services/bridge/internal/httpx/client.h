#pragma once
// The outbound HTTP(S) client: npm registries, downloads, release checks, relay probes.
//
// Each call is one request on the caller's thread. It ends when the reply is whole, when the
// request's own time limit passes, or when the caller's context ends (its error, "context
// canceled" / "context deadline exceeded", is returned). Redirects are followed only when asked,
// at most 10, and only to https:// addresses. Certificates are checked against the system's
// store, or the file and folder named by SSL_CERT_FILE / SSL_CERT_DIR when set. The
// environment's proxy settings apply.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::httpx {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, as given (they replace the client's own fields of the same name). A
  // name or value holding a line break fails the request before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when not empty, with the given method. POST, PUT and PATCH state their length even
  // when it is zero. No "Expect: 100-continue"; no content type unless given.
  std::string body;
  // The whole request, reply body included; zero means no limit of its own (the context's
  // still applies). When it passes the error is "<METHOD> <url>: timed out after <n> s" with
  // the kind kDeadlineExceeded.
  base::Duration timeout{};
  bool followRedirects = false;  // to https:// only, at most 10
  // Every connection of the request (redirects included) must reach a public address: one to a
  // loopback, private or link-local address (httpx/peer_address.h) is refused before it is
  // made, and the request fails with the kind kInvalid ("<METHOD> <url>: refused to connect to
  // the local or private address <ip>"). Through a proxy of the environment the proxy itself
  // is reached as configured, and the request's host must resolve to public addresses only.
  bool publicPeersOnly = false;
};

struct ClientResponse {
  int status = 0;
  // The reply's header fields in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t contentLength = -1;  // the stated length; -1 when the reply states none
  std::string body;            // Fetch only
  bool truncated = false;      // Fetch only: the body was longer than its cap (the rest unread)
  std::string effectiveURL;    // after redirects
  base::Duration headersAfter{};  // from the start of the request until the reply's header

  // The first field of that name (any letter case); "" when none.
  std::string Header(std::string_view name) const;
};

// Sends the request and reads at most `maxBody` bytes of the reply's body (the rest is not
// read; `truncated` says so). Any status is a success; only a request that could not be sent or
// read fails: "<METHOD> <url>: <reason>".
base::Result<ClientResponse> Fetch(const base::ContextPtr& ctx, const ClientRequest& req,
                                   size_t maxBody = 16 << 20);

// Streams the reply. `onHead` runs once the header has arrived (status, headers, stated length;
// no body); `onBody` for each piece of the body as it arrives, in order. An error from either
// ends the transfer and is returned unchanged. Returns the head on success.
struct StreamHandlers {
  std::function<base::Status(const ClientResponse& head)> onHead;
  std::function<base::Status(std::string_view piece)> onBody;
};
base::Result<ClientResponse> Stream(const base::ContextPtr& ctx, const ClientRequest& req,
                                    const StreamHandlers& handlers);

}  // namespace quorvane::httpx
