#include "relayssh/commands.h"

#include <fmt/format.h>

#include "base/sources.h"
#include "base/strings.h"
#include "httpx/url.h"
#include "relayssh/key_files.h"
#include "relayssh/texts.h"
#include "store/relay_store.h"

namespace quorvane::relayssh {
namespace {

constexpr std::string_view kScriptName = "install-relay-ubuntu.sh";

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  std::string x = trimmed(a);
  return x.empty() ? trimmed(b) : x;
}

std::string statusCommand(const std::string& relayPort) {
  return "systemctl status quorvane-relay --no-pager -l 2>&1 || true; echo \"--- LISTEN ---\"; "
         "(ss -tlnp 2>/dev/null || netstat -tlnp 2>/dev/null || true) | grep -E \"quorvane|:" +
         relayPortOrDefault(relayPort) + "\\b\" || true";
}

// The deploy: download into a fresh folder (removed on every way out), check the script
// against the release manifest's SHA-256, and only then run it. The secret arrives on
// standard input, so that it never appears on a command line on the host.
std::string deployCommand(const RelaySSHTarget& t, std::string_view sha256) {
  const std::string prefix = deployPrefix(t.GhProxy, base::Sources().ghProxyDefault);
  std::string env = "GH_PROXY=" + shellQuote(prefix) + " FORCE_UPDATE=1";
  std::string readSecret;
  if (!t.Secret.empty()) {
    readSecret = "IFS= read -r RELAY_SECRET; ";
    env += " RELAY_SECRET=\"$RELAY_SECRET\"";
  }
  return fmt::format(
      "set -e; QV_TMP=\"$(mktemp -d)\"; trap 'rm -rf \"$QV_TMP\"' EXIT; {}"
      "curl -fSL {} -o \"$QV_TMP/{}\"; "
      "if ! printf '%s  %s\\n' {} \"$QV_TMP/{}\" | sha256sum -c -; then "
      "echo \"{}\" >&2; exit 1; fi; "
      "{} bash \"$QV_TMP/{}\" {}",
      readSecret, shellQuote(installScriptURL(prefix)), kScriptName, shellQuote(sha256),
      kScriptName, texts::kEchoScriptHashRefused, env, kScriptName,
      shellQuote(relayPortOrDefault(t.RelayPort)));
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string sshAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string RelaySSHTarget::Address() const { return sshAddress(Host, Port); }
std::string RelaySSHTarget::Display() const { return User + "@" + Address(); }

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string relayPortOrDefault(std::string_view port) {
  if (!allDigits(port)) return "9443";
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.size() > 5) return "9443";
  const int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535 ? std::to_string(n) : "9443";
}

std::string normaliseAction(std::string_view action) { return base::ToLowerASCII(base::TrimSpace(action)); }

bool isDeployAction(std::string_view action) { return normaliseAction(action) == "deploy"; }

base::Millis actionTimeout(std::string_view action) {
  return isDeployAction(action) ? base::Timing().sshDeployTimeout : base::Timing().sshOpsTimeout;
}

base::Result<RelaySSHTarget> resolveRelaySSHTarget(std::string_view sshHost,
                                                   std::string_view sshUser,
                                                   std::string_view sshKeyPath, int64_t sshPort,
                                                   const store::RelayProfile* profile,
                                                   std::string_view defaultGhProxy) {
  const store::RelayProfile empty;
  const store::RelayProfile& p = profile ? *profile : empty;
  RelaySSHTarget t;

  // The profile's URL gives both the fallback host and the relay's port.
  std::string urlHost;
  t.RelayPort = "9443";
  if (auto u = httpx::ParseURL(base::TrimSpace(p.URL)); u && !u->hostname.empty()) {
    urlHost = u->hostname;
    if (!u->port.empty()) {
      t.RelayPort = relayPortOrDefault(u->port);
    } else if (base::ToLowerASCII(u->scheme) == "https") {
      t.RelayPort = "443";
    }
  }

  t.Host = firstNonEmpty(sshHost, p.SSHHost);
  if (t.Host.empty()) t.Host = trimmed(urlHost);
  if (t.Host.size() > 2 && t.Host.front() == '[' && t.Host.back() == ']') {
    t.Host = t.Host.substr(1, t.Host.size() - 2);
  }
  if (t.Host.empty()) return base::Fail(texts::kNoSSHHost);

  if (sshPort > 0) {
    t.Port = static_cast<int>(std::min<int64_t>(sshPort, 1 << 20));
  } else if (p.SSHPort > 0) {
    t.Port = static_cast<int>(std::min<int64_t>(p.SSHPort, 1 << 20));
  }
  t.User = firstNonEmpty(sshUser, p.SSHUser);
  if (t.User.empty()) t.User = "root";
  std::string key = firstNonEmpty(sshKeyPath, p.SSHKeyPath);
  if (key.empty()) key = detectDefaultSSHPrivateKey();
  t.KeyPath = expandHomePath(key);
  t.Secret = trimmed(p.Secret);
  t.GhProxy = trimmed(p.GhProxy);
  if (t.GhProxy.empty()) t.GhProxy = trimmed(defaultGhProxy);
  return t;
}

std::string deployPrefix(std::string_view ghProxy, std::string_view fallback) {
  std::string_view p = base::TrimSpace(ghProxy);
  if (p.empty()) p = base::TrimSpace(fallback);
  p = base::TrimTrailingSlashes(p);
  if (p.empty()) return "";
  return std::string(p) + "/";
}

std::string installScriptURL(std::string_view prefix) {
  const auto& src = base::Sources();
  return fmt::format("{}{}/{}/releases/latest/download/{}", prefix,
                     base::TrimTrailingSlashes(src.githubWeb), src.releaseRepo, kScriptName);
}

base::Result<std::string> buildRelaySSHCommand(std::string_view action,
                                               const RelaySSHTarget& target,
                                               std::string_view scriptSHA256) {
  const std::string a = normaliseAction(action);
  if (a == "deploy") {
    if (!isHex64(scriptSHA256)) {
      return base::Fail(texts::kDeployHashMissing);
    }
    return deployCommand(target, base::ToLowerASCII(scriptSHA256));
  }
  if (a == "status") return statusCommand(target.RelayPort);
  if (a == "logs") {
    return fmt::format(
        "journalctl -u quorvane-relay -n 80 --no-pager 2>&1 || tail -n 80 "
        "/var/log/quorvane-relay.log 2>&1 || echo \"{}\"",
        texts::kEchoNoRelayLog);
  }
  if (a == "restart") {
    return std::string(
        "sudo -n systemctl restart quorvane-relay 2>&1 || systemctl restart quorvane-relay 2>&1; "
        "sleep 1; systemctl is-active quorvane-relay 2>&1 || true");
  }
  if (a == "stop") {
    return std::string(
        "sudo -n systemctl stop quorvane-relay 2>&1 || systemctl stop quorvane-relay 2>&1; "
        "systemctl is-active quorvane-relay 2>&1 || true");
  }
  if (a == "test") {
    return fmt::format("echo \"{}\"",
                       base::Say(texts::kEchoKeyLoginOK, "$(whoami)@$(hostname) · $(uname -sr)").message);
  }
  return base::Failf(texts::kUnsupportedAction, std::string(action));
}

std::string deployStdin(const RelaySSHTarget& target) {
  return target.Secret.empty() ? std::string() : target.Secret + "\n";
}

std::string keyInstallCommand(std::string_view pubLine) {
  return fmt::format(
      "set -e; mkdir -p ~/.ssh && chmod 700 ~/.ssh && touch ~/.ssh/authorized_keys && chmod 600 "
      "~/.ssh/authorized_keys; KEY={}; grep -qxF \"$KEY\" ~/.ssh/authorized_keys || printf "
      "'%s\\n' \"$KEY\" >> ~/.ssh/authorized_keys; echo \"PUBKEY_INSTALLED\"",
      shellQuote(pubLine));
}

std::string retestCommand() {
  return fmt::format("echo \"{}\"", base::Say(texts::kEchoKeyLoginVerified, "$(whoami)@$(hostname)").message);
}

std::vector<base::Text> echoedTexts(std::string_view output) {
  constexpr base::TextDef kEchoed[] = {texts::kEchoKeyLoginOK, texts::kEchoKeyLoginVerified};
  std::vector<base::Text> out;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto t = base::MatchText(kEchoed, line)) out.push_back(std::move(*t));
    at = end + 1;
  }
  return out;
}

std::string durationText(base::Millis d) {
  const int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  const int64_t h = ms / 3'600'000;
  const int64_t m = ms / 60'000 % 60;
  const int64_t s = ms / 1000 % 60;
  const int64_t frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return sec + "s";
}

}  // namespace quorvane::relayssh
