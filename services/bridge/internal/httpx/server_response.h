#pragma once
// The response writer of served connections: buffers the start of the body so that short
// replies carry a Content-Length, streams longer or flushed ones chunked (HTTP/1.1) or up to
// the connection's end (HTTP/1.0).

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "httpx/conn.h"
#include "httpx/response_writer.h"

namespace quorvane::httpx::detail {

struct ResponseOptions {
  bool http11 = true;
  bool head = false;            // a HEAD request: no body bytes are sent
  bool keepAlive = true;        // the request allows the connection to stay open
  bool keepAliveAsked = false;  // an HTTP/1.0 request said "Connection: keep-alive"
  base::Duration writeStall{0};  // each write must make progress within it; <= 0: none
  // True while the client still waits for "100 Continue" before it sends a body; such a
  // connection cannot be reused once the reply has started.
  std::function<bool()> awaitingContinue;
};

// Writes one piece to the connection with the stall limit as its deadline, in slices so that a
// slow but reading client is never cut off. Write errors become kClosed (kTimeout for a stall).
base::Status WriteWithStallLimit(Conn& conn, std::string_view data, base::Duration stall);

class ServerResponse final : public ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  ServerResponse(Conn& conn, ResponseOptions opts);

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  int Status() const override { return status_; }

  // Completes the reply after the handler returned.
  base::Status Finish();
  // The client went away (called from any thread); later writes fail.
  void MarkClientGone() { clientGone_.store(true); }
  // True once the head has gone out (or failed to).
  bool Started() const { return headSent_; }
  // The connection must close after this reply.
  bool CloseAfter() const { return closeAfter_; }

 private:
  enum class Framing { kLength, kChunked, kUntilClose, kNone };

  base::Status send(std::string_view piece, bool last);
  std::string head(bool final);
  base::Status fail(base::Error err);
  bool bodyAllowed() const;

  Conn& conn_;
  const ResponseOptions opts_;
  Headers header_;
  Headers sent_;  // the header as it was when the status was written
  int status_ = 0;
  bool headSent_ = false;
  Framing framing_ = Framing::kNone;
  int64_t declaredLength_ = -1;  // a Content-Length the handler set
  uint64_t written_ = 0;         // body bytes the handler wrote
  std::string buf_;
  bool closeAfter_ = false;
  std::optional<base::Error> failed_;
  std::atomic<bool> clientGone_{false};
};

}  // namespace quorvane::httpx::detail
