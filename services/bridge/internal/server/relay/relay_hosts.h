#pragma once
// The relay hosts reached over SSH: the target a console request names (its stored profile
// filled in by the request's fields), one command run there, and the set-up of key log-in with a
// one-time password. Each call opens its own connection; no lock is held while SSH runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "relayssh/commands.h"
#include "relayssh/session.h"

namespace quorvane::server {

class RelayState;

// The host fields of a console request; empty ones come from the profile `id`, when stored.
struct RelayHostRequest {
  std::string id, action, sshHost, sshUser, sshKeyPath;
  int64_t sshPort = 0;
};

// How a key set-up ended once the key was installed or its install was tried.
struct KeySetup {
  std::optional<base::Error> installError;  // set: the key did not reach the host
  bool verified = false;                     // key log-in worked afterwards
  std::string fingerprint;
  std::string privateKey;  // given only when verified
  std::string output;      // what the host said, after a note of a newly trusted host
  std::vector<base::Text> notes;  // the catalogue texts that `output` holds as lines
};

class RelayHosts {
 public:
  // The stored relay profiles, which name the hosts; fixed at construction.
  explicit RelayHosts(const RelayState& relays) : relays_(relays) {}

  // The target of `q`; a kInvalid error names what is missing or wrong.
  base::Result<relayssh::RelaySSHTarget> target(const RelayHostRequest& q) const;

  // Runs one command on `t`; a host trusted for the first time is noted in `note` (once).
  relayssh::RemoteResult run(const relayssh::RelaySSHTarget& t,
                             std::vector<relayssh::AuthMethod> methods,
                             std::shared_ptr<const relayssh::KeySigner> signer,
                             std::string_view password, std::string command,
                             std::string_view input, base::Millis limit,
                             const base::ContextPtr& ctx, base::Text& note) const;

  // Installs the local key (made first when there is none) on the host of `q`, logging in with
  // `password`, which is wiped once used, then tries key log-in. A target that cannot be
  // resolved is a kInvalid error; a key that cannot be made, another error.
  base::Result<KeySetup> setupKey(const RelayHostRequest& q, std::string& password,
                                  const base::ContextPtr& ctx) const;

 private:
  const RelayState& relays_;
};

// `output` after `note`, each on its own line; either may be empty.
std::string withNote(const base::Text& note, const std::string& output);

// Sets "output" on `reply` and, for the console, "outputTexts": the catalogue texts that stand
// in it as lines ({"text", "code", "args"} each: `notes`, then what the commands echoed).
void PutOutput(base::Json& reply, const std::string& output, std::vector<base::Text> notes);

}  // namespace quorvane::server
