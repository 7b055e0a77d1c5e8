// Targets, remote commands and their quoting; the quoting is checked by a real shell.

#include "relayssh/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sources.h"
#include "base/strings.h"
#include "relayssh/relayssh_testing.h"
#include "store/relay_store.h"

namespace quorvane::relayssh {
namespace {

using namespace std::chrono_literals;

store::RelayProfile profile(std::string url, std::string host = "", int64_t port = 0,
                            std::string user = "") {
  store::RelayProfile p;
  p.URL = std::move(url);
  p.SSHHost = std::move(host);
  p.SSHPort = port;
  p.SSHUser = std::move(user);
  return p;
}

RelaySSHTarget target(std::string relayPort, std::string secret = "", std::string ghProxy = "") {
  RelaySSHTarget t;
  t.Host = "h";
  t.RelayPort = std::move(relayPort);
  t.Secret = std::move(secret);
  t.GhProxy = std::move(ghProxy);
  return t;
}
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Commands, ResolvesTheTargetFromRequestProfileAndDefaults) {
  struct Case {
    const char* name;
    std::string reqHost, reqUser;
    int64_t reqPort;
    store::RelayProfile profile;
    std::string host, address, user, relayPort;
    int port;
  } cases[] = {
      {"https url only", "", "", 0, profile(" https://relay.example.com "),
       "relay.example.com", "relay.example.com:22", "root", "443", 22},
      {"http url with port", "", "", 0, profile("http://10.0.0.5:8080"),
       "10.0.0.5", "10.0.0.5:22", "root", "8080", 22},
      {"ws url without port", "", "", 0, profile("ws://h.example"), "h.example", "h.example:22",
       "root", "9443", 22},
      {"profile ssh fields", "", "", 0,
       profile("https://r.example", " 192.0.2.7 ", 2222, "ops"),
       "192.0.2.7", "192.0.2.7:2222", "ops", "443", 2222},
      {"request overrides", "203.0.113.9", "admin", 2200,
       profile("https://r.example", "192.0.2.7", 2222, "ops"),
       "203.0.113.9", "203.0.113.9:2200", "admin", "443", 2200},
      {"ipv6 url", "", "", 0, profile("https://[2001:db8::1]:8443"), "2001:db8::1",
       "[2001:db8::1]:22", "root", "8443", 22},
      {"ipv6 ssh host in brackets", "[2001:db8::2]", "", 0, profile(""), "2001:db8::2",
       "[2001:db8::2]:22", "root", "9443", 22},
      {"bad url port", "h", "", 0, profile("http://h:99999"), "h", "h:22", "root", "9443", 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = resolveRelaySSHTarget(c.reqHost, c.reqUser, "", c.reqPort, &c.profile, "https://m/");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Host, c.host);
    EXPECT_EQ(t->Port, c.port);
    EXPECT_EQ(t->Address(), c.address);
    EXPECT_EQ(t->User, c.user);
    EXPECT_EQ(t->RelayPort, c.relayPort);
    EXPECT_EQ(t->Display(), c.user + "@" + c.address);
  }
  for (const char* url : {"", "not a url", "1.2.3.4:9443", "relay.example.com"}) {
    store::RelayProfile p = profile(url);
    auto t = resolveRelaySSHTarget("", "", "", 0, &p, "");
    ASSERT_FALSE(t) << url;
    EXPECT_EQ(t.error().Message(), "未提供 SSH 主机地址，请先填写中继地址或 SSH 主机 IP");
  }
  EXPECT_FALSE(resolveRelaySSHTarget("", "", "", 0, nullptr, ""));
}

TEST(Commands, KeyPathSecretAndMirrorComeFromTheProfile) {
  store::RelayProfile p = profile("https://r.example");
  p.Secret = " s ";
  auto t = resolveRelaySSHTarget("", "", "~/k/id", 0, &p, "https://mirror.example/");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->KeyPath, testutil::Home() + "/k/id");
  EXPECT_EQ(t->Secret, "s");
  EXPECT_EQ(t->GhProxy, "https://mirror.example/");
  p.GhProxy = "https://own.example//";
  p.SSHKeyPath = "/keys/id";
  t = resolveRelaySSHTarget("", "", "", 0, &p, "https://mirror.example/");
  EXPECT_EQ(t->KeyPath, "/keys/id");
  EXPECT_EQ(deployPrefix(t->GhProxy, "x"), "https://own.example/");
  EXPECT_EQ(deployPrefix("", ""), "");
  EXPECT_EQ(deployPrefix(" ", "https://m.example"), "https://m.example/");
}

TEST(Commands, RelayPortIsDigitsInRangeElse9443) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"443", "443"},   {"1", "1"},        {"65535", "65535"}, {"0", "9443"},
               {"65536", "9443"}, {"", "9443"},      {"12a", "9443"},    {"-1", "9443"},
               {"80; rm -rf /", "9443"}, {"0000080", "80"}, {"080", "80"}};
  for (const auto& c : cases) EXPECT_EQ(relayPortOrDefault(c.in), c.want) << c.in;
}

// printf '%s' <quoted> in a real shell gives the value back unchanged.
TEST(Commands, QuotedValuesReachTheShellUnchanged) {
  for (const std::string v : {"plain", "it's", "'", "''", "$(id) `id` $HOME", "a\"b\\c", "x\ny",
                              "; rm -rf / #", "*", ""}) {
    EXPECT_EQ(testutil::RunTool({"/bin/sh", "-c", "printf '%s' " + shellQuote(v)}), v) << v;
  }
}

TEST(Commands, ActionsAreMatchedTrimmedAndInAnyCase) {
  RelaySSHTarget t = target("8443");
  const std::string sha(64, 'a');
  for (const char* a : {"test", " TEST ", "Status", "logs", "restart", "stop", "  DePloy\t"}) {
    EXPECT_TRUE(buildRelaySSHCommand(a, t, sha)) << a;
  }
  EXPECT_THAT(*buildRelaySSHCommand("status", t), HasSubstr("grep -E \"quorvane|:8443\\b\" || true"));
  t.RelayPort = "$(reboot)";
  EXPECT_THAT(*buildRelaySSHCommand("status", t), HasSubstr(":9443\\b"));
  for (const char* a : {"reboot", " Reboot ", "", "deploy; id"}) {
    auto c = buildRelaySSHCommand(a, t, sha);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), std::string("不支持的运维动作: ") + a);
  }
  EXPECT_EQ(actionTimeout(" DEPLOY "), base::Timing().sshDeployTimeout);
  EXPECT_EQ(actionTimeout("status"), base::Timing().sshOpsTimeout);
}

TEST(Commands, DeployReadsTheSecretFromInputAndChecksTheScript) {
  base::SourcesTable src;
  src.githubWeb = "https://releases.example";
  src.releaseRepo = "owner/repo";
  src.ghProxyDefault = "";
  base::SetSources(src);
  const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  RelaySSHTarget t = target("9000", "p'w $x");

  EXPECT_FALSE(buildRelaySSHCommand("deploy", t, ""));
  EXPECT_FALSE(buildRelaySSHCommand("deploy", t, "xyz"));
  auto cmd = buildRelaySSHCommand("deploy", t, sha);
  ASSERT_TRUE(cmd);
  EXPECT_THAT(*cmd, Not(HasSubstr("p'w")));
  EXPECT_THAT(*cmd, Not(HasSubstr(shellQuote(t.Secret))));
  EXPECT_THAT(*cmd, HasSubstr("IFS= read -r RELAY_SECRET; "));
  EXPECT_THAT(*cmd, HasSubstr("RELAY_SECRET=\"$RELAY_SECRET\""));
  EXPECT_THAT(*cmd, HasSubstr("mktemp -d"));
  EXPECT_THAT(*cmd, HasSubstr("sha256sum -c"));
  EXPECT_THAT(*cmd, HasSubstr(
      "'https://releases.example/owner/repo/releases/latest/download/install-relay-ubuntu.sh'"));
  EXPECT_THAT(*cmd, HasSubstr("GH_PROXY='' FORCE_UPDATE=1"));
  EXPECT_TRUE(base::EndsWith(*cmd, " '9000'"));
  EXPECT_EQ(deployStdin(t), "p'w $x\n");

  t.Secret.clear();
  t.GhProxy = "https://mirror.example/";
  cmd = buildRelaySSHCommand("deploy", t, sha);
  EXPECT_THAT(*cmd, Not(HasSubstr("RELAY_SECRET")));
  EXPECT_THAT(*cmd, HasSubstr("GH_PROXY='https://mirror.example/' FORCE_UPDATE=1"));
  EXPECT_THAT(*cmd, HasSubstr("'https://mirror.example/https://releases.example/owner/repo/"));
  EXPECT_EQ(deployStdin(t), "");
  base::SetSources(base::SourcesTable{});
}

TEST(Commands, DurationsAreWrittenWithUnitLetters) {
  struct Case {
    base::Millis d;
    const char* want;
  } cases[] = {{45'000ms, "45s"},   {180'000ms, "3m0s"}, {20'000ms, "20s"},  {3'600'000ms, "1h0m0s"},
               {1'500ms, "1.5s"},   {250ms, "250ms"},    {0ms, "0s"},        {61'010ms, "1m1.01s"}};
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}

TEST(Commands, TheKeyInstallLineIsQuoted) {
  const std::string line = "ssh-ed25519 AAAA quorvane 'x' $(id)";
  const std::string cmd = keyInstallCommand(line);
  EXPECT_THAT(cmd, HasSubstr("KEY=" + shellQuote(line) + ";"));
  EXPECT_THAT(cmd, HasSubstr("grep -qxF \"$KEY\" ~/.ssh/authorized_keys || printf '%s\\n' \"$KEY\""));
}

// The log-in checks' commands echo their catalogue texts with the server's names filled in, and
// the lines they print are found in an output again with their codes.
TEST(Commands, TheLogInChecksEchoCodedLinesThatTheOutputGivesBack) {
  EXPECT_EQ(*buildRelaySSHCommand("test", target("9443"), ""),
            "echo \"SSH 免密握手成功: $(whoami)@$(hostname) · $(uname -sr)\"");
  EXPECT_EQ(retestCommand(), "echo \"免密验证通过: $(whoami)@$(hostname)\"");
  const auto found = echoedTexts(
      "首次连接 h:22，已信任并记录其主机指纹 SHA256:x\r\nSSH 免密握手成功: root@vps · Linux 6.1\r\n"
      "noise 免密验证通过: x\n免密验证通过: \n免密验证通过: ops@box");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].code, "relayHost.keyLoginOK");
  EXPECT_EQ(found[0].message, "SSH 免密握手成功: root@vps · Linux 6.1");
  EXPECT_EQ(found[0].args[0].value.text, "root@vps · Linux 6.1");
  EXPECT_EQ(found[1].code, "relayHost.keyLoginVerified");
  EXPECT_EQ(found[1].args[0].value.text, "ops@box");
}

}  // namespace
}  // namespace quorvane::relayssh
