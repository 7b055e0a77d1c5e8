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
#include "server/routing/console_rows.h"
#include "server/kit/body.h"
#include "server/kit/text_code.h"
#include "server/relay/relay_hosts.h"
#include "server/relay/texts.h"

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

// {"ok": false, "error": ...} and, for a catalogue text, its code and values.
base::Json failBody(const base::Text& error) {
  base::Json body{{"ok", false}, {"error", error.message}};
  PutTextCode(body, error);
  return body;
}

Reply failJSON(int status, const base::Text& error) { return Reply::JSON(failBody(error), status); }
Reply failJSON(int status, const base::Error& error) { return failJSON(status, base::TextOf(error)); }

std::optional<RelayHostRequest> decodeSSHRequest(const base::Json& body) {
  RelayHostRequest q;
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
  if (!key) return failJSON(500, key.error());
  base::Json out{{"ok", true}, {"exists", true}};
  out.update(keyJson(*key));
  return Reply::JSON(std::move(out));
}

HandlerResult handleSetupKey(const RelayHosts& hosts, httpx::Request& r) {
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
  auto setup = hosts.setupKey(*q, password.text, r.ctx);
  if (!setup) {
    return failJSON(setup.error().Is(base::ErrorKind::kInvalid) ? 400 : 500, setup.error());
  }
  if (setup->installError) {
    base::Json out = failBody(base::TextOf(*setup->installError));
    PutOutput(out, setup->output, setup->notes);
    return Reply::JSON(std::move(out), 502);
  }
  base::Json out{{"ok", true},
                 {"verified", setup->verified},
                 {"fingerprint", setup->fingerprint}};
  if (setup->verified) out["privateKey"] = setup->privateKey;
  PutOutput(out, setup->output, setup->notes);
  return Reply::JSON(std::move(out));
}

HandlerResult handleExec(const RelayHosts& hosts, const std::string& version,
                         httpx::Request& r) {
  auto body = readPlainJSON(r, kSSHBodyLimit);
  std::optional<RelayHostRequest> q;
  if (body) q = decodeSSHRequest(*body);
  if (!q) return failJSON(400, "invalid json");
  auto target = hosts.target(*q);
  if (!target) return failJSON(400, target.error());
  const std::string display = target->Display();

  // The command; a deploy first needs the install script's published SHA-256.
  if (auto probe = rs::buildRelaySSHCommand(q->action, *target, std::string(64, '0')); !probe) {
    return failJSON(400, probe.error());
  }
  std::string sha256;
  if (rs::isDeployAction(q->action)) {
    auto [hashCtx, cancelHash] = base::Context::WithTimeout(r.ctx, base::Timing().sshReleaseCheckTimeout);
    auto hash = rs::installScriptSHA256(
        hashCtx, version, rs::deployPrefix(target->GhProxy, base::Sources().ghProxyDefault));
    cancelHash();
    if (!hash) {
      base::Json out = failBody(base::TextOf(hash.error()));
      out["target"] = display;
      return Reply::JSON(std::move(out), 502);
    }
    sha256 = *hash;
  }
  auto command = rs::buildRelaySSHCommand(q->action, *target, sha256);
  if (!command) return failJSON(400, command.error());

  auto signer = rs::loadSSHKeySigner(target->KeyPath);
  if (!signer) {
    return failJSON(400, base::Say(texts::kSSHKeyFirstHint, signer.error()));
  }
  Wiped input{rs::isDeployAction(q->action) ? rs::deployStdin(*target) : std::string()};
  base::Text note;
  rs::RemoteResult res =
      hosts.run(*target, {rs::AuthMethod::kPublicKey}, *signer, {}, std::move(*command), input.text,
            rs::actionTimeout(q->action), r.ctx, note);
  const std::string action = rs::normaliseAction(q->action);
  if (res.error) {
    base::Logf("[relay-ssh] {} on {} failed", action, display);
    base::Json out = failBody(base::TextOf(*res.error));
    out["target"] = display;
    PutOutput(out, withNote(note, res.output), {note});
    return Reply::JSON(std::move(out));
  }
  base::Logf("[relay-ssh] {} on {} done", action, display);
  base::Json out{{"ok", true}, {"target", display}};
  PutOutput(out, withNote(note, res.output), {note});
  return Reply::JSON(std::move(out));
}

}  // namespace

std::vector<Route> relaySSHRoutes(const RelaySSHDeps& deps) {
  auto hosts = std::make_shared<const RelayHosts>(deps.relays);
  const std::string version = deps.version;
  return {
      consoleExact("GET", "/local/relays/ssh/pubkey",
            [](httpx::ResponseWriter&, httpx::Request& r) { return handlePubKey(r); }),
      consoleExact("POST", "/local/relays/ssh/keygen",
            [](httpx::ResponseWriter&, httpx::Request& r) { return handleKeygen(r); }),
      consoleExact("POST", "/local/relays/ssh/setup-key",
            [hosts](httpx::ResponseWriter&, httpx::Request& r) {
              return handleSetupKey(*hosts, r);
            }),
      consoleExact("POST", "/local/relays/ssh/exec",
            [hosts, version](httpx::ResponseWriter&, httpx::Request& r) {
              return handleExec(*hosts, version, r);
            }),
  };
}

}  // namespace quorvane::server
