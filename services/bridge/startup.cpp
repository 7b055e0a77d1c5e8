#include "startup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <variant>
#include <unistd.h>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/sources.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/time.h"
#include "base/timing.h"
#include "discovery/device_lookup.h"
#include "flags.h"
#include "host.h"
#include "httpx/server.h"
#include "listener.h"
#include "logging.h"
#include "platform/autostart.h"
#include "platform/child_registry.h"
#include "platform/cancellable_read.h"
#include "platform/command_line.h"
#include "platform/dirs.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "provider/agents/acp_agents.h"
#include "provider/agents/custom_agents.h"
#include "procutil/runtime_dir.h"
#include "provider/builtin.h"
#include "provider/registry.h"
#include "provider/core/risk_guard.h"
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
  // The orphans the bridge kept end with it (those of a child that was let go stay).
  platform::EndAdoptedOrphans();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A fresh pairing code for every line read from standard input (lines up to 64 KiB), on a
// task of `tasks`: it ends with the input, or when the group shuts down. The terminal prints
// the new code's link as it prints every new code.
void startStdinRefresher(base::TaskGroup& tasks, std::weak_ptr<server::Server> srv) {
  (void)tasks.Go([srv = std::move(srv)](const base::ContextPtr& ctx) {
    auto reader = platform::CancellableReader::Open(STDIN_FILENO, ctx);
    if (!reader) {
      base::Logf("[bridge] standard input is not read: {}", reader.error().Message());
      return;
    }
    constexpr size_t kMaxLine = 64 * 1024;
    std::string line;
    char buf[4096];
    for (;;) {
      auto n = (*reader)->Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] == '\n') {
          line.clear();
          auto s = srv.lock();
          if (!s) return;  // the server is gone: nothing to refresh
          s->pairing().refreshPairURI("");
        } else if (line.size() >= kMaxLine) {
          return;  // a line too long for the reader ends it
        } else {
          line.push_back(buf[i]);
        }
      }
    }
  });
}

// The command line's values.
struct Options {
  int64_t port = 0;
  bool portExplicit = false;
  std::string host, name, publicURL, relay, relaySecret, node, allowDir, revoke, ghProxy;
  bool headless = false, listDevices = false, update = false;
};

// Test builds' and tests' shorter times (QUORVANE_TEST_TIMING); false after a bad value was
// reported.
bool applyTestTiming() {
  const char* spec = std::getenv("QUORVANE_TEST_TIMING");
  if (spec == nullptr || *spec == '\0') return true;
  if (auto st = base::ApplyTimingOverrides(spec); !st) {
    std::fprintf(stderr, "QUORVANE_TEST_TIMING: %s\n", st.error().Message().c_str());
    return false;
  }
  return true;
}

// Reads the command line. Gives the options, or the exit status when the program ends here
// (help, a bad flag, a bad relay secret).
std::variant<Options, int> parseOptions(const std::vector<std::string>& args,
                                        const std::string& hostName) {
  // The relay secret of the environment is taken once and then removed, so that no child
  // process of the bridge inherits it.
  const char* envSecretRaw = std::getenv("QUORVANE_RELAY_SECRET");
  const std::string envSecret = envSecretRaw != nullptr ? envSecretRaw : "";
  ::unsetenv("QUORVANE_RELAY_SECRET");
  const char* envProxy = std::getenv("GH_PROXY");
  Options o;
  FlagSet flags("quorvane-bridge");
  flags.Int("port", &o.port, 7890, "HTTP listen port");
  flags.String("host", &o.host, "0.0.0.0", "HTTP listen host");
  flags.String("name", &o.name, hostName, "Device display name");
  flags.String("public-url", &o.publicURL, "", "Public HTTPS tunnel URL (optional)");
  flags.String("relay", &o.relay, "", "Zero-knowledge relay URL (e.g. http://203.0.113.10:19443)");
  flags.String("relay-secret", &o.relaySecret, envSecret,
               "Relay registration secret\n(QUORVANE_RELAY_SECRET in the environment is the form "
               "that never shows in the process list)",
               /*hideDefault=*/true);
  flags.String("node", &o.node, "", "Node ID on relay server (default: hostname + bridge key fingerprint)");
  flags.String("allow-dir", &o.allowDir, "", "Comma-separated allowed workspace directories");
  flags.Bool("headless", &o.headless, false, "Run without desktop GUI window");
  flags.Bool("list-devices", &o.listDevices, false, "List paired devices and exit");
  flags.String("revoke", &o.revoke, "", "Revoke a paired device ID and exit");
  flags.Bool("update", &o.update, false, "Download and apply latest GitHub Release");
  flags.String("gh-proxy", &o.ghProxy, envProxy ? envProxy : "",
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
  o.portExplicit = flags.WasSet("port");
  // The secret goes into a header line of the tunnel's upgrade: a control character in it
  // would end the line there.
  if (auto st = relayclient::CheckSecret(base::TrimSpace(o.relaySecret)); !st) {
    std::fprintf(stderr, "%s: %s\n",
                 flags.WasSet("relay-secret") ? "-relay-secret" : "QUORVANE_RELAY_SECRET",
                 st.error().Message().c_str());
    return 2;
  }
  return o;
}

// -update: the self-update, then the end of the program.
[[noreturn]] void runSelfUpdate(const Options& o) {
  // The release origin may be a setting of the data directory; it is only read here.
  base::LoadSources(platform::DataDir());
  auto v = updater::SelfUpdate(base::Context::Background(), updater::OwnComponent(), QV_VERSION,
                               o.ghProxy);
  if (!v) base::Fatalf("update failed: {}", v.error().Message());
  std::printf("更新完成 (%s)！请重新启动程序。\n", v->c_str());
  exitProcess(0);
}

// The port to listen on: the flag's, else the preferred one the launch file saved.
int choosePort(const Options& o, const server::LaunchConfig& saved) {
  int port = static_cast<int>(o.port);
  if (o.port < INT32_MIN || o.port > INT32_MAX) port = 0;
  if (!o.portExplicit && saved.listenPort >= 1024 && saved.listenPort <= 65535) {
    port = static_cast<int>(saved.listenPort);
  }
  return port;
}

// Before a serving bridge starts anything: what an earlier bridge of this data folder left
// running when it was killed is ended, and what this one's children leave when they end reaches
// this process (recorded in children.json for the next start).
void adoptChildren(const std::string& dataDir) {
  const std::string record = base::JoinPath(dataDir, "children.json");
  if (const int n = platform::EndLeftBehind(record); n > 0) {
    base::Logf("[bridge] ended {} process tree(s) that an earlier bridge left running", n);
  }
  if (!platform::AdoptOrphans(record)) {
    base::Logf("[bridge] what an ended child leaves behind is not adopted by the bridge");
  }
}

// The log, and the saves that an ended process left half-done (a store's relay secrets among
// them).
void startLog(const std::string& dataDir) {
  setupBridgeLogging(dataDir);
  base::Logf("[bridge] starting v{} pid={}", QV_VERSION, static_cast<long>(::getpid()));
  if (int n = base::RemoveLeftoverTemporaries(dataDir); n > 0) {
    base::Logf("[bridge] removed {} temporary file(s) of interrupted saves", n);
  }
}

// -list-devices and -revoke: the paired devices' command, then the end of the program.
[[noreturn]] void runDeviceCommand(const Options& o, security::AuthManager& auth) {
  if (o.listDevices) {
    for (const auto& d : auth.ListDevices()) {
      std::printf("%s\t%s\tpaired=%s\n", d.ID.c_str(), d.Name.c_str(),
                  base::FormatRFC3339(d.PairedAt).c_str());
    }
  } else if (auto revoked = auth.RevokeDevice(o.revoke); !revoked) {
    std::fprintf(stderr, "revoking device %s failed: %s; devices.json is unchanged\n",
                 o.revoke.c_str(), revoked.error().Message().c_str());
    exitProcess(1);
  } else if (*revoked) {
    std::printf("已吊销设备授权: %s\n", o.revoke.c_str());
  } else {
    std::printf("未找到设备: %s\n", o.revoke.c_str());
  }
  exitProcess(0);
}

// The agents: the built-in ones, then the custom agents of acp-agents.json (after them, so a
// custom "opencode" takes its place), with their daemons started; test builds add their own.
std::shared_ptr<provider::Registry> loadAgents(const std::string& customAgentsPath) {
  auto registry = provider::NewRegistry(provider::BuiltinProviders());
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
  return registry;
}

// The relay target and the profiles. The command line's relay is entered as a profile, and an
// active profile supplies the relay settings (and its node id, when it has one) in place of the
// flags. The flags' secret moves into the result: start-up keeps no copy.
server::ServerConfig::Relay chooseRelay(Options& o, const std::string& dataDir,
                                        const security::AuthManager& auth,
                                        const std::string& hostName) {
  server::ServerConfig::Relay r;
  r.ownNodeID = std::string(base::TrimSpace(o.node));
  if (r.ownNodeID.empty()) r.ownNodeID = deriveDefaultNodeID(hostName, auth.PublicKeyB64());
  r.nodeID = r.ownNodeID;
  std::string seedMirror(base::TrimSpace(o.ghProxy));
  if (seedMirror.empty()) seedMirror = base::Sources().ghProxyDefault;
  r.profiles = store::RelayStore::Open(base::JoinPath(dataDir, "relays.json"), seedMirror);
  r.profiles->SeedDefault(o.relay, o.relaySecret, r.nodeID);
  r.url = o.relay;
  r.secret = std::move(o.relaySecret);
  o.relaySecret.clear();  // moved from: emptied for certain
  if (auto active = r.profiles->Active()) {
    r.url = active->URL;
    r.secret = active->Secret;
    std::string profileNode(base::TrimSpace(active->NodeID));
    if (!profileNode.empty()) r.nodeID = profileNode;
  }
  // The tunnel serves the relay's requests through the server's own entry.
  r.tunnel = [](httpx::Handler handler) {
    return std::make_shared<relayclient::Manager>(std::move(handler));
  };
  return r;
}

// What a pairing link points a device at: the public URL, else the relay's endpoint for the
// node (empty: the LAN addresses alone).
std::string pairLinkBase(const std::string& publicURL, const std::string& relayURL,
                         const std::string& nodeID) {
  std::string base(base::TrimSpace(publicURL));
  if (base.empty()) base = server::relayEndpoint(relayURL, nodeID);
  return base;
}

// The host's part of the server: the window's hooks, or what a run without one does. The
// restart after an update is the bridge's own (`restart`): its shutdown, then the re-exec.
server::ServerConfig::Host hostHooks(const DesktopWindow* window, bool headless,
                                     std::function<void()> restart) {
  server::ServerConfig::Host h;
  h.update.restart = std::move(restart);
  if (window != nullptr) {
    h.showWindow = window->show;
    h.updatePrefix = window->updatePrefix;
    return h;
  }
  // A second start asks for the window; without one there is only this line to show for it.
  if (!headless) {
    h.showWindow = [] { base::Logf("[bridge] show window requested; no window in this build"); };
  }
  return h;
}

// The server's configuration from what start-up gathered: the files of the data folder, the
// port in use, the relay, the pairing link's builder and the host's hooks.
server::ServerConfig serverConfig(const Options& o, const std::string& dataDir,
                                  const std::vector<std::string>& allowed,
                                  std::shared_ptr<security::AuthManager> auth,
                                  std::shared_ptr<provider::Registry> registry,
                                  std::shared_ptr<store::SessionStore> sessions,
                                  server::ServerConfig::Relay relay, const BoundListener& bound,
                                  const DesktopWindow* window, std::function<void()> restart) {
  server::ServerConfig cfg;
  cfg.deviceName = o.name;
  cfg.version = QV_VERSION;
  cfg.allowedDirs = allowed;
  cfg.auth = auth;
  cfg.registry = registry;
  cfg.store = std::move(sessions);
  cfg.dataDir = dataDir;
  cfg.launchFile = base::JoinPath(dataDir, "launch.json");
  cfg.customACPPath = base::JoinPath(dataDir, "acp-agents.json");
  cfg.listenPort = bound.port;
  cfg.portNotice = bound.notice;
  cfg.relay = std::move(relay);
  cfg.pairURI = [pub = auth->PublicKeyB64(), publicURL = o.publicURL, port = bound.port,
                 name = o.name](const std::string& mode, const std::string& relayURL,
                                const std::string& nodeID, const std::string& code) {
    const std::string base = mode == "lan" ? "" : pairLinkBase(publicURL, relayURL, nodeID);
    return server::pairURIFor(code, pub, base, port, name);
  };
  cfg.host = hostHooks(window, o.headless, std::move(restart));
  return cfg;
}

// The banner's agent list runs every agent's detection (a search of the path, a version probe
// per agent found), the pairing link lists the network interfaces and the risk guard compiles
// its rules: all of it is done beside the listener, which answers meanwhile. A request that
// needs the agents detects them itself, and a risk check waits for the rules, so each gets the
// full answer whichever comes first. The terminal then shows the pairing code in force (the
// console's, when it asked first) and every newer one, its own Enter's included.
void startBanner(base::TaskGroup& tasks, std::string listenAddr, int port, std::string name,
                 std::vector<std::string> allowed, std::shared_ptr<provider::Registry> registry,
                 std::shared_ptr<security::AuthManager> auth, std::weak_ptr<server::Server> srv,
                 std::string pairBase) {
  tasks.Go([=, &tasks] {
    provider::PrepareRiskGuard();
    printBanner(listenAddr, port, name, allowed, registry->ListInfo());
    auto s = srv.lock();
    if (!s) return;
    server::printPairCodes(s->pairing(), auth->PublicKeyB64(), pairBase, port, name);
    startStdinRefresher(tasks, srv);
  });
}

// The end of a serving bridge. Every way it ends comes here: SIGINT and SIGTERM, the tray's and
// the console's quit (the end of the window's loop), a failure of serving, and the restart
// after an update. The shutdown runs once, on the thread of whichever end came first: every
// agent process is told to end first, so that no turn waits on one; then the server ends its
// terminal commands (their streams get their last events) and cancels and joins every turn
// and task, each turn writing its record to the stores as it ends (the stores write every
// change as it is made, so nothing is left to flush after them); then the providers' own tasks
// and start-up's tasks (the banner, the standard-input refresher) are joined. Last the HTTP
// server is drained: the requests that write those streams send what the ended turns and
// commands left them (their last events, the reply's end) and close, within a short bound
// (the relay tunnel's streams beside the LAN connections, through the still connected tunnel),
// since the exit or the exec would cut them off. The process then exits, or is replaced by
// the updated executable.
class Lifetime {
 public:
  explicit Lifetime(const DesktopWindow* window) : window_(window) {}

  void serve(std::shared_ptr<server::Server> srv, std::shared_ptr<provider::Registry> registry,
             std::shared_ptr<httpx::Server> http) {
    base::MutexLock lock(mu_);
    srv_ = std::move(srv);
    registry_ = std::move(registry);
    http_ = std::move(http);
  }
  base::TaskGroup& startupTasks() { return startupTasks_; }
  EndRequest& end() { return end_; }

  // Asks for the end: a signal, or a quit of the window (then the window is told to stop).
  void requestEnd(int status) {
    end_.Request(status);
    if (window_ != nullptr && window_->stop) window_->stop();
  }

  // The shutdown on the host's thread (the end of its run). When the restart already took it,
  // that one ends the process: this thread waits for it.
  void shutdownForExit() {
    if (!begin()) parkForever();
    shutdown([] { exitProcess(1); });
  }

  // A second SIGINT or SIGTERM while the shutdown runs: the end at once, as a server does.
  [[noreturn]] static void endAtOnce(int signo) {
    base::Logf("[bridge] {} again: exiting without waiting for the shutdown",
               signo == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(128 + signo);
  }

  // The restart after an update, on the server's restart task: a trial run of the updated
  // executable, the shutdown, the window's own steps, then the re-exec. An updated executable
  // that does not run is put back by the previous one before anything ends, and this process
  // serves on. An end already under way (a signal, a quit) keeps its course.
  void restartAfterUpdate() {
    if (auto probe = updater::ProbeReplacement(); !probe) {
      auto restored = updater::RestorePrevious();
      base::Logf("[update] restart refused: {}; {}", probe.error().Message(),
                 restored ? std::string("the previous executable is back in place")
                          : "the previous executable could not be put back: " +
                                restored.error().Message());
      return;
    }
    if (!begin()) return;
    shutdown([] { replaceProcess(); });
    if (window_ != nullptr && window_->beforeRestart) window_->beforeRestart();
    discovery::EndOwnADBServer();
    replaceProcess();
  }

 private:
  bool begin() {
    base::MutexLock lock(mu_);
    if (begun_) return false;
    begun_ = true;
    return true;
  }

  [[noreturn]] static void parkForever() {
    base::Mutex mu;
    base::CondVar cv;
    base::MutexLock lock(mu);
    for (;;) cv.Wait(mu);
  }

  // The shutdown's steps, within the timing table's shutdownLimit: past it, the step still
  // running is logged and `overrun` ends the process (the exit, or the restart's re-exec) from
  // a thread of its own, whatever the step waits for.
  void shutdown(std::function<void()> overrun) {
    std::shared_ptr<server::Server> srv;
    std::shared_ptr<provider::Registry> registry;
    std::shared_ptr<httpx::Server> http;
    {
      base::MutexLock lock(mu_);
      srv = srv_;
      registry = registry_;
      http = http_;
    }
    base::Logf("[bridge] shutting down");
    boundShutdown(std::move(overrun));
    stepTo("the agents' processes");
    if (registry) registry->ShutdownAll();
    stepTo("the server's turns, terminal commands and tasks");
    if (srv) srv->Shutdown();
    stepTo("the agents' own tasks");
    if (registry) registry->Shutdown();
    stepTo("start-up's tasks");
    startupTasks_.Shutdown();
    base::Logf("[bridge] shut down: turns and tasks ended");
    stepTo("the HTTP connections' drain");
    // The LAN connections and the relay tunnel's streams drain side by side, within one bound.
    const auto limit = base::Timing().httpShutdownDrain;
    std::atomic<size_t> cut{0};
    {
      base::TaskGroup drains;
      if (srv && !drains.Go([&] { cut += srv->DrainRelay(limit); })) cut += srv->DrainRelay(limit);
      if (http) cut += http->Drain(limit);
    }  // joins the relay's drain
    if (cut > 0) {
      base::Logf("[bridge] {} connection(s) still answering after {} ms were closed", cut.load(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    stepTo("");
  }

  // The step that runs now; "" once the shutdown has ended.
  void stepTo(std::string step) {
    {
      base::MutexLock lock(mu_);
      step_ = std::move(step);
      if (step_.empty()) shutDown_ = true;
    }
    stepCv_.NotifyAll();
  }

  // The watch over the shutdown's bound. Detached: the process ends with it or it returns once
  // the shutdown has ended.
  void boundShutdown(std::function<void()> overrun) {
    const auto limit = base::Timing().shutdownLimit;
    const auto deadline = base::SteadyClock::now() + limit;
    try {
      std::thread([this, overrun = std::move(overrun), limit, deadline] {
        std::string step;
        {
          base::MutexLock lock(mu_);
          while (!shutDown_ && base::SteadyClock::now() < deadline) {
            stepCv_.WaitUntil(mu_, deadline);
          }
          if (shutDown_) return;
          step = step_;
        }
        base::Logf("[bridge] the shutdown did not end within {} ms; still running: {}",
                   std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), step);
        overrun();
      }).detach();
    } catch (const std::system_error& e) {
      base::Logf("[bridge] the shutdown runs without its time bound: {}", e.what());
    }
  }

  // The re-exec of the updated executable. When the exec fails, the previous executable is put
  // back and started in its place; only when that fails too does the process exit.
  [[noreturn]] static void replaceProcess() {
    auto st = updater::SpawnReplacement();
    base::Logf("[update] restart failed: {}; starting the previous version again",
               st ? std::string("exec returned") : st.error().Message());
    if (auto restored = updater::RestorePrevious(); !restored) {
      base::Logf("[update] the previous executable could not be put back: {}",
                 restored.error().Message());
    } else {
      st = updater::SpawnReplacement();
      base::Logf("[update] the previous version did not start either: {}",
                 st ? std::string("exec returned") : st.error().Message());
    }
    exitProcess(1);
  }

  const DesktopWindow* window_;
  EndRequest end_;
  base::TaskGroup startupTasks_;
  base::Mutex mu_;
  std::shared_ptr<server::Server> srv_ GUARDED_BY(mu_);
  std::shared_ptr<provider::Registry> registry_ GUARDED_BY(mu_);
  std::shared_ptr<httpx::Server> http_ GUARDED_BY(mu_);
  bool begun_ GUARDED_BY(mu_) = false;
  base::CondVar stepCv_;  // the shutdown went on to its next step, or ended
  std::string step_ GUARDED_BY(mu_);
  bool shutDown_ GUARDED_BY(mu_) = false;
};

// SIGINT and SIGTERM ask for the end, and a second one ends the process at once; the watcher
// lives as long as the process.
void watchSignals(const std::shared_ptr<Lifetime>& life) {
  auto watcher = platform::StartSignalWatcher([life](int) { life->requestEnd(0); },
                                              [](int signo) { Lifetime::endAtOnce(signo); });
  if (!watcher) base::Logf("[bridge] signal watcher: {}", watcher.error().Message());
}

}  // namespace

void ExitBridge(int status) { exitProcess(status); }

int RunBridge(const std::vector<std::string>& args, const DesktopWindow* window) {
  platform::CaptureAutoStartExecutable();
  const std::string hostName = platform::HostName();
  const std::string workingDir = platform::WorkingDir().value_or("");
  if (!applyTestTiming()) return 2;
  auto parsed = parseOptions(args, hostName);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  Options& o = std::get<Options>(parsed);
  if (o.update) runSelfUpdate(o);

  const std::string dataDir = platform::DataDir();
  const std::string launchPath = base::JoinPath(dataDir, "launch.json");
  // The locks come before the log and before anything else that changes the data folder: a
  // second start must neither rotate the running one's log nor move its files aside.
  const bool deviceCommand = o.listDevices || !o.revoke.empty();
  if (!o.headless && !deviceCommand) {
    // The launch file read for the port alone: a damaged one is left to the start that owns
    // the data folder.
    const std::string addr =
        fmt::format("{}:{}", o.host, choosePort(o, server::peekLaunchConfig(launchPath)));
    if (!acquireSingleInstance(addr)) {
      std::fprintf(stderr,
                   "another bridge is already running in this session; asked it to show its "
                   "window (%s)\n",
                   addr.c_str());
      exitProcess(0);
    }
  }
  // A bridge that serves owns its data folder; the device commands work beside it (a revoke
  // reaches the running bridge through devices.json) and read no launch settings.
  if (!deviceCommand) {
    if (auto st = acquireDataDirLock(dataDir); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      exitProcess(1);
    }
  }
  const server::LaunchConfig saved =
      deviceCommand ? server::LaunchConfig{} : server::loadLaunchConfig(launchPath);
  const int port = choosePort(o, saved);
  startLog(dataDir);
  if (!deviceCommand) adoptChildren(dataDir);
  if (!saved.damaged.empty()) base::Logf("[bridge] {}", saved.damaged);
  auto auth = security::NewAuthManager(dataDir);
  if (!auth) base::Fatalf("init auth failed: {}", auth.error().Message());
  if (deviceCommand) runDeviceCommand(o, **auth);

  std::string dirSource(base::TrimSpace(o.allowDir));
  if (dirSource.empty()) dirSource = saved.allowDir;
  const std::vector<std::string> allowed = parseAllowedDirs(dirSource, workingDir);
  auto sessions = store::SessionStore::NewSessionStore(base::JoinPath(dataDir, "sessions.json"));
  if (!sessions) base::Fatalf("init store failed: {}", sessions.error().Message());
  // The download and release sources come before anything that builds an address from them.
  base::LoadSources(dataDir);
  auto registry = loadAgents(base::JoinPath(dataDir, "acp-agents.json"));
  server::ServerConfig::Relay relay = chooseRelay(o, dataDir, **auth, hostName);
  const std::string relayURL = relay.url, nodeID = relay.nodeID;

  if (o.headless) window = nullptr;
  BoundListener bound = bindBridgeListener(o.host, port, o.portExplicit);
  // Only a window serves without the listener (its console reaches the server in-process).
  if (!bound.listener && window == nullptr) {
    base::Fatalf("listen failed: {}", bound.error->Message());
  }
  if (!bound.notice.empty()) base::Logf("[bridge] {}", bound.notice);
  noteDataDirPort(bound.port);

  // Kept for the life of the process: the signal watcher and the restart task hold it.
  auto life = std::make_shared<Lifetime>(window);
  std::shared_ptr<security::AuthManager> authPtr = *auth;
  server::ServerConfig cfg =
      serverConfig(o, dataDir, allowed, authPtr, registry, *sessions, std::move(relay), bound,
                   window, [life] { life->restartAfterUpdate(); });
  auto srv = server::Server::New(std::move(cfg));
  auto http = std::make_shared<httpx::Server>(srv->AsHandler());
  life->serve(srv, registry, http);
  watchSignals(life);
  // From here tunnelled requests may arrive.
  srv->StartRelay();

  const std::string listenAddr = fmt::format("{}:{}", o.host, bound.port);
  startBanner(life->startupTasks(), listenAddr, bound.port, o.name, allowed, registry, authPtr,
              srv, pairLinkBase(o.publicURL, relayURL, nodeID));
  if (!o.headless && window == nullptr) {
    base::Logf("[bridge] desktop window not available in this build; serving without it");
  }
  const int status =
      runBridgeHost(listenAddr, std::move(bound.listener), std::move(srv), std::move(http), window,
                    life->end(), [&life] { life->shutdownForExit(); });
  exitProcess(status);
}

}  // namespace quorvane::bridge
