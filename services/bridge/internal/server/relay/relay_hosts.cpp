#include "server/relay/relay_hosts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/log.h"
#include "base/sources.h"
#include "base/timing.h"
#include "relayssh/key_files.h"
#include "relayssh/known_hosts.h"
#include "server/kit/text_code.h"
#include "server/relay/relay_state.h"
#include "server/relay/texts.h"
#include "store/relay_store.h"

namespace quorvane::server {
namespace {

namespace rs = relayssh;

// The stored profile with exactly this id, when there is one.
std::optional<store::RelayProfile> lookupProfile(const RelayState& relays, const std::string& id) {
  if (id.empty()) return std::nullopt;
  const auto& profiles = relays.store();
  if (!profiles) return std::nullopt;
  return profiles->Get(id);
}

}  // namespace

std::string withNote(const base::Text& note, const std::string& output) {
  if (note.message.empty()) return output;
  return output.empty() ? note.message : note.message + "\n" + output;
}

void PutOutput(base::Json& reply, const std::string& output, std::vector<base::Text> notes) {
  reply["output"] = output;
  for (base::Text& t : rs::echoedTexts(output)) notes.push_back(std::move(t));
  base::Json coded = base::Json::array();
  for (const base::Text& t : notes) {
    if (!t.Coded()) continue;
    base::Json line{{"text", t.message}};
    PutTextCode(line, t);
    coded.push_back(std::move(line));
  }
  if (!coded.empty()) reply["outputTexts"] = std::move(coded);
}

base::Result<rs::RelaySSHTarget> RelayHosts::target(const RelayHostRequest& q) const {
  auto profile = lookupProfile(relays_, q.id);
  auto t = rs::resolveRelaySSHTarget(q.sshHost, q.sshUser, q.sshKeyPath, q.sshPort,
                                     profile ? &*profile : nullptr,
                                     base::Sources().ghProxyDefault);
  if (!t) return base::Fail(base::Error(base::TextOf(t.error()), base::ErrorKind::kInvalid));
  return t;
}

rs::RemoteResult RelayHosts::run(const rs::RelaySSHTarget& t, std::vector<rs::AuthMethod> methods,
                                 std::shared_ptr<const rs::KeySigner> signer,
                                 std::string_view password, std::string command,
                                 std::string_view input, base::Millis limit,
                                 const base::ContextPtr& ctx, base::Text& note) const {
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
  if (!res.recordedFingerprint.empty() && note.message.empty()) {
    note = base::Say(texts::kSSHHostTrusted, t.Address(), res.recordedFingerprint);
  }
  return res;
}

base::Result<KeySetup> RelayHosts::setupKey(const RelayHostRequest& q, std::string& password,
                                            const base::ContextPtr& ctx) const {
  auto t = target(q);
  if (!t) return std::unexpected(t.error());

  rs::KeyInfo key = rs::readLocalSSHPubKey(t->KeyPath);
  if (!key.found) {
    auto made = rs::generateLocalEd25519Key(t->KeyPath);
    if (!made) return base::Failf(texts::kSSHKeyGenFailed, made.error());
    key = *made;
  }

  base::Text note;
  const auto& timing = base::Timing();
  rs::RemoteResult install =
      run(*t, {rs::AuthMethod::kPassword, rs::AuthMethod::kKeyboardInteractive}, nullptr,
          password, rs::keyInstallCommand(key.pubLine), {}, timing.sshSetupTimeout, ctx, note);
  OPENSSL_cleanse(password.data(), password.size());
  KeySetup out;
  out.fingerprint = key.fingerprint;
  if (install.error) {
    base::Logf("[relay-ssh] key set-up on {} failed", t->Display());
    out.installError = base::Error(base::Say(texts::kSSHKeyInstallFailed, *install.error));
    out.output = withNote(note, install.output);
    out.notes = {note};
    return out;
  }
  base::Logf("[relay-ssh] public key installed on {}", t->Display());

  auto signer = rs::loadSSHKeySigner(key.privateKey);
  if (!signer) {
    const base::Text failed = base::Say(texts::kSSHLocalKeyFailed, signer.error());
    out.output = withNote(note, failed.message);
    out.notes = {note, failed};
    return out;
  }
  rs::RemoteResult retest = run(*t, {rs::AuthMethod::kPublicKey}, *signer, {},
                                rs::retestCommand(), {}, timing.sshRetestTimeout, ctx, note);
  if (retest.error) {
    const base::Text failed = base::Say(texts::kSSHRetestFailed, *retest.error);
    out.output = withNote(note, failed.message);
    out.notes = {note, failed};
    return out;
  }
  out.verified = true;
  out.privateKey = key.privateKey;
  out.output = withNote(note, retest.output);
  out.notes = {note};
  return out;
}

}  // namespace quorvane::server
