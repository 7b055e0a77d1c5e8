#include "e2ee/envelope.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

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


// One cipher context per thread, reused: allocating and freeing one per envelope costs more
// than sealing a small body. Every use initialises it afresh with its key and nonce, and resets
// it when done (success or not), so that neither a key schedule nor anything of a failed
// operation stays behind in it for the thread's next envelope.
EVP_CIPHER_CTX* threadCipherCtx() {
  thread_local CipherCtx ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

class ResetAfterUse {
 public:
  explicit ResetAfterUse(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  ~ResetAfterUse() {
    if (ctx_ != nullptr) EVP_CIPHER_CTX_reset(ctx_);
  }
  ResetAfterUse(const ResetAfterUse&) = delete;
  ResetAfterUse& operator=(const ResetAfterUse&) = delete;

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The checks that come before any sealing, in the order the callers report them.
base::Status checkSealInputs(std::string_view key, std::string_view plaintext,
                             std::string_view aad) {
  if (auto st = checkKey(key); !st) return st;
  if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) {
    return base::Fail("aes-256-gcm: input too large", base::ErrorKind::kTooLarge);
  }
  return base::Ok();
}

// AES-256-GCM of `plaintext` into out[0, plaintext.size() + kTagSize): ciphertext, then tag.
// `key` is 32 bytes and the sizes fit (checkSealInputs); `out` does not overlap the plaintext.
base::Status sealInto(std::string_view key, const unsigned char* nonce, std::string_view plaintext,
                      std::string_view aad, unsigned char* out) {
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  ResetAfterUse reset(ctx);
  int n = 0;
  int total = 0;
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx, aes256gcm(), U(key), nonce, nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, out, &n, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return base::Fail("aes-256-gcm: seal failed");
  }
  total = n;
  if (EVP_EncryptFinal_ex(ctx, out + total, &n) != 1) return base::Fail("aes-256-gcm: seal failed");
  total += n;
  if (static_cast<size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + total) != 1) {
    return base::Fail("aes-256-gcm: seal failed");
  }
  return base::Ok();
}

// Opens buf[0, size) = ciphertext || tag in place: on success the plaintext is buf[0, size -
// kTagSize). On any failure the whole buffer is wiped, so that nothing of an unauthenticated
// plaintext stays readable. The key and nonce sizes are checked; `size` >= kTagSize and fits.
base::Status openInPlace(std::string_view key, std::string_view nonce, char* buf, size_t size,
                         std::string_view aad) {
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  ResetAfterUse reset(ctx);
  auto* data = reinterpret_cast<unsigned char*>(buf);
  const int bodySize = static_cast<int>(size - kTagSize);
  unsigned char tag[kTagSize];
  std::memcpy(tag, data + bodySize, kTagSize);
  int n = 0;
  if (ctx == nullptr || EVP_DecryptInit_ex2(ctx, aes256gcm(), U(key), U(nonce), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx, data, &n, data, bodySize) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    OPENSSL_cleanse(buf, size);
    return base::Fail("aes-256-gcm: open failed");
  }
  const int total = n;
  if (EVP_DecryptFinal_ex(ctx, data + total, &n) != 1 || total + n != bodySize) {
    OPENSSL_cleanse(buf, size);
    return base::Fail(std::string(kAuthFailed));
  }
  return base::Ok();
}

// The steps of OpenGCM on sealed bytes already in a buffer of their own, opened in place.
base::Result<std::string> openOwned(std::string_view key, std::string_view nonce,
                                    std::string sealed, std::string_view aad) {
  if (auto st = OpenGCMInPlace(key, nonce, sealed, aad); !st) return std::unexpected(st.error());
  return sealed;
}

// Decodes unpadded base64url into a buffer of its own; the decoder's error otherwise.
base::Result<std::string> decodeOwned(std::string_view text) {
  if (text.size() % 4 == 1) return base::DecodeBase64URL(text);  // for the decoder's error
  std::string out;
  base::Status st = base::Ok();
  const size_t size = base::Base64URLDecodedSize(text.size());
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    st = base::DecodeBase64URLInto(text, p);
    return size;
  });
  if (!st) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(st.error());
  }
  return out;
}

// Nonces come from the secure random source in batches kept per thread: one draw costs more
// than sealing a small body (the source checks the process id, a system call, on every draw).
// Each nonce is handed out once. The bridge starts child programs only by spawning them, so no
// copy of a pool ever lives on in a forked process.
base::Status drawNonce(unsigned char (&nonce)[kNonceSize]) {
  struct Pool {
    unsigned char bytes[kNonceSize * 64];
    size_t used = sizeof bytes;
  };
  thread_local Pool pool;
  if (pool.used == sizeof pool.bytes) {
    if (RAND_bytes(pool.bytes, static_cast<int>(sizeof pool.bytes)) != 1) {
      return base::Fail("secure random source failed");
    }
    pool.used = 0;
  }
  std::memcpy(nonce, pool.bytes + pool.used, kNonceSize);
  pool.used += kNonceSize;
  return base::Ok();
}

// Seals a fresh envelope and writes its ciphertext text at `out`, which has room for exactly
// Base64URLEncodedSize(plaintext.size() + kTagSize) characters: the raw ciphertext and tag are
// written at the end of that room and encoded in place. The nonce goes to `nonce`.
base::Status sealEncodedInto(std::string_view key, std::string_view plaintext, std::string_view aad,
                             unsigned char (&nonce)[kNonceSize], char* out) {
  if (auto st = drawNonce(nonce); !st) return st;
  const size_t raw = plaintext.size() + kTagSize;
  const size_t text = base::Base64URLEncodedSize(raw);
  auto* at = reinterpret_cast<unsigned char*>(out + (text - raw));
  if (auto st = sealInto(key, nonce, plaintext, aad, at); !st) return st;
  base::EncodeBase64URLInto({reinterpret_cast<const char*>(at), raw}, out);
  return base::Ok();
}

}  // namespace

base::Result<std::string> SealGCM(std::string_view key, std::string_view nonce,
                                  std::string_view plaintext, std::string_view aad) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  if (nonce.size() != kNonceSize) return base::Fail("invalid nonce length");
  if (auto st = checkSealInputs(key, plaintext, aad); !st) return std::unexpected(st.error());
  std::string out;
  base::Status st = base::Ok();
  const size_t size = plaintext.size() + kTagSize;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    st = sealInto(key, U(nonce), plaintext, aad, reinterpret_cast<unsigned char*>(p));
    return size;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<std::string> OpenGCM(std::string_view key, std::string_view nonce,
                                  std::string_view sealed, std::string_view aad) {
  if (auto st = checkKey(key); !st) return std::unexpected(st.error());
  if (nonce.size() != kNonceSize) return base::Fail("invalid nonce length");
  if (sealed.size() < kTagSize) return base::Fail(std::string(kAuthFailed));
  return openOwned(key, nonce, std::string(sealed), aad);
}

base::Status OpenGCMInPlace(std::string_view key, std::string_view nonce, std::string& sealed,
                            std::string_view aad) {
  auto refuse = [&sealed](base::Error err) -> base::Status {
    OPENSSL_cleanse(sealed.data(), sealed.size());  // zeroes every byte
    return std::unexpected(std::move(err));
  };
  if (auto st = checkKey(key); !st) return refuse(st.error());
  if (nonce.size() != kNonceSize) return refuse(base::Error("invalid nonce length"));
  if (sealed.size() < kTagSize) return refuse(base::Error(std::string(kAuthFailed)));
  if (!fitsInt(sealed.size()) || !fitsInt(aad.size())) {
    return refuse(base::Error("aes-256-gcm: input too large", base::ErrorKind::kTooLarge));
  }
  if (auto st = openInPlace(key, nonce, sealed.data(), sealed.size(), aad); !st) {
    return refuse(st.error());
  }
  sealed.resize(sealed.size() - kTagSize);
  return base::Ok();
}

base::Result<Envelope> Encrypt(std::string_view key, std::string_view plaintext,
                               std::string_view aad) {
  if (auto st = checkSealInputs(key, plaintext, aad); !st) return std::unexpected(st.error());
  Envelope env{1, {}, {}};
  unsigned char nonce[kNonceSize];
  base::Status st = base::Ok();
  const size_t size = base::Base64URLEncodedSize(plaintext.size() + kTagSize);
  env.C.resize_and_overwrite(size, [&](char* p, size_t) {
    st = sealEncodedInto(key, plaintext, aad, nonce, p);
    return st ? size : 0;
  });
  if (!st) return std::unexpected(st.error());
  env.N = base::EncodeBase64URL({reinterpret_cast<const char*>(nonce), kNonceSize});
  return env;
}

base::Result<std::string> Decrypt(std::string_view key, const Envelope& env, std::string_view aad) {
  if (env.V != 1) return base::Fail("unsupported envelope version");
  auto nonce = base::DecodeBase64URL(env.N);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = decodeOwned(env.C);
  if (!sealed) return std::unexpected(sealed.error());
  return openOwned(key, *nonce, std::move(*sealed), aad);
}

base::Json EnvelopeToJson(const Envelope& env) {
  base::Json out = base::Json::object();
  out["v"] = env.V;
  out["n"] = env.N;
  out["c"] = env.C;
  return out;
}

namespace {

constexpr std::string_view kHead = R"({"v":1,"n":")";
constexpr std::string_view kMid = R"(","c":")";
constexpr std::string_view kTail = R"("})";
constexpr size_t kNonceTextSize = base::Base64URLEncodedSize(kNonceSize);

// The two texts of an envelope in the fixed layout, as they stand in `text` (not yet checked
// to be base64url).
struct CanonicalParts {
  std::string_view n, c;
};

std::optional<CanonicalParts> splitCanonical(std::string_view text) {
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  const size_t n = text.find('"');
  if (n == std::string_view::npos) return std::nullopt;
  CanonicalParts parts{text.substr(0, n), {}};
  text.remove_prefix(n);
  if (!text.starts_with(kMid)) return std::nullopt;
  text.remove_prefix(kMid.size());
  const size_t c = text.find('"');
  if (c == std::string_view::npos || !text.substr(c).starts_with(kTail)) return std::nullopt;
  parts.c = text.substr(0, c);
  return parts;
}

// The envelopes the bridge and its devices write have one fixed layout whose texts need no
// escaping. Bodies and frames run to megabytes, and the general JSON writer and reader cost
// several times the cipher on them, so that layout is written and read directly; anything else
// goes through the general path, with the same result.
std::optional<Envelope> parseCanonical(std::string_view text) {
  auto parts = splitCanonical(text);
  if (!parts || !base::IsBase64URLAlphabet(parts->n) || !base::IsBase64URLAlphabet(parts->c)) {
    return std::nullopt;
  }
  return Envelope{1, std::string(parts->n), std::string(parts->c)};
}

enum class OpenStage { kNone, kParse, kDecrypt };

// ParseEnvelope then Decrypt. An envelope in the fixed layout is decoded straight from the text
// into one buffer and opened in place; if either of its texts does not decode as it stands
// (escapes, other characters), the general path reads it and reports what it finds.
base::Result<std::string> openText(std::string_view key, std::string_view text,
                                   std::string_view aad, OpenStage* failed) {
  if (auto parts = splitCanonical(text)) {
    unsigned char nonce[kNonceSize];
    const bool nonceOK = parts->n.size() == kNonceTextSize &&
                         base::DecodeBase64URLInto(parts->n, reinterpret_cast<char*>(nonce));
    if (nonceOK) {
      if (auto sealed = decodeOwned(parts->c)) {
        auto out = openOwned(key, {reinterpret_cast<const char*>(nonce), kNonceSize},
                             std::move(*sealed), aad);
        if (!out) *failed = OpenStage::kDecrypt;
        return out;
      }
    }
  }
  auto env = ParseEnvelope(text);
  if (!env) {
    *failed = OpenStage::kParse;
    return std::unexpected(env.error());
  }
  auto out = Decrypt(key, *env, aad);
  if (!out) *failed = OpenStage::kDecrypt;
  return out;
}

}  // namespace

size_t SealedTextSize(size_t plaintextSize) {
  return kHead.size() + kNonceTextSize + kMid.size() +
         base::Base64URLEncodedSize(plaintextSize + kTagSize) + kTail.size();
}

base::Result<std::string> SealToText(std::string_view key, std::string_view plaintext,
                                     std::string_view aad, std::string_view prefix,
                                     std::string_view suffix) {
  if (auto st = checkSealInputs(key, plaintext, aad); !st) return std::unexpected(st.error());
  const size_t cText = base::Base64URLEncodedSize(plaintext.size() + kTagSize);
  const size_t size = prefix.size() + SealedTextSize(plaintext.size()) + suffix.size();
  std::string out;
  base::Status st = base::Ok();
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    auto put = [&p](std::string_view s) {
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    put(prefix);
    put(kHead);
    char* nonceText = p;
    p += kNonceTextSize;
    put(kMid);
    unsigned char nonce[kNonceSize];
    st = sealEncodedInto(key, plaintext, aad, nonce, p);
    if (!st) return size_t{0};
    base::EncodeBase64URLInto({reinterpret_cast<const char*>(nonce), kNonceSize}, nonceText);
    p += cText;
    put(kTail);
    put(suffix);
    return size;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

struct TextSealer::Cipher {
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
};

TextSealer::TextSealer() : cipher_(new Cipher) {}
TextSealer::~TextSealer() { delete cipher_; }  // the context's free wipes the key schedule

base::Status TextSealer::Begin(std::string_view key, std::string_view aad, std::string& out) {
  auto fail = [this](base::Status st) {
    failed_ = true;
    return st;
  };
  if (auto st = checkSealInputs(key, {}, aad); !st) return fail(st);
  unsigned char nonce[kNonceSize];
  if (auto st = drawNonce(nonce); !st) return fail(st);
  EVP_CIPHER_CTX* ctx = cipher_->ctx.get();
  int n = 0;
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx, aes256gcm(), U(key), nonce, nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1)) {
    return fail(base::Fail("aes-256-gcm: seal failed"));
  }
  const size_t at = out.size();
  out.resize(at + kHead.size() + kNonceTextSize + kMid.size());
  char* p = out.data() + at;
  std::memcpy(p, kHead.data(), kHead.size());
  base::EncodeBase64URLInto({reinterpret_cast<const char*>(nonce), kNonceSize}, p + kHead.size());
  std::memcpy(p + kHead.size() + kNonceTextSize, kMid.data(), kMid.size());
  return base::Ok();
}

// Encodes the carried bytes and `data` up to a multiple of three; the rest is carried.
base::Status TextSealer::encode(const unsigned char* data, size_t size, std::string& out) {
  // The carry is at most two bytes: topped up to a group of three first.
  while (carried_ > 0 && carried_ < 3 && size > 0) {
    if (carried_ == 2) {
      const char group[3] = {static_cast<char>(carry_[0]), static_cast<char>(carry_[1]),
                             static_cast<char>(*data)};
      const size_t at = out.size();
      out.resize(at + 4);
      base::EncodeBase64URLInto({group, 3}, out.data() + at);
      carried_ = 0;
    } else {
      carry_[carried_++] = *data;
    }
    ++data;
    --size;
  }
  const size_t whole = size / 3 * 3;
  if (whole > 0) {
    const size_t at = out.size();
    out.resize(at + whole / 3 * 4);
    base::EncodeBase64URLInto({reinterpret_cast<const char*>(data), whole}, out.data() + at);
  }
  for (size_t i = whole; i < size; ++i) carry_[carried_++] = data[i];
  return base::Ok();
}

base::Status TextSealer::Update(std::string_view plaintext, std::string& out) {
  if (failed_) return base::Fail("aes-256-gcm: seal failed");
  if (!fitsInt(plaintext.size())) {
    failed_ = true;
    return base::Fail("aes-256-gcm: input too large", base::ErrorKind::kTooLarge);
  }
  if (plaintext.empty()) return base::Ok();
  // The ciphertext goes through a small buffer of its own; AES-GCM gives as many bytes as it
  // takes.
  unsigned char buf[16 * 1024];
  while (!plaintext.empty()) {
    const size_t take = std::min(plaintext.size(), sizeof buf);
    int n = 0;
    if (EVP_EncryptUpdate(cipher_->ctx.get(), buf, &n, U(plaintext), static_cast<int>(take)) != 1 ||
        static_cast<size_t>(n) != take) {
      failed_ = true;
      return base::Fail("aes-256-gcm: seal failed");
    }
    (void)encode(buf, take, out);
    plaintext.remove_prefix(take);
  }
  return base::Ok();
}

base::Status TextSealer::Finish(std::string& out) {
  if (failed_) return base::Fail("aes-256-gcm: seal failed");
  failed_ = true;  // a sealer serves one envelope
  EVP_CIPHER_CTX* ctx = cipher_->ctx.get();
  unsigned char tail[kTagSize + 16];
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx, tail, &n) != 1 || n != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tail) != 1) {
    return base::Fail("aes-256-gcm: seal failed");
  }
  (void)encode(tail, kTagSize, out);
  if (carried_ > 0) {
    const size_t at = out.size();
    out.resize(at + base::Base64URLEncodedSize(carried_));
    base::EncodeBase64URLInto({reinterpret_cast<const char*>(carry_), carried_}, out.data() + at);
    carried_ = 0;
  }
  out.append(kTail);
  EVP_CIPHER_CTX_reset(ctx);
  return base::Ok();
}

base::Result<std::string> OpenText(std::string_view key, std::string_view text,
                                   std::string_view aad) {
  OpenStage failed = OpenStage::kNone;
  return openText(key, text, aad, &failed);
}

std::string EncodeEnvelope(const Envelope& env) {
  if (env.V != 1 || !base::IsBase64URLAlphabet(env.N) || !base::IsBase64URLAlphabet(env.C)) {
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
  OpenStage failed = OpenStage::kNone;
  auto plain = openText(key, body, aad, &failed);
  if (!plain) {
    if (failed == OpenStage::kParse) return std::unexpected(plain.error());
    return base::Fail(std::string(kDecryptFailed), base::ErrorKind::kInvalid);
  }
  return base::ParseJson(*plain);
}

}  // namespace quorvane::e2ee
