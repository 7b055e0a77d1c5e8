#pragma once
// One remote command over one SSH connection: TCP connect, key exchange, the host-key check
// against the bridge's trust store, log-in with the given methods in order, the command with
// its standard input, and its combined output. One deadline covers all of it.
//
// No OpenSSH configuration file, agent or known_hosts file is used; keys come only from the
// signer given; a password is only read from the caller's buffer and never kept.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timing.h"
#include "relayssh/key_files.h"

namespace quorvane::relayssh {

enum class AuthMethod {
  kPublicKey,
  kPassword,
  kKeyboardInteractive,  // every question answered with the password (setupKeyChallenge)
};

struct RemoteRun {
  std::string host;  // without brackets
  int port = 22;
  std::string user;
  std::vector<AuthMethod> methods;
  std::shared_ptr<const KeySigner> signer;  // for kPublicKey
  std::string_view password;                // for the other two; the caller owns and wipes it
  std::string command;
  std::string_view input;  // written to the command's standard input, which is then closed
  base::Millis limit{0};   // the whole run, from the start of the connect
  std::string knownHostsPath;
  base::ContextPtr ctx;  // the caller's; its end ends the run
};

struct RemoteResult {
  std::string output;               // combined stdout and stderr, trimmed
  std::optional<base::Error> error;  // none on exit status 0
  bool timedOut = false;            // error is "SSH 执行超时 (<limit>)"
  std::string recordedFingerprint;  // set when this run trusted the host for the first time
};

RemoteResult runRemoteSSH(const RemoteRun& run);

// The keyboard-interactive answers of the set-up: the one-time password for every question.
std::vector<std::string_view> setupKeyChallenge(size_t questions, std::string_view password);

}  // namespace quorvane::relayssh
