#include "server/relay/relay_ssh_routes.h"

#include <optional>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/json.h"
#include "base/log.h"
#include "base/sources.h"
#include "base/strings.h"
#include "relayssh/commands.h"
#include "relayssh/install_hash.h"
#include "relayssh/key_files.h"
#include "relayssh/known_hosts.h"
#include "relayssh/session.h"
#include "server/console_rows.h"
#include "server/kit/body.h"
#include "server/relay/relay_state.h"
#include "server/relay/texts.h"
#include "store/relay_store.h"

namespace quorvane::server {
namespace {

namespace rs = relayssh;

constexpr size_t kSSHBodyLimit = 64 * 1024;

// Clears its text on every way out.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

base::Json keyJson(const rs::KeyInfo& k) {
  return base::Json{{"privateKey", k.privateKey},
                    {"publicKey", k.publicKey},
                    {"fingerprint", k.fingerprint},
                    {"pubLine", k.pubLine}};
}

Reply failJSON(int status, const std::string& error) {
  return Reply::JSON(base::Json{{"ok", false}, {"error", error}}, status);
}

// The body keys of the set-up and exec requests.
struct SSHRequest {
  std::string id, action, sshHost, sshUser, sshKeyPath;
  int64_t sshPort = 0;
};

std::optional<SSHRequest> decodeSSHRequest(const base::Json& body) {
  SSHRequest q;
  Fields f(body);
  f.Object().Texts({{"id", &q.id},
                    {"action", &q.action},
                    {"sshHost", &q.sshHost},
                    {"sshUser", &q.sshUser},
                    {"sshKeyPath", &q.sshKeyPath}});
  f.Int("sshPort", &q.sshPort);
  if (!f.ok()) return std::nullopt;
  return q;
}

// The stored profile with exactly this id, when there is one.
std::optional<store::RelayProfile> lookupProfile(const RelayState& relays, const std::string& id) {
  if (id.empty()) return std::nullopt;
  const auto& profiles = relays.store();
  if (!profiles) return std::nullopt;
  return profiles->Get(id);
}

base::Result<rs::RelaySSHTarget> resolveTarget(const RelayState& relays, const SSHRequest& q) {
  auto profile = lookupProfile(relays, q.id);
  return rs::resolveRelaySSHTarget(q.sshHost, q.sshUser, q.sshKeyPath, q.sshPort,
                                   profile ? &*profile : nullptr,
                                   base::Sources().ghProxyDefault);
}

// Runs one command on the target; a host trusted for the first time is noted in `note`.
rs::RemoteResult runOn(const rs::RelaySSHTarget& t, std::vector<rs::AuthMethod> methods,
                       std::shared_ptr<const rs::KeySigner> signer, std::string_view password,
                       std::string command, std::string_view input, base::Millis limit,
                       const base::ContextPtr& ctx, std::string& note) {
  rs::RemoteResult res;
  auto store = rs::knownHostsPath();
  if (!store) {
    res.error = store.error();
    return res;
  }
  rs::RemoteRun run;
  run.host = t.Host;
  run.port = t.Port;
  run.user = t.User;
  run.methods = std::move(methods);
  run.signer = std::move(signer);
  run.password = password;
  run.command = std::move(command);
  run.input = input;
  run.limit = limit;
  run.knownHostsPath = *store;
  run.ctx = ctx;
  res = rs::runRemoteSSH(run);
  if (!res.recordedFingerprint.empty() && note.empty()) {
    note = fmt::format(texts::kSSHHostTrusted, t.Address(),
                       res.recordedFingerprint);
  }
  return res;
}

std::string withNote(const std::string& note, const std::string& output) {
  if (note.empty()) return output;
  return output.empty() ? note : note + "\n" + output;
}

HandlerResult handlePubKey(httpx::Request& r) {
  const rs::KeyInfo info = rs::readLocalSSHPubKey(base::TrimSpace(r.QueryValue("keyPath")));
  base::Json out{{"exists", info.found}};
  out.update(keyJson(info));
  return Reply::JSON(std::move(out));
}

HandlerResult handleKeygen(httpx::Request& r) {
  std::string keyPath;
  if (auto body = readPlainJSON(r, kSSHBodyLimit); body && body->is_object()) {
    keyPath = base::JsonString(*body, "keyPath").value_or("");
  }
  auto key = rs::generateLocalEd25519Key(keyPath);
  if (!key) return failJSON(500, key.error().Message());
  base::Json out{{"ok", true}, {"exists", true}};
  out.update(keyJson(*key));
  return Reply::JSON(std::move(out));
}

HandlerResult handleSetupKey(const RelayState& relays, httpx::Request& r) {
  // The body holds the one-time password: every copy made here is wiped on the way out.
  auto raw = r.ReadBody(kSSHBodyLimit);
  if (!raw) return failJSON(400, "invalid json");
  Wiped rawText{std::move(*raw)};
  auto body = base::ParseJson(rawText.text);
  if (!body) return failJSON(400, "invalid json");
  struct WipeBody {
    base::Json& body;
    ~WipeBody() {
      if (!body.is_object()) return;
      auto it = body.find("password");
      if (it != body.end() && it->is_string()) {
        auto& s = it->get_ref<std::string&>();
        OPENSSL_cleanse(s.data(), s.size());
      }
    }
  } wipeBody{*body};
  auto q = decodeSSHRequest(*body);
  Wiped password;
  if (q) {
    auto pw = base::JsonString(*body, "password");
    if (!pw) q.reset();
    else password.text = std::move(*pw);
  }
  if (!q) return failJSON(400, "invalid json");
  if (base::TrimSpace(password.text).empty()) {
    return failJSON(400, texts::kSSHPasswordRequired);
  }
  auto target = resolveTarget(relays, *q);
  if (!target) return failJSON(400, target.error().Message());

  rs::KeyInfo key = rs::readLocalSSHPubKey(target->KeyPath);
  if (!key.found) {
    auto made = rs::generateLocalEd25519Key(target->KeyPath);
    if (!made) return failJSON(500, texts::kSSHKeyGenFailed + made.error().Message());
    key = *made;
  }

  std::string note;
  const auto& timing = base::Timing();
  rs::RemoteResult install = runOn(
      *target, {rs::AuthMethod::kPassword, rs::AuthMethod::kKeyboardInteractive}, nullptr,
      password.text, rs::keyInstallCommand(key.pubLine), {}, timing.sshSetupTimeout, r.ctx, note);
  OPENSSL_cleanse(password.text.data(), password.text.size());
  if (install.error) {
    base::Logf("[relay-ssh] key set-up on {} failed", target->Display());
    return Reply::JSON(base::Json{{"ok", false},
                                  {"error", texts::kSSHKeyInstallFailed + install.error->Message()},
                                  {"output", withNote(note, install.output)}},
                       502);
  }
  base::Logf("[relay-ssh] public key installed on {}", target->Display());

  auto notVerified = [&](const std::string& output) {
    return Reply::JSON(base::Json{{"ok", true},
                                  {"verified", false},
                                  {"fingerprint", key.fingerprint},
                                  {"output", withNote(note, output)}});
  };
  auto signer = rs::loadSSHKeySigner(key.privateKey);
  if (!signer) return notVerified(texts::kSSHLocalKeyFailed + signer.error().Message());
  rs::RemoteResult retest =
      runOn(*target, {rs::AuthMethod::kPublicKey}, *signer, {}, rs::retestCommand(),
            {}, timing.sshRetestTimeout, r.ctx, note);
  if (retest.error) {
    return notVerified(
        texts::kSSHRetestFailed +
        retest.error->Message());
  }
  return Reply::JSON(base::Json{{"ok", true},
                                {"verified", true},
                                {"fingerprint", key.fingerprint},
                                {"privateKey", key.privateKey},
                                {"output", withNote(note, retest.output)}});
}

HandlerResult handleExec(const RelayState& relays, const std::string& version,
                         httpx::Request& r) {
  auto body = readPlainJSON(r, kSSHBodyLimit);
  std::optional<SSHRequest> q;
  if (body) q = decodeSSHRequest(*body);
  if (!q) return failJSON(400, "invalid json");
  auto target = resolveTarget(relays, *q);
  if (!target) return failJSON(400, target.error().Message());
  const std::string display = target->Display();

  // The command; a deploy first needs the install script's published SHA-256.
  if (auto probe = rs::buildRelaySSHCommand(q->action, *target, std::string(64, '0')); !probe) {
    return failJSON(400, probe.error().Message());
  }
  std::string sha256;
  if (rs::isDeployAction(q->action)) {
    auto [hashCtx, cancelHash] = base::Context::WithTimeout(r.ctx, base::Timing().sshReleaseCheckTimeout);
    auto hash = rs::installScriptSHA256(
        hashCtx, version, rs::deployPrefix(target->GhProxy, base::Sources().ghProxyDefault));
    cancelHash();
    if (!hash) {
      return Reply::JSON(
          base::Json{{"ok", false}, {"target", display}, {"error", hash.error().Message()}}, 502);
    }
    sha256 = *hash;
  }
  auto command = rs::buildRelaySSHCommand(q->action, *target, sha256);
  if (!command) return failJSON(400, command.error().Message());

  auto signer = rs::loadSSHKeySigner(target->KeyPath);
  if (!signer) {
    return failJSON(400, signer.error().Message() + texts::kSSHKeyFirstHint);
  }
  Wiped input{rs::isDeployAction(q->action) ? rs::deployStdin(*target) : std::string()};
  std::string note;
  rs::RemoteResult res =
      runOn(*target, {rs::AuthMethod::kPublicKey}, *signer, {}, std::move(*command), input.text,
            rs::actionTimeout(q->action), r.ctx, note);
  const std::string action = rs::normaliseAction(q->action);
  if (res.error) {
    base::Logf("[relay-ssh] {} on {} failed", action, display);
    return Reply::JSON(base::Json{{"ok", false},
                                  {"target", display},
                                  {"error", res.error->Message()},
                                  {"output", withNote(note, res.output)}});
  }
  base::Logf("[relay-ssh] {} on {} done", action, display);
  return Reply::JSON(
      base::Json{{"ok", true}, {"target", display}, {"output", withNote(note, res.output)}});
}

}  // namespace

std::vector<Route> relaySSHRoutes(const RelaySSHDeps& deps) {
  const RelayState& relays = deps.relays;
  const std::string version = deps.version;
  return {
      consoleExact("GET", "/local/relays/ssh/pubkey",
            [](httpx::ResponseWriter&, httpx::Request& r) { return handlePubKey(r); }),
      consoleExact("POST", "/local/relays/ssh/keygen",
            [](httpx::ResponseWriter&, httpx::Request& r) { return handleKeygen(r); }),
      consoleExact("POST", "/local/relays/ssh/setup-key",
            [&relays](httpx::ResponseWriter&, httpx::Request& r) {
              return handleSetupKey(relays, r);
            }),
      consoleExact("POST", "/local/relays/ssh/exec",
            [&relays, version](httpx::ResponseWriter&, httpx::Request& r) {
              return handleExec(relays, version, r);
            }),
  };
}

}  // namespace quorvane::server
