#include "provider/install/desktop_install.h"
#include "provider/install/agent_terminal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "procutil/process.h"
#include "provider/agents/agent_fixture_testing.h"
#include "provider/install/loopback_server_testing.h"
#include "testing/wait.h"
#include "testing/process.h"

namespace quorvane::provider {
namespace {

using namespace std::chrono_literals;
using testing::FileServer;
using testing::Slurp;
using testing::TestRoot;

using EnvGuard = quorvane::testing::ScopedEnv;

using quorvane::testing::Eventually;

std::string sha512Base64(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
  return base::EncodeBase64Std(std::string_view(reinterpret_cast<const char*>(md), len));
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kFeed = "https://dl.example.com/dsh-desk/feeds/win-x64/stable.yml";

TEST(DesktopFeed, ParsesTheThreeValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string version, url, sha512;
  } cases[] = {
      {"top-level path with a bare file name resolves beside the feed",
       "version: 1.2.3\npath: DSH-Setup-1.2.3.exe\nsha512: abc==\n", "1.2.3",
       "https://dl.example.com/dsh-desk/feeds/win-x64/DSH-Setup-1.2.3.exe", "abc=="},
      {"list items, a folded sha512, quotes, comments and CR LF; the first address wins",
       "# published\r\nversion: '2.0.0'\r\nfiles:\r\n  - url: \"../../bin/Setup.exe\"\r\n"
       "    sha512: >-\r\n      AAAA\r\n\r\n      BBBB==\r\n    size: 10\r\n"
       "path: other.exe\r\nsha512: ignored\r\n",
       "2.0.0", "https://dl.example.com/dsh-desk/bin/Setup.exe", "AAAABBBB=="},
      {"the line after a block is read as its own; keys in any case",
       "files:\n- URL: https://cdn.example.com/a/Setup.EXE\n  SHA512: |\n    X\n    Y\nVersion: 3\n",
       "3", "https://cdn.example.com/a/Setup.EXE", "XY"},
      {"no version; a query string stays in the address",
       "path: https://cdn.example.com/x/Setup.exe?sig=1&e=2\nsha512: s\n", "",
       "https://cdn.example.com/x/Setup.exe?sig=1&e=2", "s"},
      {"blanks in a file name are escaped", "path: My Setup 1.0.exe\n", "",
       "https://dl.example.com/dsh-desk/feeds/win-x64/My%20Setup%201.0.exe", ""},
      {"an empty value does not count", "url:\npath: ''\nurl: /abs/Setup.exe\n", "",
       "https://dl.example.com/abs/Setup.exe", ""},
  };
  for (const auto& c : cases) {
    auto r = parseElectronUpdaterFeed(c.text, kFeed);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->version, c.version) << c.name;
    EXPECT_EQ(r->downloadURL, c.url) << c.name;
    EXPECT_EQ(r->sha512, c.sha512) << c.name;
  }

  struct Bad {
    std::string text, feed, error;
  } bad[] = {
      {"version: 1.0.0\nsha512: x\n", kFeed, "官方更新源中未找到安装包下载地址"},
      {"url: http://dl.example.com/Setup.exe\n", kFeed,
       "拒绝非 HTTPS 下载地址: http://dl.example.com/Setup.exe"},
      {"url: //cdn.example.com/Setup.exe\n", "http://dl.example.com/feed.yml",
       "拒绝非 HTTPS 下载地址: http://cdn.example.com/Setup.exe"},
      {"path: Setup.exe\n", "not a url", "无效的官方源地址"},
      {"path: Setup.exe\n", "https://bad host/feed.yml", "无效的官方源地址"},
      {"path: Setup.exe\n", "/relative/feed.yml", "无效的官方源地址"},
      {"path: Set%zzup.exe\n", kFeed, "无效的安装包相对路径"},
      {"path: Set\tup.exe\n", kFeed, "无效的安装包相对路径"},
  };
  for (const auto& b : bad) {
    auto r = parseElectronUpdaterFeed(b.text, b.feed);
    ASSERT_FALSE(r) << b.text << " " << b.feed << " -> " << r->downloadURL;
    EXPECT_EQ(r.error().Message(), b.error) << b.text;
  }

  EXPECT_EQ(installerFileName("https://h/x/DSH-Setup-1.2.3.exe"), "DSH-Setup-1.2.3.exe");
  EXPECT_EQ(installerFileName("https://h/x/Setup.EXE"), "Setup.EXE");
  EXPECT_EQ(installerFileName("https://h/x/Setup.exe?sig=1"), "quorvane-desktop-setup.exe");
  EXPECT_EQ(installerFileName("https://h/x/setup.msi"), "quorvane-desktop-setup.exe");
  EXPECT_EQ(installerFileName("https://h/x/"), "quorvane-desktop-setup.exe");
}

TEST(DesktopFeed, SanitizeCmdArg) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"claude", "claude"},
      {"  dsh --profile web ", "dsh --profile web"},
      {"a&b|c<d>e", "a b c d e"},
      {"\"%PATH%\"\r\n", "PATH"},
      {"&calc", "calc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCmdArg(c.in), c.want) << c.in;
}

// A feed server over HTTPS with a throwaway CA, a private temporary folder and a recording
// "installer" (a script that writes its name, its folder's mode and its arguments).
class DesktopInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::ThrowawayCA();
    ASSERT_FALSE(ca_.caFile.empty()) << "openssl could not make the test CA";
    certEnv_.emplace("SSL_CERT_FILE", ca_.caFile);
    root_ = testing::FreshDir("feeds");
    tmp_ = testing::FreshDir("feeds-tmp");
    tmpEnv_.emplace("TMPDIR", tmp_);
    record_ = TestRoot() + "/installer.rec";
    std::filesystem::remove(record_);
    server_ = std::make_unique<FileServer>(root_, true);
    ASSERT_TRUE(server_->ok());
  }

  // An installer script padded to `size` bytes that records how it was run and exits `code`.
  std::string installer(size_t size, int code = 0) {
    std::string s = "#!/bin/sh\n{ echo \"$0\"; stat -c %a \"$(dirname \"$0\")\"; stat -c %a \"$0\"; "
                    "for a in \"$@\"; do echo \"arg:$a\"; done; } > " +
                    record_ + "\necho installer says hi\nexit " + std::to_string(code) + "\n";
    while (s.size() < size) s += "# " + std::string(78, 'x') + "\n";
    return s;
  }

  // Serves the installer and a feed naming it; gives the feed's address.
  std::string publish(const std::string& body, const std::string& feed) {
    writeFile(root_ + "/bin/DSH-Setup.exe", body);
    writeFile(root_ + "/feeds/stable.yml", feed);
    return server_->URL("/feeds/stable.yml");
  }

  std::vector<std::string> run(const std::string& feedURL, base::Result<std::string>* out) {
    std::vector<std::string> lines;
    *out = InstallDesktopFromFeed(base::Context::Background(), feedURL,
                                  [&](const base::Text& l) { lines.push_back(l.message); });
    return lines;
  }

  bool tmpEmpty() const { return std::filesystem::is_empty(tmp_); }

  testing::TestCA ca_;
  std::optional<EnvGuard> certEnv_, tmpEnv_;
  std::string root_, tmp_, record_;
  std::unique_ptr<FileServer> server_;
};

TEST_F(DesktopInstall, VerifiesRunsAndCleansUp) {
  const std::string body = installer(2 << 20);
  const std::string sha = sha512Base64(body);
  const std::string feedURL = publish(
      body, "version: 9.8.7\nfiles:\n  - url: ../bin/DSH-Setup.exe\n    sha512: >-\n      " +
                sha.substr(0, 40) + "\n      " + sha.substr(40) + "\n    size: 1\n");
  base::Result<std::string> got;
  const auto lines = run(feedURL, &got);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "9.8.7");

  // It ran with "/S" alone, from a private folder, under the feed's file name.
  const auto rec = base::Split(Slurp(record_), '\n');
  ASSERT_GE(rec.size(), 4u) << Slurp(record_);
  EXPECT_EQ(std::filesystem::path(rec[0]).filename(), "DSH-Setup.exe");
  EXPECT_TRUE(base::StartsWith(rec[0], tmp_ + "/quorvane-installer-")) << rec[0];
  EXPECT_EQ(rec[1], "700");
  EXPECT_EQ(rec[2], "700");
  EXPECT_EQ(rec[3], "arg:/S");
  EXPECT_EQ(rec.size(), 5u);  // "/S" alone
  EXPECT_TRUE(tmpEmpty());

  // The lines in order; progress every 10 points up to 100.
  const std::string dl = server_->URL("/bin/DSH-Setup.exe");
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "正在读取官方最新安装包清单: " + feedURL);
  EXPECT_EQ(lines[1], "已解析官方版本 v9.8.7，开始高速下载安装包...");
  EXPECT_EQ(lines[2], "URL: " + dl);
  int last = -10;
  size_t i = 3;
  for (; i < lines.size() && base::StartsWith(lines[i], "下载进度: "); ++i) {
    const int pct = std::atoi(lines[i].c_str() + std::string("下载进度: ").size());
    EXPECT_TRUE(pct >= last + 10 || pct == 100) << lines[i];
    last = pct;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(lines[i - 1], "下载进度: 100% (2.0 / 2.0 MB)");
  EXPECT_LE(i - 3, 11u);
  ASSERT_EQ(lines.size(), i + 2);
  EXPECT_EQ(lines[i], "SHA-512 官方完整性校验通过 ✓");
  EXPECT_EQ(lines[i + 1], "正在静默安装桌面客户端（请稍候，约 10~30 秒）...");

  // Both requests named the installer.
  const std::string log = server_->RequestLog();
  EXPECT_EQ(log, "/feeds/stable.yml\tQuorvane-Desktop-Installer/1.0\t*/*\n"
                 "/bin/DSH-Setup.exe\tQuorvane-Desktop-Installer/1.0\t*/*\n");
}

TEST_F(DesktopInstall, NoStatedLengthNoVersionQueryName) {
  const std::string body = installer(100 << 10);
  const std::string feedURL =
      publish(body, "path: ../bin/DSH-Setup.exe?nolength=1\nsha512: " + sha512Base64(body) + "\n");
  base::Result<std::string> got;
  const auto lines = run(feedURL, &got);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "latest");
  EXPECT_EQ(lines[1], "已解析官方版本 vlatest，开始高速下载安装包...");
  for (const auto& l : lines) EXPECT_FALSE(base::StartsWith(l, "下载进度")) << l;
  EXPECT_EQ(std::filesystem::path(base::Split(Slurp(record_), '\n')[0]).filename(),
            "quorvane-desktop-setup.exe");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(DesktopInstall, FailuresNeverRunAnUnverifiedInstaller) {
  const std::string body = installer(1000);
  const std::string good = sha512Base64(body);
  std::string wrong = good;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // A program this system cannot run (a Windows installer).
  const std::string pe = std::string("MZ\x90\x00\x03", 5) + std::string(4000, '\x01');
  struct Case {
    std::string name, body, feed, error;
  } cases[] = {
      {"sha mismatch", body, "path: ../bin/DSH-Setup.exe\nsha512: " + wrong + "\n",
       "SHA-512 完整性校验不匹配，已中止安装"},
      {"no sha512", body, "path: ../bin/DSH-Setup.exe\n", "SHA-512 完整性校验不匹配，已中止安装"},
      {"installer missing", body, "path: ../bin/Other.exe\nsha512: " + good + "\n",
       "安装包下载失败 (HTTP 404)"},
      {"http download", body, "path: http://127.0.0.1:1/x.exe\n",
       "拒绝非 HTTPS 下载地址: http://127.0.0.1:1/x.exe"},
      {"no address", body, "version: 1\n", "官方更新源中未找到安装包下载地址"},
      {"windows installer", pe, "path: ../bin/DSH-Setup.exe\nsha512: " + sha512Base64(pe) + "\n",
       "安装程序退出异常: "},
      {"failing installer", installer(10, 3),
       "path: ../bin/DSH-Setup.exe\nsha512: " + sha512Base64(installer(10, 3)) + "\n",
       "安装程序退出异常: exit status 3 (installer says hi)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(record_);
    base::Result<std::string> got;
    run(publish(c.body, c.feed), &got);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::StartsWith(got.error().Message(), c.error))
        << c.name << ": " << got.error().Message();
    EXPECT_EQ(std::filesystem::exists(record_), c.name == "failing installer") << c.name;
    EXPECT_TRUE(tmpEmpty()) << c.name;
  }

  base::Result<std::string> got;
  run(server_->URL("/feeds/missing.yml"), &got);
  EXPECT_EQ(got.error().Message(), "官方源返回 HTTP 404");
  run("http://127.0.0.1:1/feed.yml", &got);
  EXPECT_EQ(got.error().Message(), "拒绝非 HTTPS 下载地址: http://127.0.0.1:1/feed.yml");
  run(testing::DeadURL("/feed.yml").replace(0, 4, "https"), &got);
  EXPECT_TRUE(base::StartsWith(got.error().Message(), "无法连接官方源: ")) << got.error().Message();
  EXPECT_TRUE(tmpEmpty());
}

// ---- the agent terminal ----

// Xvfb on a display of its own for one test; skipped when the X tools are absent.
class TerminalWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xterm", "/usr/bin/xwininfo"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    procutil::Command cmd;
    cmd.program = "/usr/bin/Xvfb";
    // -noreset: the server would reset when its last client (an xwininfo) leaves, dropping a
    // terminal that is connecting just then.
    cmd.args = {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
    cmd.stdoutMode = procutil::Output::kPipe;
    auto started = procutil::Process::Start(std::move(cmd));
    ASSERT_TRUE(started) << started.error().Message();
    xvfb_ = std::move(*started);
    auto line = xvfb_->Stdout()->ReadLine();
    ASSERT_TRUE(line && *line) << "Xvfb printed no display";
    display_ = ":" + std::string(base::TrimSpace(**line));
    displayEnv_.emplace("DISPLAY", display_);
    waylandEnv_.emplace("WAYLAND_DISPLAY", std::nullopt);
    std::filesystem::remove(testing::BinDir() + "/x-terminal-emulator");
    std::filesystem::create_symlink("/usr/bin/xterm", testing::BinDir() + "/x-terminal-emulator");
  }
  void TearDown() override {
    if (xvfb_) {
      (void)xvfb_->KillTree();  // the windows end with their display
      (void)xvfb_->Wait();
    }
    std::filesystem::remove(testing::BinDir() + "/x-terminal-emulator");
    testing::Uninstall("claude");
    testing::Uninstall("opencode");
  }

  // A login command that records its folder and arguments, then stays.
  std::string recorder(const std::string& name) {
    const std::string rec = TestRoot() + "/" + name + ".term";
    std::filesystem::remove(rec);
    testing::InstallFake(name, "{ pwd; echo \"args:$*\"; } > " + rec + ".part && mv " + rec +
                                   ".part " + rec + "\nexec sleep 120");
    return rec;
  }

  bool windowShown(const std::string& title) {
    procutil::Command cmd;
    cmd.program = "/usr/bin/xwininfo";
    cmd.args = {"-display", display_, "-name", title};
    return procutil::Run(std::move(cmd)).status.has_value();
  }

  std::unique_ptr<procutil::Process> xvfb_;
  std::string display_;
  std::optional<EnvGuard> displayEnv_, waylandEnv_;
};

TEST_F(TerminalWindow, OpensTitledWindowRunningTheLogin) {
  const std::string claudeRec = recorder("claude");
  const std::string openRec = recorder("opencode");
  const std::string workspace = testing::FreshDir("workspace");

  ASSERT_TRUE(OpenProviderTerminal("Claude ", "  " + workspace + " ")) << "claude";
  ASSERT_TRUE(Eventually("the Claude Code terminal's record",
      [&] { return std::filesystem::exists(claudeRec); }));
  EXPECT_EQ(Slurp(claudeRec), workspace + "\nargs:\n");
  EXPECT_TRUE(Eventually("the Claude Code terminal window",
      [&] { return windowShown("Quorvane CLI - CLAUDE"); }));

  // A folder that does not exist gives the home folder.
  ASSERT_TRUE(OpenProviderTerminal("opencode", workspace + "/missing"));
  ASSERT_TRUE(Eventually("the OpenCode terminal's record",
      [&] { return std::filesystem::exists(openRec); }));
  EXPECT_EQ(Slurp(openRec), testing::HomeDir() + "\nargs:\n");
  EXPECT_TRUE(Eventually("the OpenCode terminal window",
      [&] { return windowShown("Quorvane CLI - OPENCODE"); }));

  // The general terminal.
  ASSERT_TRUE(OpenProviderTerminal("", ""));
  EXPECT_TRUE(Eventually("the terminal window", [&] { return windowShown("Quorvane CLI"); }));

  // Ids without a catalog row, however they are written, start nothing.
  std::filesystem::remove(claudeRec);
  for (const char* id : {"claude&calc", "claude\" & calc", "'claude'", "my-agent"}) {
    auto r = OpenProviderTerminal(id, workspace);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Message(), "不支持打开该智能体终端: " + base::ToLowerASCII(base::TrimSpace(id)));
  }
  EXPECT_FALSE(std::filesystem::exists(claudeRec));
}

TEST(Terminal, NoDisplayFailsClearly) {
  EnvGuard display("DISPLAY", std::nullopt);
  EnvGuard wayland("WAYLAND_DISPLAY", std::string(""));
  auto r = OpenProviderTerminal("claude", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "没有可用的图形显示（DISPLAY 未设置），无法打开终端窗口");
}

}  // namespace
}  // namespace quorvane::provider
