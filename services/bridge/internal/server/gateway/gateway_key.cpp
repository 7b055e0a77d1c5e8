#include "server/gateway/gateway_key.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "e2ee/keys.h"
#include "server/kit/reply.h"

namespace quorvane::server {

std::string newGatewayKey() {
  auto hex = base::RandomHex(16);
  // Without a secure random source no key can be trusted; stop here.
  if (!hex) std::abort();
  return "qv-local-" + *hex;
}

void GatewayKey::load(const std::string& dir) {
  const std::string folder(base::TrimSpace(dir));
  if (folder.empty()) return;
  (void)base::MakeDirs(folder, 0700);
  const std::string path = base::JoinPath(folder, kGatewayKeyFile);
  std::string key;
  if (auto text = base::ReadDataFile(path)) {
    key = std::string(base::TrimSpace(*text));
  } else if (text.error().Kind() != base::ErrorKind::kNotFound) {
    // Keep what cannot be read, so that a key the user put there is not lost.
    if (auto aside = base::MoveAside(path); aside) {
      base::Logf("[gateway] the key file could not be read and was moved to {}", *aside);
    } else {
      base::Logf("[gateway] the key file could not be read: {}", text.error().Message());
    }
  }
  if (key.empty()) {
    key = newGatewayKey();
    if (auto st = base::WriteFileAtomic(path, key + "\n", 0600); !st) {
      base::Logf("[gateway] writing a new key file failed: {}", st.error().Message());
    }
  }
  base::WriterLock lock(mu_);
  key_ = std::move(key);
}

std::string GatewayKey::getGatewayKey() const {
  base::ReaderLock lock(mu_);
  return key_;
}

std::string presentedGatewayKey(const httpx::Request& r) {
  const std::string apiKey = r.header.Get("X-API-Key");
  std::string_view key = base::TrimSpace(apiKey);
  if (!key.empty()) return std::string(key);
  const std::string auth = r.header.Get("Authorization");
  std::string_view value = base::TrimSpace(auth);
  if (value.size() < 7 || !base::EqualFoldASCII(value.substr(0, 7), "bearer ")) return "";
  return std::string(base::TrimSpace(value.substr(7)));
}

bool checkGatewayAuth(httpx::ResponseWriter& w, const httpx::Request& r, const std::string& key) {
  if (!key.empty() && e2ee::ConstantTimeEqual(presentedGatewayKey(r), key)) return true;
  writePlainJSON(w, 401,
                 base::Json{{"error",
                             {{"message",
                               "Invalid or missing local Quorvane gateway API key "
                               "(Authorization: Bearer <key>)"},
                              {"type", "authentication_error"}}}});
  return false;
}

}  // namespace quorvane::server
