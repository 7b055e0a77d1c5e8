#include "e2ee/envelope.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/ids.h"

namespace quorvane::e2ee {
namespace {

constexpr std::string_view kInvalidEnvelope = "invalid encrypted envelope";
constexpr std::string_view kDecryptFailed = "e2ee decrypt failed";
constexpr std::string_view kAuthFailed = "message authentication failed";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The cipher implementation, fetched once for the life of the process (fetching per call costs
// more than sealing a small body).
const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

base::Status checkKey(std::string_view key) {
  if (key.size() != 32) {
    return base::Failf("aes-256-gcm: invalid key size {}", key.size());
  }
  if (aes256gcm() == nullptr) return base::Fail("aes-256-gcm: cipher not available");
  return base::Ok();
}

// OpenSSL takes lengths as int; bodies are capped far below this, but never truncate silently.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

// Collects the top-level "v", "n" and "c" of the first JSON value of a text. Nested values are
// only counted, never built, so that neither size nor depth of unknown keys costs memory.
class EnvelopeSax {
 public:
  using Json = nlohmann::json;

  bool null() { return scalar(Kind::kNull); }
  bool boolean(bool) { return scalar(Kind::kOther); }
  bool number_integer(Json::number_integer_t v) {
    if (!atTopValue()) return depth_ > 0;  // a bare number is not an envelope
    if (key_ == Key::kV) {
      env_.V = v;
      return true;
    }
    return scalar(Kind::kOther);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (!atTopValue()) return depth_ > 0;
    if (key_ == Key::kV) {
      if (v > static_cast<Json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) return false;
      env_.V = static_cast<int64_t>(v);
      return true;
    }
    return scalar(Kind::kOther);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Kind::kOther); }
  bool string(Json::string_t& s) {
    if (!atTopValue()) return depth_ > 0;  // a bare string is not an envelope
    if (key_ == Key::kN) {
      env_.N = std::move(s);
      return true;
    }
    if (key_ == Key::kC) {
      env_.C = std::move(s);
      return true;
    }
    return key_ == Key::kOther;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t& k) {
    if (depth_ == 1) {
      key_ = k == "v" ? Key::kV : k == "n" ? Key::kN : k == "c" ? Key::kC : Key::kOther;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Envelope take() { return std::move(env_); }

 private:
  enum class Kind { kNull, kOther };
  enum class Key { kNone, kV, kN, kC, kOther };

  // True while the next value is a member of the top-level object.
  bool atTopValue() const { return depth_ == 1; }

  bool scalar(Kind kind) {
    if (depth_ == 0) return kind == Kind::kNull;  // top-level null decodes to an empty envelope
    if (depth_ > 1) return true;
    // A member of the envelope: null leaves the field as it is; any other type is a mismatch
    // for the three known keys.
    return kind == Kind::kNull || key_ == Key::kOther;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;  // the top value must be an object
    if (depth_ == 1 && key_ != Key::kOther) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Envelope env_;
  size_t depth_ = 0;
  Key key_ = Key::kNone;
};

}  // namespace

base::Result<std::string> SealGCM(std::string_view key, std::string_view nonce,
                                  std::string_view plaintext, std::string_view aad) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  if (nonce.size() != kNonceSize) return base::Fail("invalid nonce length");
  if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) {
    return base::Fail("aes-256-gcm: input too large", base::ErrorKind::kTooLarge);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kTagSize, '\0');
  int n = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), U(key), U(nonce), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), U(out), &n, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return base::Fail("aes-256-gcm: seal failed");
  }
  total = n;
  if (EVP_EncryptFinal_ex(ctx.get(), U(out) + total, &n) != 1) {
    return base::Fail("aes-256-gcm: seal failed");
  }
  total += n;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          U(out) + total) != 1) {
    return base::Fail("aes-256-gcm: seal failed");
  }
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

base::Result<std::string> OpenGCM(std::string_view key, std::string_view nonce,
                                  std::string_view sealed, std::string_view aad) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  if (nonce.size() != kNonceSize) return base::Fail("invalid nonce length");
  if (sealed.size() < kTagSize) return base::Fail(std::string(kAuthFailed));
  if (!fitsInt(sealed.size()) || !fitsInt(aad.size())) {
    return base::Fail("aes-256-gcm: input too large", base::ErrorKind::kTooLarge);
  }
  const std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), U(key), U(nonce), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), U(out), &n, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), U(tag)) != 1) {
    return base::Fail("aes-256-gcm: open failed");
  }
  const int total = n;
  if (EVP_DecryptFinal_ex(ctx.get(), U(out) + total, &n) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(std::string(kAuthFailed));
  }
  out.resize(static_cast<size_t>(total + n));
  return out;
}

base::Result<Envelope> Encrypt(std::string_view key, std::string_view plaintext,
                               std::string_view aad) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = SealGCM(key, *nonce, plaintext, aad);
  if (!sealed) return std::unexpected(sealed.error());
  return Envelope{1, base::EncodeBase64URL(*nonce), base::EncodeBase64URL(*sealed)};
}

base::Result<std::string> Decrypt(std::string_view key, const Envelope& env, std::string_view aad) {
  if (env.V != 1) return base::Fail("unsupported envelope version");
  auto nonce = base::DecodeBase64URL(env.N);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = base::DecodeBase64URL(env.C);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  if (nonce->size() != kNonceSize) return base::Fail("invalid nonce length");
  return OpenGCM(key, *nonce, *sealed, aad);
}

base::Json EnvelopeToJson(const Envelope& env) {
  base::Json out = base::Json::object();
  out["v"] = env.V;
  out["n"] = env.N;
  out["c"] = env.C;
  return out;
}

namespace {

constexpr std::array<uint8_t, 256> kB64URLChars = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  t['-'] = t['_'] = 1;
  return t;
}();

// Branch-free over the whole text: it runs over megabytes of ciphertext text per frame.
bool isB64URL(std::string_view s) {
  uint8_t ok = 1;
  for (unsigned char c : s) ok &= kB64URLChars[c];
  return ok != 0;
}

constexpr std::string_view kHead = R"({"v":1,"n":")";
constexpr std::string_view kMid = R"(","c":")";
constexpr std::string_view kTail = R"("})";

// The envelopes the bridge and its devices write have one fixed layout whose texts need no
// escaping. Bodies and frames run to megabytes, and the general JSON writer and reader cost
// several times the cipher on them, so that layout is written and read directly; anything else
// goes through the general path, with the same result.
std::optional<Envelope> parseCanonical(std::string_view text) {
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  const size_t n = text.find('"');
  if (n == std::string_view::npos || !isB64URL(text.substr(0, n))) return std::nullopt;
  Envelope env{1, std::string(text.substr(0, n)), {}};
  text.remove_prefix(n);
  if (!text.starts_with(kMid)) return std::nullopt;
  text.remove_prefix(kMid.size());
  const size_t c = text.find('"');
  if (c == std::string_view::npos || !isB64URL(text.substr(0, c))) return std::nullopt;
  if (!text.substr(c).starts_with(kTail)) return std::nullopt;
  env.C = std::string(text.substr(0, c));
  return env;
}

}  // namespace

std::string EncodeEnvelope(const Envelope& env) {
  if (env.V != 1 || !isB64URL(env.N) || !isB64URL(env.C)) {
    return base::EncodeJson(EnvelopeToJson(env));
  }
  std::string out;
  out.reserve(kHead.size() + env.N.size() + kMid.size() + env.C.size() + kTail.size());
  out.append(kHead).append(env.N).append(kMid).append(env.C).append(kTail);
  return out;
}

base::Result<Envelope> ParseEnvelope(std::string_view text) {
  if (auto env = parseCanonical(text)) return std::move(*env);
  EnvelopeSax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return base::Fail(std::string(kInvalidEnvelope), base::ErrorKind::kInvalid);
  return sax.take();
}

base::Result<base::Json> OpenJSONBody(std::string_view key, std::string_view aad,
                                      std::string_view body) {
  auto env = ParseEnvelope(body);
  if (!env) return std::unexpected(env.error());
  auto plain = Decrypt(key, *env, aad);
  if (!plain) return base::Fail(std::string(kDecryptFailed), base::ErrorKind::kInvalid);
  return base::ParseJson(*plain);
}

}  // namespace quorvane::e2ee
