// The console's SSH routes against real peers: OpenSSH's sshd (key log-in, host keys, the
// service actions and the deploy), the ssh2 server of tests/peers/ssh (password and
// keyboard-interactive set-up), a loopback release host for the deploy's manifest and script,
// and the Go test relay that the deployed script starts.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/sources.h"
#include "base/strings.h"
#include "base/timing.h"
#include "child_testing.h"
#include "httpx/request.h"
#include "httpx/httpx_testing.h"
#include "server/testing/reply_recorder_testing.h"
#include "server/server.h"
#include "store/relay_store.h"
#include "test_relay_testing.h"
#include "testing/wait.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The whole binary runs in a home of its own: the bridge's key pair and trust store live there.
// The home goes, with all in it, when the binary exits.
const testing::TempHome kBinaryHome("qv-relay-ssh-home");
const std::string& kHome = kBinaryHome.path();
const bool kNoSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

using quorvane::testing::Eventually;

std::string run(const std::vector<std::string>& argv) {
  auto r = testing::RunToEnd(argv, {});
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// "256 SHA256:abc comment (ED25519)" -> "SHA256:abc".
std::string fingerprintOf(const std::string& pubFile) {
  const auto f = base::Split(run({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", pubFile}), ' ');
  return f.size() > 1 ? f[1] : "";
}

// The machine's sshd on 127.0.0.1:<port> with a host key, authorized keys and HOME of the
// test's own; the machine's configuration and accounts are not touched.
class Sshd {
 public:
  Sshd(const std::string& dir, int port, const std::string& hostKey) : dir_(dir), port_(port) {
    fs::create_directories("/run/sshd");  // privilege separation, made when missing
    const std::string cfg = dir + "/sshd_config";
    writeText(cfg, "Port " + std::to_string(port) +
                       "\nListenAddress 127.0.0.1\nHostKey " + hostKey +
                       "\nPidFile none\nAuthorizedKeysFile " + dir + "/authorized_keys" +
                       "\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password"
                       "\nPubkeyAuthentication yes\nPasswordAuthentication no"
                       "\nKbdInteractiveAuthentication no\nLogLevel VERBOSE"
                       "\nSetEnv HOME=" + dir + "/remote-home QV_TEST_RELAY_BINARY=" +
                       env("QV_TEST_RELAY_BINARY") + "\n");
    fs::create_directories(dir + "/remote-home");
    child_ = testing::Child::Start({"/usr/sbin/sshd", "-D", "-e", "-f", cfg}, {});
    ready_ = Eventually("sshd to accept connections", [&] { return accepts(port_); });
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string log() { return child_ ? child_->Stderr() : log_; }
  void stop() {
    child_->Signal(SIGTERM);
    child_->Wait(5s);
    log_ = child_->Stderr();
    child_.reset();
  }
  std::string remoteHome() const { return dir_ + "/remote-home"; }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<testing::Child> child_;
  std::string log_;  // after stop
  bool ready_ = false;
};

// A stand-in for the release host: the latest release query, its manifest and the script.
class ReleaseHost {
 public:
  ReleaseHost()
      : server_([this](httpx::ResponseWriter& w, httpx::Request& r) { serve(w, r); }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // The script served and the SHA-256 the manifest names for it.
  void publish(const std::string& script, const std::string& manifestSha) {
    std::lock_guard lock(mu_);
    script_ = script;
    sha_ = manifestSha;
  }

 private:
  void serve(httpx::ResponseWriter& w, httpx::Request& r) {
    std::lock_guard lock(mu_);
    const std::string repo = "/quorvane/quorvane";
    std::string body;
    if (r.path == "/repos" + repo + "/releases/latest") {
      body = base::EncodeJson(base::Json{
          {"tag_name", "v9.9.9"},
          {"body", "notes"},
          {"assets",
           base::Json::array({base::Json{
               {"name", "release-manifest.json"},
               {"browser_download_url",
                base() + repo + "/releases/download/v9.9.9/release-manifest.json"}}})}});
    } else if (r.path == repo + "/releases/download/v9.9.9/release-manifest.json" ||
               r.path == repo + "/releases/latest/download/release-manifest.json") {
      body = base::EncodeJson(base::Json{
          {"tag", "v9.9.9"},
          {"components", base::Json{{"relay", base::Json{{"version", "9.9.9"}}}}},
          {"assets", base::Json{{"install-relay-ubuntu.sh", base::Json{{"sha256", sha_}}}}}});
    } else if (r.path == repo + "/releases/latest/download/install-relay-ubuntu.sh") {
      body = script_;
    } else {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    (void)w.Write(body);
  }

  std::mutex mu_;  // guards script_ and sha_
  std::string script_;
  std::string sha_;
  httpx::testing::TestServer server_;
};

class StringBody : public httpx::BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class RelaySSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTiming_ = base::Timing();
    // Every case starts its own SSH server with a new host key on a free port, which may be one
    // that an earlier case's server used: the fingerprints that case recorded must not stand.
    std::error_code ignored;
    fs::remove(kHome + "/.quorvane/ssh_known_hosts.json", ignored);
    dir_ = testing::MakeTempDir("qv-relay-ssh-case");
    relays_ = store::RelayStore::Open(dir_ + "/relays.json");
    server::ServerConfig config;
    config.deviceName = "relay-ssh-test";
    config.version = "0.12.24";
    config.allowedDirs = {dir_};
    config.launchFile = dir_ + "/launch.json";
    config.relay.nodeID = "test-node";
    config.relay.profiles = relays_;
    srv_ = server::Server::New(std::move(config));
    base::SourcesTable src;
    src.githubWeb = release_.base();
    src.githubApi = release_.base();
    src.ghProxyDefault = "";
    base::SetSources(src);
  }
  void TearDown() override {
    srv_.reset();
    base::SetTiming(savedTiming_);
    base::SetSources(base::SourcesTable{});
    fs::remove_all(dir_);
  }

  struct Answer {
    int status;
    base::Json json;
  };
  Answer serve(const std::string& method, const std::string& target, const base::Json& body) {
    httpx::Request r;
    r.method = method;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.rawPath = r.path;
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    r.target = target;
    r.proto = "HTTP/1.1";
    r.host = "127.0.0.1:7890";
    r.remoteAddr = "127.0.0.1:5000";
    r.conn = std::make_shared<httpx::ConnInfo>(httpx::ConnInfo{r.remoteAddr, "", {}});
    r.ctx = base::Context::Background();
    r.header.Set("X-Quorvane-Local-Token", srv_->LocalToken());
    const std::string text = body.is_null() ? "" : base::EncodeJson(body);
    r.contentLength = static_cast<int64_t>(text.size());
    r.SetBody(std::make_shared<StringBody>(text));
    server::testutil::ReplyRecorder w;
    srv_->ServeHTTP(w, r);
    return {w.status, base::ParseJson(w.body).value_or(base::Json())};
  }
  Answer exec(const std::string& id, const std::string& action) {
    return serve("POST", "/local/relays/ssh/exec", base::Json{{"id", id}, {"action", action}});
  }

  // The bridge's key (made by the keygen route) authorised on the sshd.
  std::string authoriseBridgeKey(const std::string& sshdDir) {
    auto made = serve("POST", "/local/relays/ssh/keygen", base::Json{{"keyPath", ""}});
    EXPECT_EQ(made.status, 200);
    const std::string line = made.json.value("pubLine", "");
    writeText(sshdDir + "/authorized_keys", line + "\n");
    return line;
  }

  // A profile for the sshd on `port`, SSH fields only, with the relay URL given.
  std::string addProfile(int sshPort, const std::string& url, const std::string& secret = "") {
    store::RelayProfile p;
    p.Name = "test";
    p.URL = url;
    p.Secret = secret;
    p.SSHHost = "127.0.0.1";
    p.SSHPort = sshPort;
    p.SSHUser = "root";
    return relays_->Upsert(p).profile.ID;
  }

  base::TimingTable savedTiming_;
  std::string dir_;
  ReleaseHost release_;
  std::shared_ptr<store::RelayStore> relays_;
  std::shared_ptr<server::Server> srv_;
};

TEST_F(RelaySSHTest, TestActionTrustsTheHostOnFirstContactAndTheFallbacksAnswer) {
  const std::string hostKey = dir_ + "/host_ed25519";
  run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey});
  const int port = freePort();
  Sshd sshd(dir_, port, hostKey);
  ASSERT_TRUE(sshd.ready()) << sshd.log();
  authoriseBridgeKey(dir_);
  const std::string id = addProfile(port, "https://relay.example.com");
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string fp = fingerprintOf(hostKey + ".pub");

  auto first = exec(id, "test");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.json.value("ok", false)) << first.json.dump();
  EXPECT_EQ(first.json.value("target", ""), "root@" + address);
  const auto lines = base::Split(first.json.value("output", ""), '\n');
  ASSERT_EQ(lines.size(), 2u) << first.json.dump();
  EXPECT_THAT(lines[0], HasSubstr(address));
  EXPECT_THAT(lines[0], HasSubstr(fp));
  EXPECT_THAT(lines[1], StartsWith("SSH 免密握手成功: root@"));
  // Both lines are catalogue texts: the console gets their codes beside the output.
  base::Json noted = base::Json::array();
  noted.push_back({{"text", lines[0]}, {"code", "relayHost.hostTrusted"},
                   {"args", {{"address", address}, {"fingerprint", fp}}}});
  noted.push_back({{"text", lines[1]}, {"code", "relayHost.keyLoginOK"},
                   {"args", {{"login", lines[1].substr(std::string("SSH 免密握手成功: ").size())}}}});
  EXPECT_EQ(first.json["outputTexts"], noted);
  auto store = base::ParseJson(readText(kHome + "/.quorvane/ssh_known_hosts.json"));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->value(address, ""), fp);

  // Known now: no note. No systemd here: the other actions answer through their fallbacks.
  auto again = exec(id, " TEST ");
  EXPECT_TRUE(again.json.value("ok", false));
  EXPECT_THAT(again.json.value("output", ""), StartsWith("SSH 免密握手成功: root@"));
  for (const char* action : {"status", "logs", "restart", "stop"}) {
    auto a = exec(id, action);
    EXPECT_EQ(a.status, 200) << action;
    EXPECT_TRUE(a.json.value("ok", false)) << action << ": " << a.json.dump();
    EXPECT_NE(a.json.value("output", ""), "") << action;
  }
  EXPECT_THAT(exec(id, "status").json.value("output", ""), HasSubstr("--- LISTEN ---"));

  auto refused = exec(id, " Reboot ");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json.value("error", ""), "不支持的运维动作:  Reboot ");
}

TEST_F(RelaySSHTest, AChangedHostKeyIsRefusedBeforeAnyLogIn) {
  const std::string oldKey = dir_ + "/host_old";
  const std::string newKey = dir_ + "/host_new";
  run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", oldKey});
  run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", newKey});
  const int port = freePort();
  authoriseBridgeKey(dir_);
  const std::string id = addProfile(port, "https://relay.example.com");
  {
    Sshd sshd(dir_, port, oldKey);
    ASSERT_TRUE(sshd.ready()) << sshd.log();
    ASSERT_TRUE(exec(id, "test").json.value("ok", false));
  }
  // The host is "reinstalled": same address, another key.
  Sshd sshd(dir_, port, newKey);
  ASSERT_TRUE(sshd.ready()) << sshd.log();
  auto res = exec(id, "test");
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.json.value("ok", true));
  const std::string err = res.json.value("error", "");
  EXPECT_THAT(err, StartsWith("SSH 主机指纹变更（疑似中间人攻击或重装了服务器）：127.0.0.1:" +
                              std::to_string(port)));
  EXPECT_THAT(err, HasSubstr("期望 " + fingerprintOf(oldKey + ".pub")));
  EXPECT_THAT(err, HasSubstr("实际 " + fingerprintOf(newKey + ".pub")));
  EXPECT_THAT(err, HasSubstr(kHome + "/.quorvane/ssh_known_hosts.json"));
  EXPECT_EQ(res.json.value("output", "x"), "");
  // The connection ended right after the key exchange: no log-in reached sshd.
  sshd.stop();
  EXPECT_THAT(sshd.log(), Not(HasSubstr("Accepted")));
  EXPECT_THAT(sshd.log(), Not(HasSubstr("Failed")));
}

class RelaySSHDeployTest : public RelaySSHTest {
 protected:
  void SetUp() override {
    RelaySSHTest::SetUp();
    const std::string hostKey = dir_ + "/host_ed25519";
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey});
    sshd_ = std::make_unique<Sshd>(dir_, freePort(), hostKey);
    ASSERT_TRUE(sshd_->ready()) << sshd_->log();
    authoriseBridgeKey(dir_);
    script_ = readText(env("QV_RELAY_INSTALL_SCRIPT"));
    ASSERT_FALSE(script_.empty()) << "QV_RELAY_INSTALL_SCRIPT";
  }
  void TearDown() override {
    const std::string pid = readText(out() + "/relay.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    sshd_.reset();
    RelaySSHTest::TearDown();
  }
  std::string out() const { return sshd_->remoteHome() + "/relay-deploy"; }

  std::unique_ptr<Sshd> sshd_;
  std::string script_;
};

TEST_F(RelaySSHDeployTest, DeployRunsTheCheckedScriptWithTheSecretOnItsInput) {
  const int relayPort = freePort();
  const std::string secret = "s3cr'et $HOME `id` x";
  const std::string id =
      addProfile(sshd_->port(), "http://127.0.0.1:" + std::to_string(relayPort), secret);
  release_.publish(script_, sha256Hex(script_));

  auto res = exec(id, "  DEPLOY ");
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(res.json.value("ok", false)) << res.json.dump();
  EXPECT_THAT(res.json.value("output", ""),
              HasSubstr("quorvane-relay listening on 127.0.0.1:" + std::to_string(relayPort)));

  // The remote shell's command line carries the read, never the secret.
  const std::string cmdline = readText(out() + "/parent-cmdline");
  EXPECT_THAT(cmdline, HasSubstr("IFS= read -r RELAY_SECRET"));
  EXPECT_THAT(cmdline, HasSubstr("sha256sum -c"));
  EXPECT_THAT(cmdline, Not(HasSubstr("s3cr")));
  EXPECT_EQ(readText(out() + "/env"), "GH_PROXY=\nFORCE_UPDATE=1\n");

  // The relay got the secret intact: its node list opens with it and only with it.
  const std::string hostPort = "127.0.0.1:" + std::to_string(relayPort);
  EXPECT_EQ(testing::HttpRequest(hostPort, "GET", "/_relay/nodes", {{"X-Relay-Secret", secret}}).status,
            200);
  EXPECT_EQ(testing::HttpRequest(hostPort, "GET", "/_relay/nodes", {{"X-Relay-Secret", "s3cr"}}).status,
            403);
}

TEST_F(RelaySSHDeployTest, AScriptWithAnotherHashNeverRuns) {
  const std::string id = addProfile(sshd_->port(), "http://127.0.0.1:9", "secret");
  release_.publish(script_ + "\n# altered\n", sha256Hex(script_));
  auto res = exec(id, "deploy");
  ASSERT_EQ(res.status, 200);
  EXPECT_FALSE(res.json.value("ok", true));
  EXPECT_EQ(res.json.value("error", ""), "Process exited with status 1");
  EXPECT_THAT(res.json.value("output", ""), HasSubstr("安装脚本 SHA-256 校验失败，已拒绝执行"));
  EXPECT_FALSE(fs::exists(out() + "/ran"));

  // No valid hash published: refused before any connection.
  release_.publish(script_, "not-a-hash");
  res = exec(id, "deploy");
  EXPECT_FALSE(res.json.value("ok", true));
  EXPECT_THAT(res.json.value("error", ""), HasSubstr("SHA-256"));
  EXPECT_FALSE(fs::exists(out() + "/ran"));
}

TEST_F(RelaySSHDeployTest, AShrunkLimitGivesTheTimeOutTextWithThePartialOutput) {
  base::TimingTable t = base::Timing();
  t.sshDeployTimeout = 3s;
  base::SetTiming(t);
  const std::string stall = "echo partial-before-the-stall\nsleep 6\necho never\n";
  release_.publish(stall, sha256Hex(stall));
  const std::string id = addProfile(sshd_->port(), "http://127.0.0.1:9");
  const auto start = std::chrono::steady_clock::now();
  auto res = exec(id, "deploy");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(res.status, 200);
  EXPECT_FALSE(res.json.value("ok", true));
  EXPECT_EQ(res.json.value("error", ""), "SSH 执行超时 (3s)");
  EXPECT_THAT(res.json.value("output", ""), HasSubstr("partial-before-the-stall"));
  EXPECT_THAT(res.json.value("output", ""), Not(HasSubstr("never")));
  EXPECT_LT(took, 5s);
}

// The ssh2 server of tests/peers/ssh: password and keyboard-interactive log-in.
class PasswordPeer {
 public:
  PasswordPeer(const std::string& dir, const std::string& methods, int prompts) : home_(dir + "/peer-home") {
    const std::string hostKey = dir + "/peer_host";
    run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey});
    fs::create_directories(home_);
    const std::string peers = env("QV_SSH_PEERS_DIR");
    child_ = testing::Child::Start({env("QV_NODE_BINARY"), peers + "/server.mjs", "--host-key", hostKey, "--home", home_,
                                    "--password", kPassword, "--methods", methods, "--prompts",
                                    std::to_string(prompts)},
                                   {});
    if (child_ && child_->WaitForStdout("\n", 10s)) {
      const std::string line = child_->Stdout();
      port_ = std::atoi(line.substr(line.find(' ') + 1).c_str());
    }
  }
  int port() const { return port_; }
  std::string authorizedKeys() const { return readText(home_ + "/.ssh/authorized_keys"); }
  std::string log() { return child_ ? child_->Stderr() : "not started: QV_NODE_BINARY, QV_SSH_PEERS_DIR"; }

  static constexpr const char* kPassword = "one-time 'pass' $word";

 private:
  std::string home_;
  std::unique_ptr<testing::Child> child_;
  int port_ = 0;
};

size_t countOf(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (const auto& l : base::Split(text, '\n')) n += l == line ? 1 : 0;
  return n;
}

TEST_F(RelaySSHTest, SetUpInstallsTheKeyOnceAndVerifiesIt) {
  PasswordPeer peer(dir_, "password,keyboard-interactive,publickey", 1);
  ASSERT_GT(peer.port(), 0) << peer.log();
  fs::remove_all(kHome + "/.ssh");  // no local key yet: the set-up makes ~/.ssh/id_ed25519
  const base::Json body{{"sshHost", "127.0.0.1"}, {"sshPort", peer.port()}, {"sshUser", "root"},
                        {"password", PasswordPeer::kPassword}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto res = serve("POST", "/local/relays/ssh/setup-key", body);
    ASSERT_EQ(res.status, 200) << res.json.dump();
    EXPECT_TRUE(res.json.value("ok", false));
    EXPECT_TRUE(res.json.value("verified", false)) << res.json.dump();
    EXPECT_EQ(res.json.value("privateKey", ""), kHome + "/.ssh/id_ed25519");
    EXPECT_EQ(res.json.value("fingerprint", ""), fingerprintOf(kHome + "/.ssh/id_ed25519.pub"));
    EXPECT_THAT(res.json.value("output", ""), HasSubstr("免密验证通过: "));
    ASSERT_TRUE(res.json.contains("outputTexts")) << res.json.dump();
    EXPECT_EQ(res.json["outputTexts"].back()["code"], "relayHost.keyLoginVerified");
    const base::Json verified = res.json["outputTexts"].back();
    EXPECT_EQ(verified["text"], "免密验证通过: " + verified["args"].value("login", "?")) << verified.dump();
    EXPECT_THAT(res.json.dump(), Not(HasSubstr("one-time")));
    const std::string line(base::TrimSpace(readText(kHome + "/.ssh/id_ed25519.pub")));
    EXPECT_EQ(countOf(peer.authorizedKeys(), line), 1u) << peer.authorizedKeys();
  }
  EXPECT_THAT(peer.log(), HasSubstr("auth password ok"));
  EXPECT_THAT(peer.log(), HasSubstr("auth publickey ok"));

  auto wrong = serve("POST", "/local/relays/ssh/setup-key",
                     base::Json{{"sshHost", "127.0.0.1"}, {"sshPort", peer.port()}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 502);
  EXPECT_FALSE(wrong.json.value("ok", true));
  EXPECT_THAT(wrong.json.value("error", ""), StartsWith("密码登录或写入公钥失败: "));
  auto blank = serve("POST", "/local/relays/ssh/setup-key",
                     base::Json{{"sshHost", "127.0.0.1"}, {"sshPort", peer.port()}, {"password", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json.value("error", ""), "请输入一次性 SSH 登录密码（仅本次安装公钥，不保存）");
}

TEST_F(RelaySSHTest, SetUpAnswersEveryKeyboardInteractiveQuestion) {
  PasswordPeer peer(dir_, "keyboard-interactive,publickey", 2);
  ASSERT_GT(peer.port(), 0) << peer.log();
  auto res = serve("POST", "/local/relays/ssh/setup-key",
                   base::Json{{"sshHost", "127.0.0.1"}, {"sshPort", peer.port()},
                              {"password", PasswordPeer::kPassword}});
  ASSERT_EQ(res.status, 200) << res.json.dump();
  EXPECT_TRUE(res.json.value("verified", false)) << res.json.dump();
  EXPECT_THAT(peer.log(), HasSubstr("auth keyboard-interactive ok"));
  EXPECT_THAT(peer.log(), Not(HasSubstr("auth password")));
}

}  // namespace
}  // namespace quorvane
