#pragma once
// The relay host as an SSH target, and the remote shell commands of each action: test, status,
// logs, restart, stop, deploy, and the public-key set-up. Every value that comes from the user
// or a profile is single-quoted (shellQuote) before it enters a command.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/timing.h"

namespace quorvane::store {
struct RelayProfile;
}

namespace quorvane::relayssh {

// The resolved target; every text trimmed.
struct RelaySSHTarget {
  std::string Host;
  int Port = 22;
  std::string User;
  std::string KeyPath;
  std::string RelayPort;  // digits 1..65535
  std::string Secret;
  std::string GhProxy;

  // "host:port", "[v6]:port" for a host holding ":".
  std::string Address() const;
  // "user@" + Address().
  std::string Display() const;
};

// Request values first, then the profile's (null: none), then the defaults; the host may come
// from the profile's URL. Fails with "未提供 SSH 主机地址，请先填写中继地址或 SSH 主机 IP".
// `defaultGhProxy` is the mirror prefix setting.
base::Result<RelaySSHTarget> resolveRelaySSHTarget(std::string_view sshHost,
                                                   std::string_view sshUser,
                                                   std::string_view sshKeyPath, int64_t sshPort,
                                                   const store::RelayProfile* profile,
                                                   std::string_view defaultGhProxy);

// "host:port", "[v6]:port" for a host holding ":".
std::string sshAddress(std::string_view host, int port);
// "'" + value with every "'" as "'\''" + "'".
std::string shellQuote(std::string_view value);
// `port` when it is all digits and 1..65535, else "9443".
std::string relayPortOrDefault(std::string_view port);
// The action trimmed and in lower case.
std::string normaliseAction(std::string_view action);
// True for "deploy" (after normalising).
bool isDeployAction(std::string_view action);
// The limit of an action's run.
base::Millis actionTimeout(std::string_view action);

// The mirror prefix of a deploy: `ghProxy` without trailing "/" plus one "/", `fallback` when
// `ghProxy` is empty (which may itself be empty: no mirror).
std::string deployPrefix(std::string_view ghProxy, std::string_view fallback);
// The install script's latest download address (release host from the sources settings).
std::string installScriptURL(std::string_view prefix);

// The remote command of an action, or "不支持的运维动作: <action as sent>". "deploy" needs the
// script's expected SHA-256 (64 hex digits); its secret is not in the command: the command
// reads it from standard input (deployStdin).
base::Result<std::string> buildRelaySSHCommand(std::string_view action,
                                               const RelaySSHTarget& target,
                                               std::string_view scriptSHA256 = {});
// What a deploy writes to the command's standard input ("" without a secret).
std::string deployStdin(const RelaySSHTarget& target);

// The set-up's two commands.
std::string keyInstallCommand(std::string_view pubLine);
std::string retestCommand();

// The lines of a command's output that the commands above echo from the catalogue, as coded
// texts, in the order they stand.
std::vector<base::Text> echoedTexts(std::string_view output);

// "45s", "3m0s", "1h0m0s", "1.5s", "300ms".
std::string durationText(base::Millis d);

}  // namespace quorvane::relayssh
