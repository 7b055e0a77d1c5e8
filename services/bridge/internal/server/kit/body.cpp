#include "server/kit/body.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "e2ee/envelope.h"
#include "server/kit/reply.h"

namespace quorvane::server {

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
  auto opened = e2ee::OpenJSONBody(key, aad, body);
  // An envelope that the limit cut fails under the same text, marked as too large for the
  // routes that answer a body past it in their own words.
  if (!opened && body.size() == kEncryptedBodyLimit) {
    return base::Fail(opened.error().Message(), base::ErrorKind::kTooLarge);
  }
  return opened;
}

HttpResult<base::Json> readSealedBody(httpx::Request& r) {
  auto body = readEncryptedJSON(r);
  if (!body) return HttpFail(400, body.error());
  return std::move(*body);
}

base::Result<base::Json> readPlainJSON(httpx::Request& r, size_t limit) {
  auto text = r.ReadBody(limit);
  if (!text) return std::unexpected(text.error());
  return base::ParseJson(*text);
}

base::Result<base::Json> readConsoleJSON(httpx::Request& r) {
  const size_t* cap = r.Value<size_t>(kConsoleBodyLimitKey);
  // A body past the cap reads as one that does not decode, never as a partial object.
  auto text = r.ReadBody(cap != nullptr ? *cap : kConsoleBodyLimit);
  if (!text) return std::unexpected(text.error());
  return base::ParseJson(*text);
}

Fields& Fields::Object() {
  if (ok() && !body_.is_null() && !body_.is_object()) {
    err_ = base::Error("json: request body is not an object");
  }
  return *this;
}

namespace {

// One typed read in the base readers' way, kept only while nothing failed.
template <class T, class Read>
void readKey(const base::Json& body, std::optional<base::Error>& err, std::string_view key, T* out,
             Read read) {
  if (err) return;
  auto v = read(body, key);
  if (!v) {
    err = v.error();
  } else {
    *out = std::move(*v);
  }
}

}  // namespace

Fields& Fields::Text(std::string_view key, std::string* out) {
  readKey(body_, err_, key, out, base::JsonString);
  return *this;
}

Fields& Fields::Int(std::string_view key, int64_t* out) {
  readKey(body_, err_, key, out, base::JsonInt);
  return *this;
}

Fields& Fields::Bool(std::string_view key, bool* out) {
  readKey(body_, err_, key, out, base::JsonBool);
  return *this;
}

Fields& Fields::Texts(std::initializer_list<std::pair<std::string_view, std::string*>> keys) {
  for (auto [key, out] : keys) Text(key, out);
  return *this;
}

HttpResult<void> Fields::Check(int status) const {
  if (err_) return HttpFail(status, *err_);
  return {};
}

std::string bodyTextOrEmpty(const base::Result<base::Json>& body, std::string_view key) {
  std::string out;
  if (!body || !Fields(*body).Object().Text(key, &out).ok()) out.clear();
  return out;
}

HttpResult<std::string> trimmedBodyText(const base::Result<base::Json>& body,
                                        std::string_view key) {
  if (!body) return HttpFail(400, "invalid json");
  std::string value;
  if (!Fields(*body).Object().Text(key, &value).ok()) return HttpFail(400, "invalid json");
  return std::string(base::TrimSpace(value));
}

}  // namespace quorvane::server
