#include "startup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sources.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/time.h"
#include "base/timing.h"
#include "discovery/device_lookup.h"
#include "flags.h"
#include "host.h"
#include "listener.h"
#include "logging.h"
#include "platform/autostart.h"
#include "platform/command_line.h"
#include "platform/dirs.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "provider/agents/acp_agents.h"
#include "provider/agents/custom_agents.h"
#include "procutil/runtime_dir.h"
#include "provider/builtin.h"
#include "provider/registry.h"
#include "provider/risk_guard.h"
#include "provider/install/runtime_install.h"
#include "security/auth_manager.h"
#include "server/settings/launch_config.h"
#include "server/pairing/pair_link.h"
#include "server/pairing/relay_endpoints.h"
#include "relayclient/handshake.h"
#include "relayclient/manager.h"
#include "server/server.h"
#include "store/relay_store.h"
#include "store/session_store.h"
#include "updater/self_update.h"
#ifdef QV_TEST_HOOKS
#include "support/scripted_provider.h"
#endif

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif

namespace quorvane::bridge {

std::vector<std::string> parseAllowedDirs(const std::string& list, const std::string& workingDir) {
  namespace fs = std::filesystem;
  auto absolute = [&](std::string_view p) -> std::string {
    fs::path path(p);
    if (!path.is_absolute()) path = fs::path(workingDir) / path;
    return path.lexically_normal().string();
  };
  std::vector<std::string> out;
  for (const auto& piece : base::Split(list, ',')) {
    std::string_view t = base::TrimSpace(piece);
    if (t.empty()) continue;
    std::string abs = absolute(t);
    // A trailing separator is not part of the directory's name ("/a/b/" is "/a/b").
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    out.push_back(abs);
  }
  if (out.empty()) out.push_back(absolute(workingDir.empty() ? "." : workingDir));
  return out;
}

std::string deriveDefaultNodeID(const std::string& hostName, const std::string& publicKey) {
  std::string name = base::ToLowerASCII(base::TrimSpace(hostName));
  std::string slug;
  bool lastWasDash = false;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
      lastWasDash = false;
    } else if (!slug.empty() && !lastWasDash) {
      slug.push_back('-');
      lastWasDash = true;
    }
    if (slug.size() >= 16) break;
  }
  size_t b = slug.find_first_not_of('-');
  size_t e = slug.find_last_not_of('-');
  slug = b == std::string::npos ? "" : slug.substr(b, e - b + 1);
  if (slug.empty()) slug = "node";

  std::string input = "quorvane-node-v1:" + std::string(base::TrimSpace(publicKey));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  return slug + "-" + base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 8));
}

std::string formatBanner(const std::string& listenAddr, int port, const std::string& deviceName,
                         const std::vector<std::string>& allowedDirs,
                         const std::vector<provider::ProviderInfo>& providers) {
  std::string out;
  std::string eq(46, '=');
  out += eq + "\n";
  out += fmt::format("  Quorvane E2EE Bridge v{}\n", QV_VERSION);
  out += eq + "\n";
  out += fmt::format("  Listen    : http://{}\n", listenAddr);
  out += fmt::format("  Local UI  : http://127.0.0.1:{}/ui\n", port);
  out += fmt::format("  Device    : {}\n", deviceName);
  out += fmt::format("  Whitelist : {}\n", base::Join(allowedDirs, ", "));
  out += "  Providers :\n";
  for (const auto& p : providers) {
    out += fmt::format("    {} {:<16} {}\n", p.available ? "[OK ]" : "[OFF]", p.name, p.version);
  }
  out += std::string(46, '-') + "\n";
  return out;
}

void printBanner(const std::string& listenAddr, int port, const std::string& deviceName,
                 const std::vector<std::string>& allowedDirs,
                 const std::vector<provider::ProviderInfo>& providers) {
  std::string text = formatBanner(listenAddr, port, deviceName, allowedDirs, providers);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

[[noreturn]] void exitProcess(int status) {
  // The adb server that the device look-ups started would outlive the bridge.
  discovery::EndOwnADBServer();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Prints a fresh pairing link for every line read from standard input (lines up to 64 KiB).
void startStdinRefresher(std::shared_ptr<security::AuthManager> auth, std::string base, int port,
                         std::string name) {
  std::thread([auth = std::move(auth), base = std::move(base), port, name = std::move(name)] {
    constexpr size_t kMaxLine = 64 * 1024;
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          line.clear();
          server::printPairURI(*auth, base, port, name);
        } else if (line.size() >= kMaxLine) {
          return;  // a line too long for the reader ends it
        } else {
          line.push_back(buf[i]);
        }
      }
    }
  }).detach();
}

}  // namespace

void ExitBridge(int status) { exitProcess(status); }

int RunBridge(const std::vector<std::string>& args) {
  platform::CaptureAutoStartExecutable();
  std::string hostName = platform::HostName();
  std::string workingDir = platform::WorkingDir().value_or("");

  if (const char* spec = std::getenv("QUORVANE_TEST_TIMING"); spec != nullptr && *spec != '\0') {
    if (auto st = base::ApplyTimingOverrides(spec); !st) {
      std::fprintf(stderr, "QUORVANE_TEST_TIMING: %s\n", st.error().Message().c_str());
      return 2;
    }
  }

  // The relay secret of the environment is taken once and then removed, so that no child
  // process of the bridge inherits it.
  const char* envSecretRaw = std::getenv("QUORVANE_RELAY_SECRET");
  const std::string envSecret = envSecretRaw != nullptr ? envSecretRaw : "";
  ::unsetenv("QUORVANE_RELAY_SECRET");
  const char* envProxy = std::getenv("GH_PROXY");
  int64_t portFlag = 0;
  std::string host, name, publicURL, relay, relaySecret, node, allowDir, revoke, ghProxy;
  bool headless = false, listDevices = false, update = false;
  FlagSet flags("quorvane-bridge");
  flags.Int("port", &portFlag, 7890, "HTTP listen port");
  flags.String("host", &host, "0.0.0.0", "HTTP listen host");
  flags.String("name", &name, hostName, "Device display name");
  flags.String("public-url", &publicURL, "", "Public HTTPS tunnel URL (optional)");
  flags.String("relay", &relay, "", "Zero-knowledge relay URL (e.g. http://203.0.113.10:19443)");
  flags.String("relay-secret", &relaySecret, envSecret,
               "Relay registration secret\n(QUORVANE_RELAY_SECRET in the environment is the form "
               "that never shows in the process list)",
               /*hideDefault=*/true);
  flags.String("node", &node, "", "Node ID on relay server (default: hostname + bridge key fingerprint)");
  flags.String("allow-dir", &allowDir, "", "Comma-separated allowed workspace directories");
  flags.Bool("headless", &headless, false, "Run without desktop GUI window");
  flags.Bool("list-devices", &listDevices, false, "List paired devices and exit");
  flags.String("revoke", &revoke, "", "Revoke a paired device ID and exit");
  flags.Bool("update", &update, false, "Download and apply latest GitHub Release");
  flags.String("gh-proxy", &ghProxy, envProxy ? envProxy : "",
               "Optional GitHub mirror prefix for release downloads (e.g. https://mirror.example.com/)");
  std::string message;
  const FlagSet::Outcome parsed = flags.Parse(args, &message);
  // Other users read a process's command line: the secret's characters go from it once read.
  // A restart after a self-update runs the arguments that main kept before this.
  for (const auto& at : flags.ValuePlaces("relay-secret")) platform::BlankArgument(at.arg + 1, at.offset);
  switch (parsed) {
    case FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", message.c_str(), flags.Usage().c_str());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  bool portExplicit = flags.WasSet("port");
  // The secret goes into a header line of the tunnel's upgrade: a control character in it
  // would end the line there.
  if (auto st = relayclient::CheckSecret(base::TrimSpace(relaySecret)); !st) {
    std::fprintf(stderr, "%s: %s\n",
                 flags.WasSet("relay-secret") ? "-relay-secret" : "QUORVANE_RELAY_SECRET",
                 st.error().Message().c_str());
    return 2;
  }

  if (update) {
    // The release origin may be a setting of the data directory; it is only read here.
    base::LoadSources(platform::DataDir());
    auto v = updater::SelfUpdate(base::Context::Background(), updater::OwnComponent(), QV_VERSION,
                                 ghProxy);
    if (!v) base::Fatalf("update failed: {}", v.error().Message());
    std::printf("更新完成 (%s)！请重新启动程序。\n", v->c_str());
    exitProcess(0);
  }

  std::string dataDir = platform::DataDir();
  std::string launchPath = base::JoinPath(dataDir, "launch.json");
  server::LaunchConfig saved = server::loadLaunchConfig(launchPath);
  int port = static_cast<int>(portFlag);
  if (portFlag < INT32_MIN || portFlag > INT32_MAX) port = 0;
  if (!portExplicit && saved.listenPort >= 1024 && saved.listenPort <= 65535) {
    port = static_cast<int>(saved.listenPort);
  }

  // The lock comes before the log: a second start must not rotate the running one's log.
  if (!headless && !listDevices && revoke.empty()) {
    if (!acquireSingleInstance(fmt::format("{}:{}", host, port))) exitProcess(0);
  }

  setupBridgeLogging(dataDir);
  base::Logf("[bridge] starting v{} pid={}", QV_VERSION, static_cast<long>(::getpid()));
  // Saves that an ended process left half-done (a store's relay secrets among them).
  if (int n = base::RemoveLeftoverTemporaries(dataDir); n > 0) {
    base::Logf("[bridge] removed {} temporary file(s) of interrupted saves", n);
  }

  auto auth = security::NewAuthManager(dataDir);
  if (!auth) base::Fatalf("init auth failed: {}", auth.error().Message());

  if (listDevices) {
    for (const auto& d : (*auth)->ListDevices()) {
      std::printf("%s\t%s\tpaired=%s\n", d.ID.c_str(), d.Name.c_str(),
                  base::FormatRFC3339(d.PairedAt).c_str());
    }
    exitProcess(0);
  }
  if (!revoke.empty()) {
    if ((*auth)->Revoke(revoke)) {
      std::printf("已吊销设备授权: %s\n", revoke.c_str());
    } else {
      std::printf("未找到设备: %s\n", revoke.c_str());
    }
    exitProcess(0);
  }

  std::string dirSource(base::TrimSpace(allowDir));
  if (dirSource.empty()) dirSource = saved.allowDir;
  std::vector<std::string> allowed = parseAllowedDirs(dirSource, workingDir);

  auto sessions = store::SessionStore::NewSessionStore(base::JoinPath(dataDir, "sessions.json"));
  if (!sessions) base::Fatalf("init store failed: {}", sessions.error().Message());

  // The download and release sources come before anything that builds an address from them.
  base::LoadSources(dataDir);
  auto registry = provider::NewRegistry(provider::BuiltinProviders());
  // The custom agents come after the built-in ones, so a custom "opencode" takes its place.
  const std::string customAgentsPath = base::JoinPath(dataDir, "acp-agents.json");
  provider::CustomAgentsFile customAgents = provider::ReadCustomACPAgentsFile(customAgentsPath);
  if (customAgents.state == provider::CustomAgentsFileState::kUnparsable ||
      customAgents.state == provider::CustomAgentsFileState::kUnreadable) {
    base::Logf("[bridge] {} cannot be read as a list of agents; no custom agent is registered",
               customAgentsPath);
  }
  for (auto& agent : customAgents.records) {
    registry->Register(provider::NewCustomACPProvider(std::move(agent)));
  }
  registry->StartDaemons();
  procutil::SetRuntimeDirChangedHook(registry->RuntimeDirChangedHook());
#ifdef QV_TEST_HOOKS
  // Test builds only: an agent that plays a script, for the tests that drive this program.
  if (const char* script = std::getenv("QUORVANE_TEST_SCRIPTED_PROVIDER");
      script != nullptr && *script != '\0') {
    auto scripted = testsupport::LoadScriptedProvider(script);
    if (!scripted) base::Fatalf("scripted provider: {}", scripted.error().Message());
    registry->Register(*scripted);
  }
  // Test builds only: the runtime installers' swap fails as a folder in use makes it fail.
  if (const char* swap = std::getenv("QUORVANE_TEST_RUNTIME_SWAP_FAILS");
      swap != nullptr && std::string_view(swap) == "1") {
    provider::SetRuntimeExchangeForTest([](const std::string&, const std::string&) { return EBUSY; });
  }
#endif

  std::string nodeID(base::TrimSpace(node));
  if (nodeID.empty()) nodeID = deriveDefaultNodeID(hostName, (*auth)->PublicKeyB64());
  const std::string ownNodeID = nodeID;  // before an active profile's node id replaces it

  // The relay profiles: the command line's relay is entered, and an active profile supplies the
  // relay settings (and its node id, when it has one) in place of the flags.
  std::string seedMirror(base::TrimSpace(ghProxy));
  if (seedMirror.empty()) seedMirror = base::Sources().ghProxyDefault;
  auto relayStore = store::RelayStore::Open(base::JoinPath(dataDir, "relays.json"), seedMirror);
  relayStore->SeedDefault(relay, relaySecret, nodeID);
  // The relay target: the flags, or the active profile in their place. From here on the
  // server's settings hold the secret; start-up keeps no copy.
  std::string relayURL = relay;
  std::string secret = std::move(relaySecret);
  relaySecret.clear();  // moved from: emptied for certain
  if (auto active = relayStore->Active()) {
    relayURL = active->URL;
    secret = active->Secret;

    std::string profileNode(base::TrimSpace(active->NodeID));
    if (!profileNode.empty()) nodeID = profileNode;
  }

  BoundListener bound = bindBridgeListener(host, port, portExplicit);
  if (!bound.listener && headless) base::Fatalf("listen failed: {}", bound.error->Message());
  if (!bound.notice.empty()) base::Logf("[bridge] {}", bound.notice);

  auto srv = server::Server::New(name, allowed, QV_VERSION, *auth, registry, *sessions);
  srv->SetListenPort(bound.port);
  srv->SetPortNotice(bound.notice);
  srv->SetCustomACPPath(customAgentsPath);
  srv->SetGatewayDataDir(dataDir);
  srv->SetRelayConfig(relayURL, secret);
  secret.clear();
  auto relayMgr = std::make_shared<relayclient::Manager>(srv->AsHandler());
  srv->SetRelayManager(relayMgr, relayStore, nodeID, launchPath);
  srv->SetBridgeNodeID(ownNodeID);
  int portInUse = bound.port;
  std::shared_ptr<security::AuthManager> authPtr = *auth;
  srv->SetPairURIBuilder([authPtr, publicURL, portInUse, name](const std::string& mode,
                                                               const std::string& relayURL,
                                                               const std::string& nodeID) {
    std::string base(base::TrimSpace(publicURL));
    if (mode == "lan") {
      base.clear();
    } else if (base.empty()) {
      base = server::relayEndpoint(relayURL, nodeID);
    }
    return server::buildPairURI(*authPtr, base, portInUse, name);
  });

  // From here tunnelled requests may arrive.
  srv->StartRelay();

  std::string pairBase(base::TrimSpace(publicURL));
  if (pairBase.empty()) pairBase = server::relayEndpoint(relayURL, nodeID);

  std::string listenAddr = fmt::format("{}:{}", host, bound.port);
  // The banner's agent list runs every agent's detection (a search of the path, a version probe
  // per agent found), the pairing link lists the network interfaces and the risk guard compiles
  // its rules: all of it is done beside the listener, which answers meanwhile. A request that
  // needs the agents detects them itself, and a risk check waits for the rules, so each gets the
  // full answer whichever comes first. The refresher starts after the first link, so no link it
  // prints is voided by that one.
  // The group joins the task when the host returns.
  base::TaskGroup startupTasks;
  startupTasks.Go([listenAddr, portInUse, name, allowed, registry, authPtr, pairBase] {
    provider::PrepareRiskGuard();
    printBanner(listenAddr, portInUse, name, allowed, registry->ListInfo());
    server::printPairURI(*authPtr, pairBase, portInUse, name);
    startStdinRefresher(authPtr, pairBase, portInUse, name);
  });
  auto watcher = platform::StartSignalWatcher([srv, registry](int) {
    // Every agent process is told to end first, so no turn waits on one; then every turn and
    // task ends, then the providers' own tasks.
    registry->ShutdownAll();
    srv->Shutdown();
    registry->Shutdown();
    exitProcess(0);
  });
  if (!watcher) base::Logf("[bridge] signal watcher: {}", watcher.error().Message());

  // Before a restart after a self-update: agent processes end first (they would outlive the
  // exec). The listener and the lock go with the exec itself. The window runner installs its
  // own steps in place of these.
  srv->SetBeforeRestartHandler([registry] { registry->ShutdownAll(); });
  runBridgeHost(listenAddr, std::move(bound.listener), srv, headless);
  return 0;
}

}  // namespace quorvane::bridge
