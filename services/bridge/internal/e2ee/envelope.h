#pragma once
// The encrypted envelope that carries every request body, reply body and event frame between a
// paired device and the bridge: AES-256-GCM under the device's shared key, a fresh 12-byte nonce
// per envelope, and the request's associated data binding it to one device, time stamp, method
// and path.
//
// JSON form (compact, keys in this order, none omitted): {"v":1,"n":"<nonce>","c":"<ct+tag>"},
// both texts unpadded base64url.
//
// Every function here is free of shared state and may run on any thread (each thread reuses a
// cipher context of its own).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quorvane::e2ee {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

struct Envelope {
  int64_t V = 0;  // "v": always 1 when written; only 1 is opened
  std::string N;  // "n": the 12-byte nonce
  std::string C;  // "c": ciphertext followed by the 16-byte tag

  bool operator==(const Envelope&) const = default;
};

// Seals `plaintext` under `key` (32 bytes) and `aad` with a nonce from the secure random source.
base::Result<Envelope> Encrypt(std::string_view key, std::string_view plaintext,
                               std::string_view aad);

// Opens an envelope. Fails with "unsupported envelope version" (v other than 1), the base64
// decoder's error, the cipher's error for a key that is not 32 bytes, "invalid nonce length", or
// "message authentication failed" for any change to the nonce, ciphertext, tag, key or aad.
base::Result<std::string> Decrypt(std::string_view key, const Envelope& env, std::string_view aad);

// The raw primitive under Encrypt and Decrypt: AES-256-GCM with a caller-given 12-byte nonce,
// output ciphertext || tag. Open fails with the messages of Decrypt's cipher steps.
base::Result<std::string> SealGCM(std::string_view key, std::string_view nonce,
                                  std::string_view plaintext, std::string_view aad);
base::Result<std::string> OpenGCM(std::string_view key, std::string_view nonce,
                                  std::string_view sealed, std::string_view aad);

// Encrypt and EncodeEnvelope in one: the compact JSON text of a fresh envelope of `plaintext`,
// written straight into one buffer between `prefix` and `suffix` (an event frame's "data: " and
// blank line, a reply's line feed). Fails as Encrypt does.
base::Result<std::string> SealToText(std::string_view key, std::string_view plaintext,
                                     std::string_view aad, std::string_view prefix = {},
                                     std::string_view suffix = {});
// The size of the envelope text of a plaintext of `plaintextSize` bytes.
size_t SealedTextSize(size_t plaintextSize);

// SealToText for a plaintext that comes in pieces, for replies too large to hold twice: the same
// envelope text, appended to the caller's buffer piece by piece. Begin writes the head (nonce
// included), each Update the text of its piece's ciphertext (up to two bytes of it wait for the
// next piece, as base64 encodes threes), Finish the rest, the tag and the envelope's end. Fails
// as SealToText does; after a failure the sealer writes nothing more.
class TextSealer {
 public:
  TextSealer();
  ~TextSealer();
  TextSealer(const TextSealer&) = delete;
  TextSealer& operator=(const TextSealer&) = delete;

  base::Status Begin(std::string_view key, std::string_view aad, std::string& out);
  base::Status Update(std::string_view plaintext, std::string& out);
  base::Status Finish(std::string& out);

 private:
  base::Status encode(const unsigned char* data, size_t size, std::string& out);

  struct Cipher;
  Cipher* cipher_;
  unsigned char carry_[2] = {0, 0};  // ciphertext bytes not yet encoded
  size_t carried_ = 0;
  bool failed_ = false;
};

// ParseEnvelope and Decrypt in one, with their results and errors. An envelope in the fixed
// layout is decoded into one buffer and decrypted in place.
base::Result<std::string> OpenText(std::string_view key, std::string_view text,
                                   std::string_view aad);

// OpenGCM on the caller's buffer, decrypted in place: on success `sealed` holds the plaintext;
// on any failure every byte of it is zero, so that nothing of an unauthenticated plaintext stays
// readable.
base::Status OpenGCMInPlace(std::string_view key, std::string_view nonce, std::string& sealed,
                            std::string_view aad);

base::Json EnvelopeToJson(const Envelope& env);
// The compact JSON text of the envelope.
std::string EncodeEnvelope(const Envelope& env);

// Reads the first JSON value of `text` as an envelope: bytes after it are ignored, so are unknown
// keys (at any depth, without building them); null, at the top or as a value, reads as absent.
// Anything else (no complete value, not an object, "v" not an integer, "n" or "c" not text)
// fails with "invalid encrypted envelope".
base::Result<Envelope> ParseEnvelope(std::string_view text);

// The whole reading of an encrypted JSON body once its bytes are in: ParseEnvelope, then Decrypt
// (any failure there is "e2ee decrypt failed", the cause not passed on), then the plaintext as
// JSON (the JSON reader's own error). A plaintext "null" gives a null value.
base::Result<base::Json> OpenJSONBody(std::string_view key, std::string_view aad,
                                      std::string_view body);

}  // namespace quorvane::e2ee
