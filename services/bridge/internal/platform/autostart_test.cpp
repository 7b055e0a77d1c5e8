#include "platform/autostart.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// Runs argv (no shell) with stdout and stderr to `logPath`; gives the exit status, -1 when it
// could not start.
int runProgram(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

// A configuration folder of its own for each test, through XDG_CONFIG_HOME.
class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) oldConfig_ = old;
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (oldConfig_) {
      setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    SetAutoStartExecutable("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // An executable script at `dir`/`name` that writes the path it was started by to `marker`.
  std::string makeProgram(const std::string& dir, const std::string& name,
                          const std::string& marker) {
    fs::create_directories(dir);
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker << "'\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  testing::TempDir tmp_{"qv-autostart"};
  std::string root_;
  std::optional<std::string> oldConfig_;
};

TEST_F(AutoStartTest, OnOffRoundTripInTheConfigFolder) {
  const std::string file = root_ + "/config/autostart/quorvane.desktop";
  EXPECT_EQ(AutoStartFilePath(), file);
  // Off with no entry at all is a success and stays off.
  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(GetAutoStart());

  SetAutoStartExecutable("/opt/quorvane/quorvane-bridge");
  ASSERT_TRUE(SetAutoStart(true));
  EXPECT_TRUE(GetAutoStart());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(slurp(file).find("\nExec=\"/opt/quorvane/quorvane-bridge\"\n"), std::string::npos)
      << slurp(file);
  // On again replaces the entry; nothing is left beside it.
  ASSERT_TRUE(SetAutoStart(true));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/config/autostart"),
                          fs::directory_iterator{}),
            1);

  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(GetAutoStart());
  ASSERT_TRUE(SetAutoStart(false));
}

TEST_F(AutoStartTest, AnEntryIsOnOnlyWhenNotHiddenWithAnExec) {
  const std::string dir = root_ + "/config/autostart";
  fs::create_directories(dir);
  struct Case {
    const char* body;
    bool on;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/q\n", true},
      {"[Desktop Entry]\nExec = /usr/bin/q\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=/usr/bin/q\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=   \n", false},
      {"[Desktop Entry]\nType=Application\n", false},
      // Keys of another group are not the entry's.
      {"[Desktop Entry]\nExec=/usr/bin/q\n[Desktop Action x]\nHidden=true\n", true},
      {"[Desktop Action x]\nExec=/usr/bin/q\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/quorvane.desktop", c.body));
    EXPECT_EQ(GetAutoStart(), c.on) << c.body;
  }
}

// The written entry passes desktop-file-validate and, started by GIO's launcher (which parses
// Exec by the same rules as a session's autostart), runs exactly the recorded executable,
// whatever characters its path holds.
TEST_F(AutoStartTest, ExecNamesAwkwardPathsExactly) {
  if (runProgram({"desktop-file-validate", "--help"}, root_ + "/probe.log") != 0 ||
      runProgram({"gio", "version"}, root_ + "/probe.log") != 0) {
    GTEST_SKIP() << "desktop-file-validate or gio missing (scripts/bootstrap installs them)";
  }
  struct Case {
    std::string dir;
    bool launch;  // run it through GIO too
  };
  const Case cases[] = {
      {"plain", true},
      {"with space/and  two", true},
      {"double \"quoted\" name", true},
      {"single 'quoted' name", true},
      {"back\\slash and \\\\ two", true},
      {"dollar $HOME and `tick`", true},
      {"semi;colon & amp|pipe <lt> ~tilde #hash (paren) *star ?q", true},
      {"tab\there", true},
      // GLib looks the program up before it expands field codes, so it cannot find a program
      // whose path holds "%" (written "%%"); the entry is still the valid one.
      {"100% sure %f", false},
  };
  for (const auto& [d, launch] : cases) {
    SCOPED_TRACE(d);
    const std::string marker = root_ + "/marker";
    std::error_code ec;
    fs::remove(marker, ec);
    std::string exe = makeProgram(root_ + "/bin/" + d, "quorvane bridge", marker);
    SetAutoStartExecutable(exe);
    ASSERT_TRUE(SetAutoStart(true));
    ASSERT_TRUE(GetAutoStart());
    const std::string log = root_ + "/tool.log";
    EXPECT_EQ(runProgram({"desktop-file-validate", AutoStartFilePath()}, log), 0) << slurp(log);
    EXPECT_EQ(slurp(log), "");
    if (!launch) continue;
    ASSERT_EQ(runProgram({"gio", "launch", AutoStartFilePath()}, log), 0) << slurp(log);
    // The launcher returns once the program started; the marker follows shortly.
    for (int i = 0; i < 200 && slurp(marker).empty(); ++i) ::usleep(20'000);
    EXPECT_EQ(slurp(marker), exe) << slurp(AutoStartFilePath());
  }
}

TEST(DesktopExecValue, QuotesAndEscapes) {
  struct Case {
    std::string path, exec;
  };
  const Case cases[] = {
      {"/a/b", "\"/a/b\""},
      {"/a b/c", "\"/a b/c\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/100%", "\"/100%%\""},
      {"/a\nb", "\"/a\\nb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecValue(c.path), c.exec) << c.path;
}

}  // namespace
}  // namespace quorvane::platform
