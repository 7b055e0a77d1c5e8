#include "relayssh/openssh_container.h"

#include <openssl/crypto.h>

#include "base/base64.h"

namespace quorvane::relayssh {
namespace {

void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Clears its text on every way out.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

std::string Ed25519PublicBlob(std::string_view publicKey) {
  std::string blob;
  putString(blob, "ssh-ed25519");
  putString(blob, publicKey);
  return blob;
}

std::string EncodeOpenSSHEd25519(std::string_view seed, std::string_view publicKey,
                                 std::string_view comment, uint32_t checkInt) {
  // The private section: two equal check values, the key (type, public half, seed followed by
  // the public half) and its comment, padded with 1, 2, 3, ... to the cipher block size, which
  // is 8 for "none".
  Wiped priv;
  putU32(priv.text, checkInt);
  putU32(priv.text, checkInt);
  putString(priv.text, "ssh-ed25519");
  putString(priv.text, publicKey);
  Wiped pair;
  pair.text.append(seed);
  pair.text.append(publicKey);
  putString(priv.text, pair.text);
  putString(priv.text, comment);
  for (char pad = 1; priv.text.size() % 8 != 0; ++pad) priv.text.push_back(pad);

  Wiped body;
  body.text.append("openssh-key-v1", sizeof("openssh-key-v1"));  // with its NUL
  putString(body.text, "none");  // cipher
  putString(body.text, "none");  // key derivation
  putString(body.text, "");      // its options
  putU32(body.text, 1);          // one key
  putString(body.text, Ed25519PublicBlob(publicKey));
  putString(body.text, priv.text);

  Wiped b64;
  b64.text = base::EncodeBase64Std(body.text);
  std::string pem;
  pem.reserve(b64.text.size() + b64.text.size() / 70 + 80);  // no copies left behind by growth
  pem.append("-----BEGIN OPENSSH PRIVATE KEY-----\n");
  for (size_t i = 0; i < b64.text.size(); i += 70) {
    pem.append(b64.text, i, 70);
    pem.push_back('\n');
  }
  pem.append("-----END OPENSSH PRIVATE KEY-----\n");
  return pem;
}

}  // namespace quorvane::relayssh
