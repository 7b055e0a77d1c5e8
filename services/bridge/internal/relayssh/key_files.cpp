#include "relayssh/key_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/dirs.h"
#include "relayssh/openssh_container.h"
#include "relayssh/texts.h"

namespace quorvane::relayssh {
namespace {

constexpr size_t kKeyFileLimit = 1 << 20;  // far above any key file; stops /dev/zero and the like
constexpr const char* kDefaultNames[] = {"id_ed25519", "id_rsa", "id_ecdsa"};

// Key generation: two requests never write one key pair at the same time.
base::Mutex gGenerateMu;

std::string homeDir() {
  auto home = platform::HomeDir();
  return home ? *home : std::string();
}

// Clears its text on every way out.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A key file: a regular file (links followed) of reasonable size.
base::Result<std::string> readKeyFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return base::Fail(base::Error(fmt::format("stat {}: {}", path, std::strerror(err)),
                                  err == ENOENT ? base::ErrorKind::kNotFound
                                                : base::ErrorKind::kGeneric));
  }
  if (!S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", path);
  if (static_cast<uint64_t>(st.st_size) > kKeyFileLimit) return base::Failf("{}: file too large", path);
  return base::ReadFile(path);
}

// Refuses every pass-phrase question, so that no library ever prompts on a terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

KeyPtr importPrivateKey(const std::string& text) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, nullptr, &key) !=
      SSH_OK) {
    return nullptr;
  }
  return KeyPtr(key);
}

uint32_t readU32(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The first length-prefixed string of a wire blob ("" when there is none).
std::string firstString(std::string_view blob) {
  if (blob.size() < 4) return "";
  const uint32_t n = readU32(blob, 0);
  if (n > blob.size() - 4) return "";
  return std::string(blob.substr(4, n));
}

// True for a PEM key marked encrypted and for an OpenSSH container with a cipher.
bool looksEncrypted(const std::string& text) {
  if (text.find("ENCRYPTED") != std::string::npos) return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const size_t b = text.find(kBegin);
  const size_t e = text.find(kEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return false;
  std::string b64;
  for (char c : std::string_view(text).substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  Wiped body;
  auto decoded = base::DecodeBase64Std(b64);
  if (!decoded) return false;
  body.text = std::move(*decoded);
  constexpr size_t kMagic = sizeof("openssh-key-v1");
  if (body.text.size() < kMagic + 4) return false;
  return firstString(std::string_view(body.text).substr(kMagic)) != "none";
}

// The public half of a private key in authorized-keys form, without a comment.
base::Result<KeyInfo> publicOf(ssh_key priv) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(priv, &pub) != SSH_OK) {
    return base::Fail("ssh: cannot derive the public key");
  }
  KeyPtr pubKey(pub);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK || b64 == nullptr) {
    return base::Fail("ssh: cannot encode the public key");
  }
  std::string text(b64);
  ssh_string_free_char(b64);
  auto blob = base::DecodeBase64Std(text);
  if (!blob) return base::Fail("ssh: cannot encode the public key");
  KeyInfo info;
  info.pubLine = firstString(*blob) + " " + text;
  info.fingerprint = FingerprintOfBlob(*blob);
  return info;
}

base::Text refuseText(const std::string& path) {
  return base::Say(texts::kPrivateKeyUnreadable, path);
}

base::Text refusePubText(const std::string& path) {
  return base::Say(texts::kPublicKeyOrphan, path);
}

// Writes a new key file: created exclusively at `mode`, synced; a partly written file of our
// own is removed again. `kind` names the file in errors ("私钥", "公钥"); `exists` is the refusal
// when the file is already there.
base::Status writeNewKeyFile(const std::string& path, std::string_view text, mode_t mode,
                             const base::TextDef& kind, const base::Text& exists) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return base::Fail(base::Error(exists));
    return base::Failf(texts::kKeyFileCreateFailed, kind, path, std::strerror(err));
  }
  auto fail = [&](const base::TextDef& what) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Failf(texts::kKeyFileStepFailed, what, kind, path, std::strerror(err));
  };
  if (::fchmod(fd, mode) != 0) return fail(texts::kStepSet);
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(texts::kStepWrite);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(texts::kStepWrite);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Failf(texts::kKeyFileWriteFailed, kind, path, std::strerror(err));
  }
  return {};
}

}  // namespace

KeySigner::~KeySigner() { ssh_key_free(key_); }

std::string FingerprintOfBlob(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 = base::EncodeBase64Std(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

base::Result<PublicKeyLine> ParseAuthorizedKeyLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size() && fields.size() < 2) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2 || line.find('\n') != std::string_view::npos) {
    return base::Fail("ssh: no key found");
  }
  auto blob = base::DecodeBase64Std(fields[1]);
  if (!blob || firstString(*blob) != fields[0]) return base::Fail("ssh: no key found");
  const std::string type(fields[0]);
  const std::string b64(fields[1]);
  const enum ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return base::Failf("ssh: unknown key algorithm: {}", type);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kind, &key) != SSH_OK) {
    return base::Fail("ssh: no key found");
  }
  ssh_key_free(key);
  return PublicKeyLine{type, std::move(*blob)};
}

std::string expandHomePath(std::string_view path) {
  const std::string trimmed(base::TrimSpace(path));
  if (!base::StartsWith(trimmed, "~")) return trimmed;
  const std::string home = homeDir();
  if (home.empty()) return trimmed;
  if (trimmed == "~") return home;
  if (base::StartsWith(trimmed, "~/") || base::StartsWith(trimmed, "~\\")) {
    return base::JoinPath(home, std::string_view(trimmed).substr(2));
  }
  return trimmed;  // "~user/...": used as written
}

std::string detectDefaultSSHPrivateKey() {
  const std::string home = homeDir();
  if (home.empty()) return "";
  const std::string dir = base::JoinPath(home, ".ssh");
  for (const char* name : kDefaultNames) {
    const std::string p = base::JoinPath(dir, name);
    if (base::FileExists(p) && !base::IsDirectory(p)) return p;
  }
  return base::JoinPath(dir, "id_ed25519");
}

KeyInfo readLocalSSHPubKey(std::string_view keyPath) {
  KeyInfo info;
  std::string path = expandHomePath(keyPath);
  if (path.empty()) path = detectDefaultSSHPrivateKey();
  if (path.empty()) return info;
  info.privateKey = path;
  info.publicKey = path + ".pub";

  if (auto text = readKeyFile(info.publicKey)) {
    const std::string line(base::TrimSpace(*text));
    if (auto parsed = ParseAuthorizedKeyLine(line)) {
      info.pubLine = line;
      info.fingerprint = FingerprintOfBlob(parsed->blob);
      info.found = true;
      return info;
    }
  }
  if (auto text = readKeyFile(path)) {
    Wiped secret{std::move(*text)};
    if (KeyPtr key = importPrivateKey(secret.text)) {
      if (auto pub = publicOf(key.get())) {
        info.pubLine = std::string(base::TrimSpace(pub->pubLine));
        info.fingerprint = pub->fingerprint;
        info.found = true;
      }
    }
  }
  return info;
}

base::Result<KeyInfo> generateLocalEd25519Key(std::string_view keyPath) {
  std::string path = expandHomePath(keyPath);
  if (path.empty()) {
    const std::string home = homeDir();
    if (home.empty()) return base::Fail(texts::kNoHome);
    path = base::JoinPath(base::JoinPath(home, ".ssh"), "id_ed25519");
  }
  base::MutexLock lock(gGenerateMu);

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    KeyInfo existing = readLocalSSHPubKey(path);
    if (existing.found) return existing;
    return base::Fail(base::Error(refuseText(path)));
  }
  // A public key file without its private key belongs to something else: it stays as it is.
  const std::string pubPath = path + ".pub";
  if (::lstat(pubPath.c_str(), &st) == 0) return base::Fail(base::Error(refusePubText(pubPath)));

  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return base::Fail(texts::kKeyGenFailed);
  unsigned char seed[32];
  unsigned char pub[32];
  size_t seedLen = sizeof seed;
  size_t pubLen = sizeof pub;
  const bool raw = EVP_PKEY_get_raw_private_key(pkey, seed, &seedLen) == 1 &&
                   EVP_PKEY_get_raw_public_key(pkey, pub, &pubLen) == 1 && seedLen == 32 &&
                   pubLen == 32;
  EVP_PKEY_free(pkey);
  uint32_t check = 0;
  if (!raw || RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    OPENSSL_cleanse(seed, sizeof seed);
    return base::Fail(texts::kKeyGenFailed);
  }
  const std::string_view pubView(reinterpret_cast<const char*>(pub), sizeof pub);
  Wiped pem{EncodeOpenSSHEd25519(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed),
                                 pubView, "quorvane-relay", check)};
  OPENSSL_cleanse(seed, sizeof seed);

  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st2 = base::MakeMissingDirs(dir, 0700); !st2) {
      return base::Fail(base::Wrapf(st2.error(), texts::kKeyDirFailed, dir, st2.error()));
    }
  }
  if (auto w = writeNewKeyFile(path, pem.text, 0600, texts::kPrivateKeyKind, refuseText(path)); !w) {
    return base::Fail(w.error());
  }

  const std::string blob = Ed25519PublicBlob(pubView);
  KeyInfo info;
  info.privateKey = path;
  info.publicKey = pubPath;
  info.pubLine = "ssh-ed25519 " + base::EncodeBase64Std(blob) + " quorvane";
  info.fingerprint = FingerprintOfBlob(blob);
  info.found = true;
  // Also created exclusively: a file that appeared meanwhile is kept, and so is no half pair.
  if (auto w = writeNewKeyFile(pubPath, info.pubLine + "\n", 0644, texts::kPublicKeyKind, refusePubText(pubPath));
      !w) {
    ::unlink(path.c_str());
    return base::Fail(w.error());
  }
  return info;
}

base::Result<std::shared_ptr<const KeySigner>> loadSSHKeySigner(const std::string& path) {
  auto text = readKeyFile(path);
  if (!text) {
    return base::Fail(base::Wrapf(text.error(), texts::kPrivateKeyReadFailed, path, text.error()));
  }
  Wiped secret{std::move(*text)};
  KeyPtr key = importPrivateKey(secret.text);
  if (!key || !ssh_key_is_private(key.get())) {
    const base::Error cause(looksEncrypted(secret.text) ? "ssh: this private key is passphrase protected"
                                                        : "ssh: no key found");
    return base::Fail(base::Wrapf(cause, texts::kPrivateKeyParseFailed,
                                  cause));
  }
  return std::make_shared<const KeySigner>(key.release());
}

}  // namespace quorvane::relayssh
