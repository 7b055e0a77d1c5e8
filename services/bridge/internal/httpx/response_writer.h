#pragma once
// How a handler answers: headers first, then the status, then body pieces. Flush sends what is
// buffered at once (event streams flush every frame).

#include <string_view>

#include "base/error.h"
#include "httpx/headers.h"

namespace quorvane::httpx {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the reply; changes after the status was written have no effect.
  virtual Headers& Header() = 0;
  // Writes the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (status 200 first when none was written). Fails when the client is gone
  // or stopped reading past the write time limit.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends buffered bytes now. Fails like Write.
  virtual base::Status Flush() = 0;
  // False for writers that cannot stream (none of the server's; some in-process writers).
  virtual bool CanFlush() const { return true; }
  // The status written so far, 0 when none yet.
  virtual int Status() const = 0;
};

// Writes a plain-text error reply with the given status, as "text\n".
void WriteTextError(ResponseWriter& w, int status, std::string_view text);

}  // namespace quorvane::httpx
