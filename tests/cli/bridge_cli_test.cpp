// The real program, started in a temporary home.

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "child_testing.h"
#include "httpx/conn.h"
#include "testing/temp_dir.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class BridgeCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    fs::create_directories(home_ + "/work");
    env_ = {{"HOME", home_},
            {"XDG_RUNTIME_DIR", home_},
            {"QUORVANE_RELAY_SECRET", ""},
            {"GH_PROXY", ""},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), QV_BRIDGE_BINARY);
    return args;
  }
  std::string dataDir() const { return home_ + "/.quorvane"; }

  // A port nobody listens on right now. It lies below the kernel's range for outgoing
  // connections (32768 and up), so that no connection of another test takes it before the bridge
  // binds it.
  static int freePort() {
    static int next = 20000 + (::getpid() % 300) * 40;
    for (;;) {
      int p = next++;
      auto l = httpx::ListenTCP("0.0.0.0", p, httpx::IPFamily::kIPv4);
      if (l) return p;
    }
  }

  static std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"/usr/bin/curl", "-s", "-S", "-i", "--max-time", "5"};
    a.insert(a.end(), args.begin(), args.end());
    return RunToEnd(a, {}).out;
  }

  TempDir tmp_{"qv-bridge-cli"};
  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(BridgeCLI, HelpListsFlagsWithoutTheSecretFromTheEnvironment) {
  env_["QUORVANE_RELAY_SECRET"] = "very-secret-value";
  auto r = RunToEnd(argv({"-h"}), env_);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("-relay-secret string"));
  EXPECT_THAT(r.err, HasSubstr("Zero-knowledge relay URL (e.g. http://203.0.113.10:19443)"));
  EXPECT_THAT(r.err, HasSubstr("HTTP listen port (default 7890)"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("very-secret-value")));
  EXPECT_FALSE(fs::exists(dataDir()));
}

TEST_F(BridgeCLI, BadCommandLineExitsWithTwo) {
  auto r = RunToEnd(argv({"-no-such-flag"}), env_);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -no-such-flag"));
  EXPECT_THAT(r.err, HasSubstr("Usage of"));
  EXPECT_EQ(RunToEnd(argv({"-port", "abc"}), env_).status, 2);
}

TEST_F(BridgeCLI, FailedUpdateExitsWithOneBeforeTouchingTheDataDirectory) {
  // The release origin is a loopback port nobody listens on: the run never leaves the machine.
  const std::string origin = "http://127.0.0.1:" + std::to_string(freePort());
  ASSERT_TRUE(base::MakeDirs(dataDir()));
  ASSERT_TRUE(base::WriteFileInPlace(dataDir() + "/sources.json",
                                     R"({"githubWeb": ")" + origin + R"(", "githubApi": ")" +
                                         origin + R"("})"));
  auto r = RunToEnd(argv({"-update"}), env_);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("update failed: "));
  EXPECT_THAT(r.err, HasSubstr("127.0.0.1"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dataDir())) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("sources.json"));
}

TEST_F(BridgeCLI, ListAndRevokeDevices) {
  ASSERT_TRUE(base::MakeDirs(dataDir()));
  ASSERT_TRUE(base::WriteFileInPlace(dataDir() + "/devices.json", R"([
  {"id": "dev-1", "name": "Pixel 8", "sharedKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
   "meta": {}, "pairedAt": "2026-01-02T03:04:05.5+08:00", "lastSeenAt": "2026-01-02T03:04:05.5+08:00"}
])"));
  auto list = RunToEnd(argv({"-list-devices", "-revoke", "dev-1"}), env_);
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.out, ::testing::MatchesRegex("dev-1\tPixel 8\tpaired=2026-01-0[12]T[0-9:.]+(Z|[+-][0-9:]+)\n"));

  auto missing = RunToEnd(argv({"-revoke", "nobody"}), env_);
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "未找到设备: nobody\n");

  auto revoked = RunToEnd(argv({"-revoke", "dev-1"}), env_);
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.out, "已吊销设备授权: dev-1\n");
  EXPECT_EQ(RunToEnd(argv({"-list-devices"}), env_).out, "");

  // The log of each run lands in the owner-only data directory.
  struct stat st {};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dataDir() + "/bridge.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(*base::ReadFile(dataDir() + "/bridge.log"), HasSubstr("[bridge] starting v"));
}

// A revoke whose write fails (here past a file size limit, which binds root as well; the device
// left in the table makes the file too large for it) says so on standard error and exits 1; the
// device stays paired.
TEST_F(BridgeCLI, RevokeThatCannotBeStoredFailsAndKeepsTheDevice) {
  ASSERT_TRUE(base::MakeDirs(dataDir()));
  const std::string table = R"([
  {"id": "dev-1", "name": "Pixel 8", "sharedKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
   "meta": {}, "pairedAt": "2026-01-02T03:04:05.5+08:00", "lastSeenAt": "2026-01-02T03:04:05.5+08:00"},
  {"id": "dev-2", "name": "Tablet", "sharedKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
   "meta": {}, "pairedAt": "2026-01-02T03:04:05.5+08:00", "lastSeenAt": "2026-01-02T03:04:05.5+08:00"}
])";
  ASSERT_TRUE(base::WriteFileInPlace(dataDir() + "/devices.json", table));
  auto r = RunToEnd({"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=64 -- \"$0\" -revoke dev-1",
                     QV_BRIDGE_BINARY},
                    env_);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("revoking device dev-1 failed: "));
  EXPECT_THAT(r.err, HasSubstr("File too large"));
  EXPECT_EQ(*base::ReadFile(dataDir() + "/devices.json"), table);
  EXPECT_THAT(RunToEnd(argv({"-list-devices"}), env_).out, ::testing::StartsWith("dev-1\tPixel 8\t"));
}

TEST_F(BridgeCLI, HeadlessBridgeServesPrintsLinksAndStopsOnSignal) {
  int port = freePort();
  auto c = Child::Start(argv({"-headless", "-port", std::to_string(port), "-name", "Test PC",
                              "-allow-dir", "work, other"}),
                        env_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitForStdout("quorvane-pair://", 20s)) << c->Stdout() << c->Stderr();
  std::string out = c->Stdout();
  EXPECT_THAT(out, HasSubstr("  Quorvane E2EE Bridge v"));
  EXPECT_THAT(out, HasSubstr("  Listen    : http://0.0.0.0:" + std::to_string(port) + "\n"));
  EXPECT_THAT(out, HasSubstr("  Device    : Test PC\n"));
  EXPECT_THAT(out, HasSubstr("  Whitelist : " + fs::current_path().string() + "/work, " +
                             fs::current_path().string() + "/other\n"));
  EXPECT_THAT(out, HasSubstr("    [OFF] Claude Code"));
  EXPECT_THAT(out, ::testing::ContainsRegex(
                       "quorvane-pair://[0-9.]+:" + std::to_string(port) +
                       "\\?code=[0-9a-f]{32}&name=Test\\+PC&pub=[A-Za-z0-9_-]{43}&tls=0\n"));

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string options = curl({"-X", "OPTIONS", base + "/api/v1/sessions"});
  EXPECT_THAT(options, HasSubstr("HTTP/1.1 204"));
  EXPECT_THAT(options, HasSubstr("Access-Control-Allow-Origin: *"));
  EXPECT_THAT(options, HasSubstr("Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS"));
  std::string health = curl({base + "/health"});
  EXPECT_THAT(health, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(health, HasSubstr("Content-Type: application/json; charset=utf-8"));
  EXPECT_THAT(health, ::testing::EndsWith("\r\n\r\n{\"error\":\"device not paired or revoked\"}\n"));

  // Every line on standard input prints a fresh link with a new code.
  auto firstCode = out.substr(out.find("code=") + 5, 32);
  c->WriteStdin("\n");
  ASSERT_TRUE(c->WaitForStdout(std::string(46, '=') + "\n", 5s));
  for (int i = 0; i < 200; ++i) {
    auto s = c->Stdout();
    if (s.rfind("code=") != s.find("code=")) break;
    std::this_thread::sleep_for(10ms);
  }
  out = c->Stdout();
  ASSERT_NE(out.rfind("code="), out.find("code="));
  EXPECT_NE(out.substr(out.rfind("code=") + 5, 32), firstCode);

  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(30s), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dataDir() + "/bridge.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A serving bridge owns its data folder: a second one on the same home, headless or not (the
// windowed one on a runtime folder of its own, so that only the data folder is shared), exits
// with a message naming the folder and the first one's pid and port, and writes nothing there;
// the device commands work beside the first. Once the first has ended, a start serves again.
TEST_F(BridgeCLI, SecondBridgeOnOneDataFolderExitsNamingTheFirst) {
  const int port = freePort();
  auto first = Child::Start(argv({"-headless", "-port", std::to_string(port)}), env_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitForStdout("quorvane-pair://", 20s)) << first->Stderr();
  const std::string log = *base::ReadFile(dataDir() + "/bridge.log");
  const std::string sessions = *base::ReadFile(dataDir() + "/sessions.json");
  // A damaged launch file is the serving bridge's to deal with: no refused start, nor a device
  // command beside it, moves it aside.
  const std::string damaged = R"({"listenPort": )";
  ASSERT_TRUE(base::WriteFileInPlace(dataDir() + "/launch.json", damaged));

  const std::string expected = "another bridge is already serving the data folder " + dataDir() +
                               " (pid " + std::to_string(first->Pid()) + ", port " +
                               std::to_string(port) + ")";
  fs::create_directories(home_ + "/other-run");
  auto windowedEnv = env_;
  windowedEnv["XDG_RUNTIME_DIR"] = home_ + "/other-run";
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>,
                                                       std::map<std::string, std::string>>>{
           {{"-headless", "-port", std::to_string(freePort())}, env_},
           {{"-headless"}, env_},
           {{"-port", std::to_string(freePort())}, windowedEnv}}) {
    auto second = RunToEnd(argv(args), env);
    EXPECT_EQ(second.status, 1) << args.size() << second.out << second.err;
    EXPECT_THAT(second.err, HasSubstr(expected)) << args.size();
    EXPECT_EQ(second.out, "") << args.size();
  }
  EXPECT_EQ(*base::ReadFile(dataDir() + "/bridge.log"), log);
  EXPECT_EQ(*base::ReadFile(dataDir() + "/sessions.json"), sessions);

  auto list = RunToEnd(argv({"-list-devices"}), env_);
  EXPECT_EQ(list.status, 0) << list.err;
  auto revoke = RunToEnd(argv({"-revoke", "nobody"}), env_);
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "未找到设备: nobody\n");
  EXPECT_EQ(*base::ReadFile(dataDir() + "/launch.json"), damaged);
  for (const auto& e : fs::directory_iterator(dataDir())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".corrupt-")));
  }

  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(30s), 0);
  auto next = Child::Start(argv({"-headless", "-port", std::to_string(freePort())}), env_);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->WaitForStdout("quorvane-pair://", 20s)) << next->Stderr();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(30s), 0);
}

// A lock file that cannot be taken keeps every bridge from serving the folder: each start ends
// at once with a message that names the file, and leaves the thing in its place as it was.
TEST_F(BridgeCLI, DataFolderLockThatCannotBeTakenIsARefusalNamingIt) {
  const std::string lock = dataDir() + "/bridge.lock";
  struct Case {
    const char* name;
    std::function<void()> place;
    const char* why;
  } cases[] = {
      {"a link to a file",
       [&] {
         ASSERT_TRUE(base::WriteFileInPlace(home_ + "/elsewhere", ""));
         fs::create_symlink(home_ + "/elsewhere", lock);
       },
       "it is a symbolic link"},
      {"a dangling link", [&] { fs::create_symlink(home_ + "/nowhere", lock); },
       "it is a symbolic link"},
      {"a folder", [&] { fs::create_directory(lock); }, "Is a directory"},
      // Read for its holder, a FIFO would hold the start for ever.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a file this user may not open",
       [&] {
         ASSERT_TRUE(base::WriteFileInPlace(lock, ""));
         ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root opens a file whatever its mode: there this lock can be taken.
    if (std::string_view(c.why) == "Permission denied" && ::geteuid() == 0) continue;
    fs::remove_all(dataDir());
    fs::remove(home_ + "/elsewhere");
    ASSERT_TRUE(base::MakeDirs(dataDir()));
    c.place();
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);

    auto r = RunToEnd(argv({"-headless", "-port", std::to_string(freePort())}), env_);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("the data folder's lock " + lock + " cannot be taken (" + c.why +
                                 "); a bridge serves a data folder only while it holds its lock"));
    EXPECT_EQ(r.out, "");
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// The holder of a lock file is read from its head alone: a huge file that another process holds
// is refused by its first lines without being read whole.
TEST_F(BridgeCLI, HeldLockFileIsReadForItsHolderWithABound) {
  constexpr off_t kHuge = off_t{512} << 20;
  ASSERT_TRUE(base::MakeDirs(dataDir()));
  const std::string lock = dataDir() + "/bridge.lock";
  ASSERT_TRUE(base::WriteFileInPlace(lock, "pid=4242\nport=4343\n"));
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kHuge), 0);  // sparse: no disk, but read whole it fills the memory
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  auto c = Child::Start(argv({"-headless", "-port", std::to_string(freePort())}), env_);
  ASSERT_TRUE(c);
  c->CloseStdin();
  ASSERT_EQ(c->Wait(60s), 1);
  c->Drain();
  EXPECT_THAT(c->Stderr(), HasSubstr("another bridge is already serving the data folder " +
                                     dataDir() + " (pid 4242, port 4343)"));
  EXPECT_LT(c->PeakResidentKiB(), kHuge / 1024 / 2);
  ::close(fd);
}

// Store, settings and log files of any other kind than a regular file are passed over at start,
// the same way for each of them: the bridge comes up and answers at once instead of waiting on a
// FIFO that nobody writes to or reads from.
TEST_F(BridgeCLI, DataFolderFilesThatAreFIFOsDoNotHoldTheStart) {
  ASSERT_TRUE(base::MakeDirs(dataDir()));
  const std::vector<std::string> names = {
      "session_queues.json", "sessions.json",       "devices.json",        "relays.json",
      "launch.json",         "workspace_sync.json", "gateway_sessions.json", "gateway_key.txt",
      "acp-agents.json",     "sources.json",        "runtime_config.json", "bridge_key.json",
      "agy_models_cache.json", "bridge.log",        "bridge_crash.log"};
  for (const auto& n : names) ASSERT_EQ(::mkfifo((dataDir() + "/" + n).c_str(), 0600), 0) << n;

  const int port = freePort();
  auto c = Child::Start(argv({"-headless", "-port", std::to_string(port)}), env_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitForStdout("quorvane-pair://", 20s)) << c->Stderr();
  const std::string health = curl({"http://127.0.0.1:" + std::to_string(port) + "/health"});
  EXPECT_THAT(health, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(c->Stderr(), HasSubstr(dataDir() + "/session_queues.json could not be read (" +
                                     dataDir() + "/session_queues.json is a FIFO, not a regular file)"));
  EXPECT_THAT(c->Stderr(), HasSubstr(dataDir() + "/bridge.log cannot be opened as a regular file"));
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(30s), 0);
}

// Without a window (headless, or this executable, which has none) there is nothing to serve
// but the listener: a start that cannot bind it ends, and never claims to listen.
TEST_F(BridgeCLI, StartWithoutAWindowExitsWhenTheExplicitPortIsTaken) {
  int port = freePort();
  auto blocker = httpx::ListenTCP("127.0.0.1", port, httpx::IPFamily::kIPv4);
  ASSERT_TRUE(blocker);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-headless", "-port", std::to_string(port)}, {"-port", std::to_string(port)}}) {
    auto r = RunToEnd(argv(args), env_);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr("listen failed: 127.0.0.1:" + std::to_string(port) + " occupied: "))
        << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST_F(BridgeCLI, SavedPortAppliesOnlyWithoutAnExplicitPort) {
  int saved = freePort();
  ASSERT_TRUE(base::MakeDirs(dataDir()));
  ASSERT_TRUE(base::WriteFileInPlace(dataDir() + "/launch.json",
                                     "{\"listenPort\": " + std::to_string(saved) + "}"));
  auto c = Child::Start(argv({"-headless"}), env_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitForStdout("quorvane-pair://", 20s)) << c->Stderr();
  EXPECT_THAT(c->Stdout(), HasSubstr("Listen    : http://0.0.0.0:" + std::to_string(saved) + "\n"));
  c->Signal(SIGINT);
  EXPECT_EQ(c->Wait(30s), 0);

  int explicitPort = freePort();
  auto d = Child::Start(argv({"-headless", "-port", std::to_string(explicitPort)}), env_);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->WaitForStdout("quorvane-pair://", 20s)) << d->Stderr();
  EXPECT_THAT(d->Stdout(),
              HasSubstr("Listen    : http://0.0.0.0:" + std::to_string(explicitPort) + "\n"));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(30s), 0);
}

TEST_F(BridgeCLI, RelaySecretOnTheCommandLineIsBlankedOnceRead) {
  auto help = RunToEnd(argv({"-h"}), env_);
  EXPECT_THAT(help.err, HasSubstr("QUORVANE_RELAY_SECRET"));

  const std::string secret = "cmdline-relay-secret-42";
  for (const auto& form : std::vector<std::vector<std::string>>{
           {"-relay-secret", secret}, {"--relay-secret=" + secret}}) {
    std::vector<std::string> args = {"-headless", "-port", std::to_string(freePort())};
    args.insert(args.end(), form.begin(), form.end());
    auto c = Child::Start(argv(args), env_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WaitForStdout("quorvane-pair://", 20s)) << c->Stderr();
    const std::string cmdline =
        *base::ReadFile("/proc/" + std::to_string(c->Pid()) + "/cmdline");
    EXPECT_THAT(cmdline, ::testing::Not(HasSubstr("secret-42"))) << form[0];
    // The arguments keep their number and places: only the value's characters changed.
    EXPECT_EQ(std::count(cmdline.begin(), cmdline.end(), '\0'),
              static_cast<long>(args.size() + 1)) << cmdline;
    EXPECT_THAT(cmdline, HasSubstr(std::string(1, '\0') + "-headless" + std::string(1, '\0')));
    c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(30s), 0);
  }
}

TEST_F(BridgeCLI, StartRemovesTemporaryFilesOfEndedProcessesOnly) {
  // A pid that ran and has ended, and one that runs (this test's own).
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended), live = std::to_string(::getpid());

  ASSERT_TRUE(base::MakeDirs(dataDir()));
  ASSERT_TRUE(base::MakeDirs(dataDir() + "/sub"));
  const std::vector<std::string> gone = {"relays.json.tmp." + dead + ".0",
                                         "launch.json.tmp." + dead + ".17",
                                         "sessions.json.tmp." + dead + ".3",
                                         // the fixed names of earlier versions
                                         "sessions.json.tmp", "gateway_sessions.json.tmp"};
  const std::vector<std::string> kept = {"relays.json.tmp." + live + ".0",
                                         "notes.tmp." + dead,
                                         "notes.tmp." + dead + ".x",
                                         "launch.json.tmp.0.1",
                                         ".tmp." + dead + ".1",
                                         "sub/launch.json.tmp." + dead + ".0"};
  for (const auto& n : gone) ASSERT_TRUE(base::WriteFileInPlace(dataDir() + "/" + n, "{}"));
  for (const auto& n : kept) ASSERT_TRUE(base::WriteFileInPlace(dataDir() + "/" + n, "{}"));
  // A link of the same naming is never followed nor removed.
  fs::create_symlink(dataDir() + "/notes.tmp." + dead, dataDir() + "/devices.json.tmp." + dead + ".2");

  auto c = Child::Start(argv({"-headless", "-port", std::to_string(freePort())}), env_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitForStdout("quorvane-pair://", 20s)) << c->Stderr();
  for (const auto& n : gone) EXPECT_FALSE(fs::exists(dataDir() + "/" + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dataDir() + "/" + n)) << n;
  EXPECT_TRUE(fs::is_symlink(dataDir() + "/devices.json.tmp." + dead + ".2"));
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(30s), 0);
}

// Settings files that do not decode at start: each is moved aside whole, with a line saying so,
// and the bridge starts on the defaults.
TEST_F(BridgeCLI, DamagedSettingsFilesAreMovedAsideAndLogged) {
  struct Case {
    const char* name;
    const char* launch;   // nullptr: a link to itself (cannot be opened); "/": a folder
    const char* runtime;  // the same for runtime_config.json
  };
  const Case cases[] = {
      {"truncated", R"({"allowDir": "/x", "listenPo)", R"({"runtimeD)"},
      {"wrong type", R"(["/x"])", R"("/x")"},
      {"wrong field type", R"({"allowDir": ["/x"], "listenPort": 9000})", R"({"runtimeDir": 5})"},
      {"unreadable", nullptr, nullptr},
      {"a directory", "/", "/"},
  };
  auto place = [](const std::string& path, const char* text) {
    if (text == nullptr) {
      fs::create_symlink(path, path);
    } else if (std::string_view(text) == "/") {
      fs::create_directory(path);
    } else {
      ASSERT_TRUE(base::WriteFileInPlace(path, text));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    ASSERT_TRUE(base::MakeDirs(dataDir()));
    const std::string files[] = {"launch.json", "runtime_config.json"};
    place(dataDir() + "/launch.json", c.launch);
    place(dataDir() + "/runtime_config.json", c.runtime);

    auto d = Child::Start(argv({"-headless", "-port", std::to_string(freePort())}), env_);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->WaitForStdout("quorvane-pair://", 20s)) << d->Stderr();
    const std::string log = d->Stderr();
    for (const auto& name : files) {
      std::vector<std::string> aside;
      for (const auto& e : fs::directory_iterator(dataDir())) {
        const std::string n = e.path().filename().string();
        if (n.rfind(name + ".corrupt-", 0) == 0) aside.push_back(n);
      }
      ASSERT_EQ(aside.size(), 1u) << name;
      EXPECT_THAT(log, HasSubstr(dataDir() + "/" + name + " could not be read")) << name;
      EXPECT_THAT(log, HasSubstr("moved aside to " + dataDir() + "/" + aside[0])) << name;
      const char* text = name == "launch.json" ? c.launch : c.runtime;
      if (text != nullptr && std::string_view(text) != "/") {
        EXPECT_EQ(*base::ReadFile(dataDir() + "/" + aside[0]), text) << name;
      }
    }
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(30s), 0);
  }
}

}  // namespace
}  // namespace quorvane::testing
