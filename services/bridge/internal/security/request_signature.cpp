#include "security/request_signature.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "e2ee/keys.h"

namespace quorvane::security {

SignedHeaders TrimSignedHeaders(std::string_view device, std::string_view ts,
                                std::string_view nonce, std::string_view sig,
                                std::string_view sigVer) {
  auto t = [](std::string_view v) { return std::string(base::TrimSpace(v)); };
  return SignedHeaders{t(device), t(ts), t(nonce), t(sig), t(sigVer)};
}

std::string SigningText(std::string_view method, std::string_view path, std::string_view rawQuery,
                        std::string_view ts, std::string_view nonce, bool withQuery) {
  if (withQuery && !rawQuery.empty()) {
    return fmt::format("{}\n{}?{}\n{}\n{}", method, path, rawQuery, ts, nonce);
  }
  return fmt::format("{}\n{}\n{}\n{}", method, path, ts, nonce);
}

bool VerifyRequestSignature(std::string_view key, std::string_view method, std::string_view path,
                            std::string_view rawQuery, const SignedHeaders& h,
                            bool pathOnlyAllowed) {
  if (e2ee::VerifyProof(key, SigningText(method, path, rawQuery, h.ts, h.nonce), h.sig)) {
    return true;
  }
  if (pathOnlyAllowed && h.sigVer != "2" && !rawQuery.empty()) {
    return e2ee::VerifyProof(key, SigningText(method, path, rawQuery, h.ts, h.nonce, false), h.sig);
  }
  return false;
}

std::string RequestAAD(std::string_view device, std::string_view ts, std::string_view method,
                       std::string_view path) {
  return fmt::format("{}|{}|{}|{}", device, ts, method, path);
}

}  // namespace quorvane::security
