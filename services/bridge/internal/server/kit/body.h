#pragma once
// Reading request bodies: sealed device bodies, plain JSON bodies with a size cap, console bodies
// within the cap the console gate set, and typed keys of a decoded body.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "httpx/request.h"
#include "server/kit/http_error.h"

namespace quorvane::server {

// A sealed request body is read up to this many bytes; the envelope must end within them.
inline constexpr size_t kEncryptedBodyLimit = 16 * 1024 * 1024;

// Reads (at most kEncryptedBodyLimit), decrypts and decodes the request body. A body that fails
// once the limit cut it fails with ErrorKind::kTooLarge.
base::Result<base::Json> readEncryptedJSON(httpx::Request& r);
// The same, failing with 400 and the reader's text.
HttpResult<base::Json> readSealedBody(httpx::Request& r);
// Reads at most `limit` bytes and decodes them as JSON.
base::Result<base::Json> readPlainJSON(httpx::Request& r, size_t limit);

// Request value: the body cap that the console gate puts on a console request (size_t bytes).
inline constexpr int kConsoleBodyLimitKey = 100;
// A console request's body cap when the gate set none.
inline constexpr size_t kConsoleBodyLimit = 1 << 20;
// Reads a console request's body as JSON within the cap the gate set on it (kConsoleBodyLimit
// when none).
base::Result<base::Json> readConsoleJSON(httpx::Request& r);

// Typed keys of a decoded body, read as base's JSON readers do: an absent key or null reads as
// empty, a key of another type fails naming the key. The first failure is kept and every later
// read is skipped.
class Fields {
 public:
  explicit Fields(const base::Json& body) : body_(body) {}

  // Fails with "json: request body is not an object" unless the body is an object or null.
  Fields& Object();
  Fields& Text(std::string_view key, std::string* out);
  Fields& Int(std::string_view key, int64_t* out);
  Fields& Bool(std::string_view key, bool* out);
  // Several text keys in order.
  Fields& Texts(std::initializer_list<std::pair<std::string_view, std::string*>> keys);

  bool ok() const { return !err_.has_value(); }
  const std::optional<base::Error>& error() const { return err_; }
  // Nothing, or the first failure under `status`.
  HttpResult<void> Check(int status = 400) const;

 private:
  const base::Json& body_;
  std::optional<base::Error> err_;
};

// One text key of a decoded body, in the two ways the console's rows read it.
// Lenient: the text, or empty when the body did not decode, is not an object or holds another
// type under `key`. Not trimmed.
std::string bodyTextOrEmpty(const base::Result<base::Json>& body, std::string_view key);
// Strict: the text trimmed, or 400 "invalid json" when the body did not decode, is not an object
// or holds another type under `key`.
HttpResult<std::string> trimmedBodyText(const base::Result<base::Json>& body, std::string_view key);

}  // namespace quorvane::server
