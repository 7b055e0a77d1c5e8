// Encrypted bodies of authenticated device requests: the shared key and the associated data come
// from authentication (ctxKey values 0 and 2); every envelope of one request uses both.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "e2ee/envelope.h"
#include "httpx/request.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

// An encrypted request body is read up to this many bytes; the envelope must end within them.
constexpr size_t kEncryptedBodyLimit = 16 * 1024 * 1024;

std::string stringValue(const httpx::Request& r, ctxKey key) {
  const auto* v = r.Value<std::string>(static_cast<int>(key));
  return v ? *v : std::string();
}

}  // namespace

std::pair<std::string, std::string> reqCrypto(const httpx::Request& r) {
  return {stringValue(r, ctxKey::kSharedKey), stringValue(r, ctxKey::kAAD)};
}

base::Result<base::Json> readEncryptedJSON(httpx::Request& r) {
  auto [key, aad] = reqCrypto(r);
  // At most the limit is read; what follows is left unread, so an envelope followed by further
  // text is accepted while one that the limit cuts does not parse.
  std::string body;
  if (r.contentLength > 0) {
    body.reserve(std::min(static_cast<size_t>(r.contentLength), kEncryptedBodyLimit));
  }
  char buf[16 * 1024];
  while (body.size() < kEncryptedBodyLimit) {
    auto n = r.ReadSome(buf, std::min(sizeof buf, kEncryptedBodyLimit - body.size()));
    if (!n) return base::Fail("invalid encrypted envelope", base::ErrorKind::kInvalid);
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return e2ee::OpenJSONBody(key, aad, body);
}

void writeEncryptedJSON(httpx::ResponseWriter& w, const httpx::Request& r, int status,
                        const base::Json& value) {
  std::string text;
  try {
    text = base::EncodeJson(value);
  } catch (const std::exception&) {
    writePlainError(w, 500, "marshal failed");
    return;
  }
  auto [key, aad] = reqCrypto(r);
  auto env = e2ee::Encrypt(key, text, aad);
  if (!env) {
    writePlainError(w, 500, "encrypt failed");
    return;
  }
  writePlainJSON(w, status, e2ee::EnvelopeToJson(*env));
}

base::Result<std::string> sealEventFrame(const httpx::Request& r, std::string_view json) {
  auto [key, aad] = reqCrypto(r);
  auto env = e2ee::Encrypt(key, json, aad);
  if (!env) return std::unexpected(env.error());
  return e2ee::EncodeEnvelope(*env);
}

}  // namespace quorvane::server
