#include "discovery/device_lookup.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "testing/temp_dir.h"

namespace quorvane::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempTree {
 public:
  TempTree() : root_(tmp_.path()) {}
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Writes root/<rel> (folders made), executable when `exec`.
  std::string write(const std::string& rel, const std::string& text, bool exec = false) const {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, exec ? fs::perms(0755) : fs::perms(0644));
    return p.string();
  }

 private:
  testing::TempDir tmp_{"device_lookup"};
  std::string root_;
};

// ---- ARP ----

// Rows as the kernel writes them, and one as `arp -a` does; the first address is a longer one
// that begins with the second, and an IPv6 row shows that IPv6 is never asked for.
constexpr const char* kTable =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.0.2.10       0x1         0x2         02:00:5e:00:53:0a     *        eth0\n"
    "192.0.2.1        0x1         0x2         02:00:5e:00:53:01     *        eth0\n"
    "? (198.51.100.7) at 0a:1b:2c:3d:4e:5f [ether] on eth0\n"
    "203.0.113.5      0x1         0x6         ff:ff:ff:ff:ff:ff     *        eth0\n"
    "203.0.113.5      0x1         0x2         02-00-5E-00-53-05     *        eth1\n"
    "203.0.113.6      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "203.0.113.6      0x1         0x6         FF-FF-FF-FF-FF-FF     *        eth0\n"
    "203.0.113.8      0x1         0x0         incomplete            *        eth0\n"
    "fe80::1          0x1         0x2         02:00:5e:00:53:99     *        eth0\n"
    "::1              0x1         0x2         02:00:5e:00:53:98     *        eth0\n";

TEST(DeviceLookupARP, LineRule) {
  const struct {
    const char* address;
    const char* mac;
  } cases[] = {
      {"192.0.2.1", "02:00:5E:00:53:01"},      // not the earlier 192.0.2.10 row
      {"192.0.2.10", "02:00:5E:00:53:0A"},
      {"198.51.100.7", "0A:1B:2C:3D:4E:5F"},   // in parentheses, lower case
      {"203.0.113.5", "02:00:5E:00:53:05"},    // broadcast passed over, "-" becomes ":"
      {"203.0.113.6", ""},                     // only all-zero and broadcast
      {"203.0.113.8", ""},                     // no MAC in the row
      {"192.0.2", ""},                         // a piece of an address is no word of it
      {"192.0.2.2", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(macFromARPTable(kTable, c.address), c.mac) << c.address;
  }
}

TEST(DeviceLookupARP, AskedAddress) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" 192.0.2.1\t", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:201", "192.0.2.1"},
      {"::1", ""},
      {"fe80::1", ""},
      {"2001:db8::1", ""},
      {"127.0.0.1", ""},
      {"::ffff:127.0.0.1", ""},
      {"[::1]", ""},
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(arpLookupAddress(c.in), c.out) << c.in;
}

TEST(DeviceLookupARP, ReadsTheTableFile) {
  TempTree t;
  ASSERT_FALSE(t.root().empty());
  const std::string table = t.write("arp", kTable);
  EXPECT_EQ(lookupMACByIPIn("::ffff:192.0.2.1", table), "02:00:5E:00:53:01");
  EXPECT_EQ(lookupMACByIPIn(" 198.51.100.7 ", table), "0A:1B:2C:3D:4E:5F");
  // The IPv6 rows are in the file, but IPv6 is never looked up.
  EXPECT_EQ(lookupMACByIPIn("fe80::1", table), "");
  EXPECT_EQ(lookupMACByIPIn("::1", table), "");
  EXPECT_EQ(lookupMACByIPIn("192.0.2.1", t.path("missing")), "");

  // A FIFO in the table's place is passed over at once instead of blocking the request.
  const std::string fifo = t.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookupMACByIPIn("192.0.2.1", fifo), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(DeviceLookupARP, KernelTableIsReadable) {
  // The real table: whatever it holds, loopback is never looked up and nothing blocks.
  EXPECT_EQ(LookupMACByIP("127.0.0.1"), "");
  const std::string mac = LookupMACByIP("192.0.2.254");
  EXPECT_TRUE(mac.empty() || mac.size() == 17) << mac;
}

// ---- adb output ----

TEST(DeviceLookupADB, ParsesDeviceLines) {
  const std::string out =
      "* daemon not running; starting now at tcp:5037\n"
      "* daemon started successfully\n"
      "List of devices attached\r\n"
      "R58M123ABC             device usb:1-1 product:beyond1 model:SM_G973F device:beyond1 "
      "transport_id:1\r\n"
      "emulator-5554\tunauthorized transport_id:2\n"
      "   \n"
      "lonely\n"
      "10.0.0.5:5555 device model:A model:B product:p:q stray transport_id:\n"
      "127.0.0.1:5555 offline\n";
  const std::vector<ADBDevice> want = {
      {"R58M123ABC", "device", "beyond1", "SM_G973F", "beyond1", "1"},
      {"emulator-5554", "unauthorized", "", "", "", "2"},
      // A later word of the same name wins; only the first ":" splits; an empty value stays.
      {"10.0.0.5:5555", "device", "p:q", "B", "", ""},
      {"127.0.0.1:5555", "offline", "", "", "", ""},
  };
  EXPECT_EQ(parseADBDevices(out), want);
  EXPECT_TRUE(parseADBDevices("List of devices attached\n\n").empty());

  EXPECT_EQ(base::EncodeJson(want[1].ToJson()),
            R"({"serial":"emulator-5554","state":"unauthorized","transportId":"2"})");
  EXPECT_EQ(base::EncodeJson(want[0].ToJson()),
            R"({"serial":"R58M123ABC","state":"device","product":"beyond1","model":"SM_G973F",)"
            R"("device":"beyond1","transportId":"1"})");
}

TEST(DeviceLookupADB, FindsTheProgram) {
  TempTree t;
  ASSERT_FALSE(t.root().empty());
  t.write("plain/adb", "#!/bin/sh\n", false);  // not executable
  fs::create_directories(t.path("dir/adb"));    // a folder of that name
  const std::string onPath = t.write("bin/adb", "#!/bin/sh\n", true);
  const std::string sdk = t.write("sdk/platform-tools/adb", "#!/bin/sh\n", true);
  const std::string sdkRoot = t.write("root/platform-tools/adb", "#!/bin/sh\n", true);
  const std::string home = t.write("home/Android/Sdk/platform-tools/adb", "#!/bin/sh\n", true);
  t.write("rel/adb", "#!/bin/sh\n", true);

  const std::string none = t.path("nothing");
  const struct {
    ADBSearch where;
    std::string want;
  } cases[] = {
      {{t.path("plain") + ":" + t.path("dir") + "::" + t.path("bin"), t.path("sdk"), "", ""},
       onPath},
      {{none, t.path("sdk"), t.path("root"), t.path("home")}, sdk},
      {{none, "", t.path("root"), t.path("home")}, sdkRoot},
      {{none, t.path("nothing"), "", t.path("home")}, home},
      {{none, "", "", t.path("home")}, home},
      {{none, "", "", t.root()}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findADBBinaryIn(c.where), c.want) << c.where.searchPath << " | "
                                                << c.where.androidHome;
  }
  // Relative entries and roots would resolve against the working folder: never searched, even
  // when the folder holds a match.
  t.write("sdk-rel/platform-tools/adb", "#!/bin/sh\n", true);
  t.write("home-rel/Android/Sdk/platform-tools/adb", "#!/bin/sh\n", true);
  const fs::path cwd = fs::current_path();
  fs::current_path(t.root());
  EXPECT_EQ(findADBBinaryIn({"rel:.", "sdk-rel", "./sdk-rel", "home-rel"}), "");
  fs::current_path(cwd);
  EXPECT_TRUE(listADBDevicesWith("").empty());
}

// ---- a stand-in adb on the search path ----

class DeviceLookupFakeADB : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.root().empty());
    saved_ = base::Timing();
  }
  void TearDown() override { base::SetTiming(saved_); }

  // Puts `script` as "adb" in a folder before the usual search path and finds it there.
  std::string install(const std::string& body) {
    tree_.write("bin/adb", "#!/bin/sh\n" + body, true);
    return findADBBinaryIn({tree_.path("bin") + ":" + procutil::SearchPath(), "", "", ""});
  }

  TempTree tree_;
  base::TimingTable saved_;
};

TEST_F(DeviceLookupFakeADB, ListsWhatAdbPrints) {
  const std::string adb = install(
      "[ \"$#:$1:$2\" = \"2:devices:-l\" ] || { echo \"bad args: $*\" >&2; exit 3; }\n"
      "echo '* daemon not running; starting now at tcp:5037'\n"
      "echo '* daemon started successfully'\n"
      "echo 'List of devices attached'\n"
      "echo 'R58M123ABC   device usb:1-1 product:beyond1 model:SM_G973F device:beyond1 "
      "transport_id:1'\n"
      "echo 'emulator-5554 unauthorized transport_id:2'\n"
      "echo\n");
  ASSERT_EQ(adb, tree_.path("bin/adb"));
  const std::vector<ADBDevice> want = {
      {"R58M123ABC", "device", "beyond1", "SM_G973F", "beyond1", "1"},
      {"emulator-5554", "unauthorized", "", "", "", "2"},
  };
  EXPECT_EQ(listADBDevicesWith(adb), want);
}

TEST_F(DeviceLookupFakeADB, FailureGivesNothing) {
  const std::string adb = install("echo 'List of devices attached'\necho 'S1 device'\nexit 1\n");
  EXPECT_TRUE(listADBDevicesWith(adb).empty());
}

TEST_F(DeviceLookupFakeADB, ManyCallsAtOnce) {
  const std::string adb = install("echo 'List of devices attached'\necho 'S1 device model:M'\n");
  const std::string table = tree_.write("arp", kTable);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        if (lookupMACByIPIn("192.0.2.1", table) != "02:00:5E:00:53:01") ++wrong;
        const auto listed = listADBDevicesWith(adb);
        if (listed.size() != 1 || listed[0].Model != "M") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

bool processGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST_F(DeviceLookupFakeADB, TimeOutEndsTheWholeTree) {
  base::TimingTable fast = saved_;
  fast.lookupTimeout = base::Millis(300);
  base::SetTiming(fast);
  const std::string pids = tree_.path("pids");
  const std::string adb = install(
      "echo $$ > \"$PIDS\"\n"
      "sleep 30 &\n"
      "echo $! >> \"$PIDS\"\n"
      "echo 'List of devices attached'\n"
      "echo 'S1 device'\n"
      "wait\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listADBDevicesWith(adb, {{"PIDS", pids}}).empty());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 15s);  // well short of the child's 30 s, with room for a busy machine

  auto text = base::ReadFile(pids);
  ASSERT_TRUE(text) << "the script never ran";
  std::vector<int> started;
  for (const auto& line : base::Split(*text, '\n')) {
    if (!base::TrimSpace(line).empty()) started.push_back(std::stoi(line));
  }
  ASSERT_EQ(started.size(), 2u) << *text;
  for (int pid : started) {
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = processGone(pid)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone) << "process " << pid << " outlived the look-up";
  }
}

// ---- the real adb ----

// A loopback listener that accepts connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DeviceLookupRealADB, ListsAConnectedSerial) {
  const std::string adb = findADBBinary();
  if (adb.empty()) GTEST_SKIP() << "adb is not installed (Debian: apt-get install adb)";
  TempTree t;
  ASSERT_FALSE(t.root().empty());
  fs::create_directories(t.path("home"));
  fs::create_directories(t.path("tmp"));
  SilentListener device;
  ASSERT_NE(device.port(), 0);
  int serverPort = 0;
  {
    SilentListener probe;  // a free port for a server of our own, released again
    serverPort = probe.port();
  }
  ASSERT_NE(serverPort, 0);
  const std::vector<std::pair<std::string, std::string>> adbEnv = {
      {"HOME", t.path("home")},
      {"TMPDIR", t.path("tmp")},
      {"ANDROID_ADB_SERVER_PORT", std::to_string(serverPort)}};
  auto runAdb = [&](std::vector<std::string> args) {
    procutil::Command cmd;
    cmd.program = adb;
    cmd.args = std::move(args);
    cmd.env = adbEnv;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    cmd.ctx = ctx;
    procutil::PrepareProcessTree(&cmd);
    procutil::RunResult r = procutil::Run(std::move(cmd));
    cancel();
    return r;
  };
  struct KillServer {
    std::function<void()> fn;
    ~KillServer() { fn(); }
  } stop{[&] { (void)runAdb({"kill-server"}); }};

  // A fresh server (started by this very call, within the limit) knows no device.
  EXPECT_TRUE(listADBDevicesWith(adb, adbEnv).empty());

  // `adb connect` waits for a handshake the listener never sends; the server lists the serial
  // meanwhile.
  const std::string serial = fmt::format("127.0.0.1:{}", device.port());
  procutil::Command connectCmd;
  connectCmd.program = adb;
  connectCmd.args = {"connect", serial};
  connectCmd.env = adbEnv;
  auto connect = procutil::Process::Start(std::move(connectCmd));
  ASSERT_TRUE(connect) << connect.error().Message();
  std::vector<ADBDevice> listed;
  for (int i = 0; i < 100 && listed.empty(); ++i) {
    listed = listADBDevicesWith(adb, adbEnv);
    if (listed.empty()) std::this_thread::sleep_for(100ms);
  }
  (void)(*connect)->KillTree();
  (void)(*connect)->Wait();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Serial, serial);
  // A peer that never answers the handshake stays "offline".
  EXPECT_EQ(listed[0].State, "offline");
  EXPECT_FALSE(listed[0].TransportID.empty());
  EXPECT_TRUE(listed[0].Model.empty() && listed[0].Product.empty() && listed[0].Device.empty());
}

// ---- the kernel's table in a network namespace of its own ----

TEST(DeviceLookupKernelARP, AgainstTheKernelTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!procutil::LookPath("unshare") || !procutil::LookPath("ip")) {
    GTEST_SKIP() << "unshare or ip is missing";
  }
  // A veth pair (the dummy driver may be missing) carries 192.0.2.10; the neighbours are
  // permanent entries, among them a broadcast and an all-zero one.
  const std::string setup =
      "set -e\n"
      "ip link add v0 type veth peer name v1\n"
      "ip addr add 192.0.2.10/24 dev v0\n"
      "ip link set v0 up\n"
      "ip link set v1 up\n"
      "ip neigh add 192.0.2.100 lladdr 02:00:5e:00:53:64 dev v0 nud permanent\n"
      "ip neigh add 192.0.2.1 lladdr 02:00:5e:00:53:01 dev v0 nud permanent\n"
      "ip neigh add 192.0.2.20 lladdr ff:ff:ff:ff:ff:ff dev v0 nud permanent\n"
      "ip neigh add 192.0.2.21 lladdr 00:00:00:00:00:00 dev v0 nud permanent\n"
      "echo ready\n"
      "exec sleep 60\n";
  procutil::Command cmd;
  cmd.program = "unshare";
  cmd.args = {"-n", "sh", "-c", setup};
  cmd.stdoutMode = procutil::Output::kPipe;
  cmd.stderrMode = procutil::Output::kPipe;
  auto proc = procutil::Process::Start(std::move(cmd));
  ASSERT_TRUE(proc) << proc.error().Message();
  auto line = (*proc)->Stdout()->ReadLine();
  if (!line || !*line || **line != "ready") {
    (void)(*proc)->KillTree();
    (void)(*proc)->Wait();
    std::string err;
    char buf[4096];
    while (auto n = (*proc)->Stderr()->Read(buf, sizeof buf)) {
      if (*n == 0) break;
      err.append(buf, *n);
    }
    GTEST_SKIP() << "no network namespace here: " << err;
  }
  // The table of the namespace, as the process inside it sees /proc/net/arp.
  const std::string table = fmt::format("/proc/{}/net/arp", (*proc)->Pid());
  const struct {
    const char* address;
    const char* mac;
  } cases[] = {
      {"192.0.2.1", "02:00:5E:00:53:01"},
      {"192.0.2.100", "02:00:5E:00:53:64"},
      {"::ffff:192.0.2.1", "02:00:5E:00:53:01"},
      {"192.0.2.10", ""},  // the namespace's own address has no entry
      {"192.0.2.20", ""},
      {"192.0.2.21", ""},
      {"192.0.2.99", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupMACByIPIn(c.address, table), c.mac) << c.address;
  (void)(*proc)->KillTree();
  (void)(*proc)->Wait();
}

}  // namespace
}  // namespace quorvane::discovery
