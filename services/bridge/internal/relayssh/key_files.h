#pragma once
// The PC user's SSH key pair for relay hosts: finding it in ~/.ssh, reading its public key line
// and fingerprint, making an Ed25519 pair when there is none, and loading the private key for
// public-key log-in. Keys protected by a pass phrase are never decrypted (no prompt is shown):
// they count as unreadable.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct ssh_key_struct;  // libssh's key, kept out of this header

namespace quorvane::relayssh {

// What reading a key pair gives. The paths are filled whenever the home folder is known.
struct KeyInfo {
  std::string pubLine;      // authorized-keys form: type, blank, base64[, blank, comment]
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the key blob's SHA-256
  std::string privateKey;   // the private key's path
  std::string publicKey;    // the private key's path + ".pub"
  bool found = false;
};

// "~", "~/x" and "~\x" below the home folder; everything else (also "~user/x") trimmed as given.
std::string expandHomePath(std::string_view path);
// The first of ~/.ssh/id_ed25519, id_rsa, id_ecdsa that exists and is not a folder, else
// ~/.ssh/id_ed25519; "" when the home folder is unknown.
std::string detectDefaultSSHPrivateKey();
// The key at `keyPath` (default: detectDefaultSSHPrivateKey()): its ".pub" line when that
// parses, else the public half of an unencrypted private key (without a comment). Never fails.
KeyInfo readLocalSSHPubKey(std::string_view keyPath);
// The readable key pair at `keyPath` (default: ~/.ssh/id_ed25519, never another default name),
// or a new Ed25519 pair made there: the private key created exclusively at 0600 (folder 0700
// when missing), the ".pub" line with the comment "quorvane" created exclusively at 0644. An
// existing key file is never replaced, also when it cannot be read, nor is a ".pub" file whose
// private key is missing.
base::Result<KeyInfo> generateLocalEd25519Key(std::string_view keyPath);

// A private key loaded for public-key log-in.
class KeySigner {
 public:
  explicit KeySigner(ssh_key_struct* key) : key_(key) {}
  ~KeySigner();
  KeySigner(const KeySigner&) = delete;
  KeySigner& operator=(const KeySigner&) = delete;
  ssh_key_struct* key() const { return key_; }

 private:
  ssh_key_struct* key_;
};

// Reads and parses an unencrypted private key: "无法读取私钥 <path>：<cause>" or
// "解析私钥失败（不支持带口令加密的私钥，请使用无口令专钥）：<cause>".
base::Result<std::shared_ptr<const KeySigner>> loadSSHKeySigner(const std::string& path);

// The OpenSSH SHA-256 fingerprint of a key's wire form.
std::string FingerprintOfBlob(std::string_view blob);

// A public key line's type and wire form, when `line` parses as "type base64 [comment]" with
// a blob of that type that libssh accepts.
struct PublicKeyLine {
  std::string type;
  std::string blob;
};
base::Result<PublicKeyLine> ParseAuthorizedKeyLine(std::string_view line);

}  // namespace quorvane::relayssh
