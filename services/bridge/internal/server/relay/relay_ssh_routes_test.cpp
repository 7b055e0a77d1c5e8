// The SSH routes' answers that need no SSH peer: the key routes, body and target errors, an
// unknown action, an unreadable key, a refused connection and a deploy without a known hash.
// tests/relay_ssh runs them against sshd and the ssh2 peer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sources.h"
#include "httpx/request.h"
#include "server/testing/reply_recorder_testing.h"
#include "server/server.h"
#include "server/testing/session_testing.h"
#include "store/relay_store.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using sessiontest::StringBody;

// A loopback port with nothing listening: bound and held, never listened on, so that a
// connection to it is refused and no other program (another test running beside this one) can
// take it while it is held.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class RelaySSHRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_);
    relays_ = store::RelayStore::Open(dir_ + "/relays.json");
    ServerConfig config;
    config.deviceName = "test-pc";
    config.version = "0.12.24";
    config.allowedDirs = {dir_};
    config.launchFile = dir_ + "/launch.json";
    config.relay.nodeID = "node";
    config.relay.profiles = relays_;
    srv_ = Server::New(std::move(config));
  }
  void TearDown() override {
    srv_.reset();
    base::SetSources(base::SourcesTable{});
  }

  struct Answer {
    int status;
    std::string body;
    base::Json json() const { return base::ParseJson(body).value_or(base::Json()); }
  };
  Answer serve(const std::string& method, const std::string& target, const std::string& body = "") {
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
    r.contentLength = static_cast<int64_t>(body.size());
    r.SetBody(std::make_shared<StringBody>(body));
    testutil::ReplyRecorder w;
    srv_->ServeHTTP(w, r);
    return {w.status, w.body};
  }
  Answer post(const std::string& path, const base::Json& body) {
    return serve("POST", path, base::EncodeJson(body));
  }

  testing::TempDir tmp_{"qv-relay-ssh-routes"};  // declared first: goes after the server
  std::string dir_;
  std::shared_ptr<store::RelayStore> relays_;
  std::shared_ptr<Server> srv_;
};

TEST_F(RelaySSHRoutesTest, TheKeyRoutesShowAndMakeTheKey) {
  const std::string key = dir_ + "/keys/id_test";
  auto missing = serve("GET", "/local/relays/ssh/pubkey?keyPath=" + key);
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "{\"exists\":false,\"privateKey\":\"" + key + "\",\"publicKey\":\"" + key +
                              ".pub\",\"fingerprint\":\"\",\"pubLine\":\"\"}\n");

  auto made = post("/local/relays/ssh/keygen", base::Json{{"keyPath", key}});
  ASSERT_EQ(made.status, 200) << made.body;
  const base::Json m = made.json();
  EXPECT_TRUE(m.value("ok", false));
  EXPECT_TRUE(m.value("exists", false));
  EXPECT_EQ(m.value("privateKey", ""), key);
  EXPECT_THAT(m.value("pubLine", ""), StartsWith("ssh-ed25519 "));
  EXPECT_THAT(m.value("fingerprint", ""), StartsWith("SHA256:"));

  // Shown as made; a second keygen answers the same key.
  const base::Json shown = serve("GET", "/local/relays/ssh/pubkey?keyPath=" + key).json();
  EXPECT_TRUE(shown.value("exists", false));
  EXPECT_EQ(shown.value("pubLine", ""), m.value("pubLine", ""));
  EXPECT_EQ(post("/local/relays/ssh/keygen", base::Json{{"keyPath", key}}).json(), m);

  // A file that is no key is never replaced.
  std::ofstream(dir_ + "/junk") << "junk";
  auto refused = post("/local/relays/ssh/keygen", base::Json{{"keyPath", dir_ + "/junk"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_FALSE(refused.json().value("ok", true));
  EXPECT_THAT(refused.json().value("error", ""), HasSubstr("已拒绝覆盖"));
}

TEST_F(RelaySSHRoutesTest, RequestsThatCannotRunAreRefusedBeforeAnyConnection) {
  const std::string key = dir_ + "/id";
  ASSERT_EQ(post("/local/relays/ssh/keygen", base::Json{{"keyPath", key}}).status, 200);
  const std::string noHost = "未提供 SSH 主机地址，请先填写中继地址或 SSH 主机 IP";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    std::string error;
    std::string code;  // the text's code for the console, with its values beside it
  } cases[] = {
      {"setup: not json", "/local/relays/ssh/setup-key", "{", 400, "invalid json", ""},
      {"setup: port of another type", "/local/relays/ssh/setup-key",
       R"({"sshHost":"h","sshPort":"22","password":"p"})", 400, "invalid json", ""},
      {"setup: blank password", "/local/relays/ssh/setup-key", R"({"sshHost":"h","password":" \t"})",
       400, "请输入一次性 SSH 登录密码（仅本次安装公钥，不保存）", "relayHost.passwordRequired"},
      {"setup: no host", "/local/relays/ssh/setup-key", R"({"id":"rly_00000000","password":"p"})", 400,
       noHost, "relayHost.noSSHHost"},
      {"exec: not json", "/local/relays/ssh/exec", "[1", 400, "invalid json", ""},
      {"exec: no host", "/local/relays/ssh/exec", R"({"action":"test"})", 400, noHost,
       "relayHost.noSSHHost"},
      {"exec: unknown action", "/local/relays/ssh/exec", R"({"sshHost":"h","action":"Reboot"})", 400,
       "不支持的运维动作: Reboot", "relayHost.unsupportedAction"},
      {"exec: no key", "/local/relays/ssh/exec",
       R"({"sshHost":"h","action":"test","sshKeyPath":")" + dir_ + R"(/none"})", 400,
       "无法读取私钥 " + dir_ + "/none：stat " + dir_ +
           "/none: No such file or directory（请先点击「一键生成密钥」或「配置免密」）",
       "relayHost.keyFirstHint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = serve("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    base::Json got = a.json();
    EXPECT_EQ(got.value("code", ""), c.code);
    got.erase("code");
    got.erase("args");
    EXPECT_EQ(got, (base::Json{{"ok", false}, {"error", c.error}}));
  }
  // A nested cause travels as its own code and values.
  auto noKey = serve("POST", "/local/relays/ssh/exec",
                     R"({"sshHost":"h","action":"test","sshKeyPath":")" + dir_ + R"(/none"})");
  const base::Json cause = noKey.json()["args"]["cause"];
  EXPECT_EQ(cause.value("code", ""), "relayHost.privateKeyReadFailed");
  EXPECT_EQ(cause["args"].value("path", ""), dir_ + "/none");
}

TEST_F(RelaySSHRoutesTest, AnActionUsesTheProfileAndReportsARefusedConnection) {
  const std::string key = dir_ + "/id";
  ASSERT_EQ(post("/local/relays/ssh/keygen", base::Json{{"keyPath", key}}).status, 200);
  const ClosedPort closed;
  ASSERT_GT(closed.port(), 0);
  const int port = closed.port();
  store::RelayProfile p;
  p.URL = "https://relay.example.com";
  p.SSHHost = "127.0.0.1";
  p.SSHPort = port;
  p.SSHUser = "ops";
  p.SSHKeyPath = key;
  const std::string id = relays_->Upsert(p).profile.ID;

  auto a = post("/local/relays/ssh/exec", base::Json{{"id", id}, {"action", "status"}});
  EXPECT_EQ(a.status, 200);
  const base::Json j = a.json();
  EXPECT_FALSE(j.value("ok", true));
  EXPECT_EQ(j.value("target", ""), "ops@127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(j.value("error", ""), StartsWith("dial tcp 127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(j.value("error", ""), HasSubstr("refused"));
  EXPECT_EQ(j.value("output", "x"), "");

  // The request's fields win over the profile's.
  a = post("/local/relays/ssh/exec",
           base::Json{{"id", id}, {"action", "test"}, {"sshUser", "root"}, {"sshPort", port}});
  EXPECT_EQ(a.json().value("target", ""), "root@127.0.0.1:" + std::to_string(port));

  // A deploy with no release host to ask: refused before any connection.
  base::SourcesTable src;
  const ClosedPort noRelease;
  ASSERT_GT(noRelease.port(), 0);
  src.githubWeb = "http://127.0.0.1:" + std::to_string(noRelease.port());
  src.githubApi = src.githubWeb;
  src.ghProxyDefault = "";
  base::SetSources(src);
  a = post("/local/relays/ssh/exec", base::Json{{"id", id}, {"action", "deploy"}});
  EXPECT_EQ(a.status, 502);
  EXPECT_FALSE(a.json().value("ok", true));
  EXPECT_THAT(a.json().value("error", ""), StartsWith("无法获取安装脚本的 SHA-256 校验值，已拒绝部署: "));
}

}  // namespace
}  // namespace quorvane::server
