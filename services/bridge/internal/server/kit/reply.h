#pragma once
// Writing replies, plain or sealed for the device that signed the request. Sealed replies and
// event frames use the shared key and associated data that authentication put on the request.

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "e2ee/envelope.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"

namespace quorvane::server {

// Keys of the values that authentication attaches to a device request.
enum class CtxKey : int {
  kSharedKey = 0,  // std::string, 32 bytes
  kDeviceID = 1,   // std::string
  kAAD = 2,        // std::string (bytes)
};

// How a route's replies and errors travel.
enum class Sealing { kPlain, kSealed };

// The shared key and the associated data stored on the request; each empty when absent.
std::pair<std::string, std::string> reqCrypto(const httpx::Request& r);
// The id of the device that signed the request; empty when none did.
std::string requestDeviceID(const httpx::Request& r);

// `value` as an unencrypted JSON reply: "<", ">" and "&" escaped, a line feed at the end.
void writePlainJSON(httpx::ResponseWriter& w, int status, const base::Json& value);
// {"error": message}, unencrypted.
void writePlainError(httpx::ResponseWriter& w, int status, const std::string& message);
// Encodes, encrypts and writes a reply with the given status (plain 500s on failure).
void writeEncryptedJSON(httpx::ResponseWriter& w, const httpx::Request& r, int status,
                        const base::Json& value);
// Either of the above.
void writeJSON(httpx::ResponseWriter& w, const httpx::Request& r, Sealing sealing, int status,
               const base::Json& value);
// {"error": message} in the given form.
void writeError(httpx::ResponseWriter& w, const httpx::Request& r, Sealing sealing, int status,
                const std::string& message);
// The body of an error reply.
base::Json errorBody(const std::string& message);

// A sealed JSON reply whose text is made piece by piece, for replies too large to hold twice:
// the envelope goes out as the pieces are sealed, under a Content-Length for a text of exactly
// the size given to Begin. Holds at most about kSealedReplyPiece bytes of sealed text at once.
class SealedReplyStream {
 public:
  static constexpr size_t kSealedReplyPiece = 64 * 1024;

  SealedReplyStream(httpx::ResponseWriter& w, const httpx::Request& r) : w_(w), r_(r) {}
  // Starts the reply; when sealing cannot start, writes the plain 500 of writeEncryptedJSON
  // and fails.
  base::Status Begin(int status, size_t plainSize);
  // The next piece of the JSON text. Fails once the client is gone.
  base::Status Write(std::string_view plain);
  // The end of the envelope and the reply's line feed.
  base::Status Finish();

 private:
  base::Status flush(bool always);

  httpx::ResponseWriter& w_;
  const httpx::Request& r_;
  e2ee::TextSealer sealer_;
  std::string out_;
};

// The compact envelope JSON of one event frame of this request, written into one buffer between
// `prefix` and `suffix` (the frame's "data: " and blank line).
base::Result<std::string> sealEventFrame(const httpx::Request& r, std::string_view json,
                                         std::string_view prefix = {},
                                         std::string_view suffix = {});

}  // namespace quorvane::server
