#include "httpx/response_writer.h"

#include <string>

namespace quorvane::httpx {

void WriteTextError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  // The reply is best effort: a client that is gone cannot be told anything.
  (void)w.Write(body);
}

}  // namespace quorvane::httpx
