#include "server/kit/reply.h"

#include <nlohmann/json.hpp>

#include "e2ee/envelope.h"

namespace quorvane::server {
namespace {

std::string stringValue(const httpx::Request& r, CtxKey key) {
  const auto* v = r.Value<std::string>(static_cast<int>(key));
  return v ? *v : std::string();
}

// The same value without a copy; valid while the request lives.
std::string_view stringView(const httpx::Request& r, CtxKey key) {
  const auto* v = r.Value<std::string>(static_cast<int>(key));
  return v ? std::string_view(*v) : std::string_view();
}

// A JSON reply whose text is ready, line feed included.
void writeJSONText(httpx::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace

std::pair<std::string, std::string> reqCrypto(const httpx::Request& r) {
  return {stringValue(r, CtxKey::kSharedKey), stringValue(r, CtxKey::kAAD)};
}

std::string requestDeviceID(const httpx::Request& r) { return stringValue(r, CtxKey::kDeviceID); }

base::Json errorBody(const std::string& message) {
  base::Json body = base::Json::object();
  body["error"] = message;
  return body;
}

void writePlainJSON(httpx::ResponseWriter& w, int status, const base::Json& value) {
  writeJSONText(w, status, base::EncodeJson(value) + "\n");
}

void writePlainError(httpx::ResponseWriter& w, int status, const std::string& message) {
  writePlainJSON(w, status, errorBody(message));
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
  // The envelope's own compact text is what the JSON writer would make of it: sealed straight
  // into the reply's one buffer, line feed included, with no tree in between.
  auto body = e2ee::SealToText(stringView(r, CtxKey::kSharedKey), text,
                               stringView(r, CtxKey::kAAD), {}, "\n");
  if (!body) {
    writePlainError(w, 500, "encrypt failed");
    return;
  }
  writeJSONText(w, status, *body);
}

void writeJSON(httpx::ResponseWriter& w, const httpx::Request& r, Sealing sealing, int status,
               const base::Json& value) {
  if (sealing == Sealing::kSealed) {
    writeEncryptedJSON(w, r, status, value);
  } else {
    writePlainJSON(w, status, value);
  }
}

void writeError(httpx::ResponseWriter& w, const httpx::Request& r, Sealing sealing, int status,
                const std::string& message) {
  writeJSON(w, r, sealing, status, errorBody(message));
}

base::Status SealedReplyStream::Begin(int status, size_t plainSize) {
  out_.reserve(kSealedReplyPiece + kSealedReplyPiece / 2);
  if (auto st = sealer_.Begin(stringView(r_, CtxKey::kSharedKey), stringView(r_, CtxKey::kAAD), out_);
      !st) {
    writePlainError(w_, 500, "encrypt failed");
    return st;
  }
  w_.Header().Set("Content-Type", "application/json; charset=utf-8");
  w_.Header().Set("Content-Length", std::to_string(e2ee::SealedTextSize(plainSize) + 1));
  w_.WriteHeader(status);
  return base::Ok();
}

base::Status SealedReplyStream::flush(bool always) {
  if (out_.size() < kSealedReplyPiece && !always) return base::Ok();
  auto st = w_.Write(out_);
  out_.clear();
  return st;
}

base::Status SealedReplyStream::Write(std::string_view plain) {
  while (!plain.empty()) {
    // Sealed in steps that keep the buffer near its size.
    const std::string_view step = plain.substr(0, kSealedReplyPiece / 2);
    if (auto st = sealer_.Update(step, out_); !st) return st;
    if (auto st = flush(false); !st) return st;
    plain.remove_prefix(step.size());
  }
  return base::Ok();
}

base::Status SealedReplyStream::Finish() {
  if (auto st = sealer_.Finish(out_); !st) return st;
  out_ += '\n';
  return flush(true);
}

base::Result<std::string> sealEventFrame(const httpx::Request& r, std::string_view json,
                                         std::string_view prefix, std::string_view suffix) {
  return e2ee::SealToText(stringView(r, CtxKey::kSharedKey), json, stringView(r, CtxKey::kAAD),
                          prefix, suffix);
}

}  // namespace quorvane::server
