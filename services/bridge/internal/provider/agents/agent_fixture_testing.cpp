#include "provider/agents/agent_fixture_testing.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::provider::testing {
namespace {

std::string gRoot;

std::string gSearchDirs;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The node program of the original PATH when there is none in /usr/bin or /bin; "" else.
std::string nodeElsewhere() {
  if (isExecutableFile("/usr/bin/node") || isExecutableFile("/bin/node")) return "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && dir.front() == '/' && isExecutableFile(dir + "/node")) {
      return dir + "/node";
    }
  }
  return "";
}

class AgentWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    // TEST_TMPDIR, when set, moves the world out of /tmp: Codex makes its sandbox helper
    // only under a home outside the system's temporary folder.
    gRoot = quorvane::testing::MakeTempDir("qv-provider");
    ASSERT_FALSE(gRoot.empty());
    std::filesystem::create_directories(gRoot + "/bin");
    std::filesystem::create_directories(gRoot + "/home");
    std::filesystem::create_directories(gRoot + "/tools");
    // The search path holds the fakes' folder and the system folders for bash and the
    // coreutils the fakes use, nothing else: an agent installed elsewhere on this machine
    // (/usr/local/bin, a user's npm folder) stays out of sight. Node, which some fakes and the
    // desktop script run, joins through a folder of its own when it lives elsewhere.
    gSearchDirs = gRoot + "/bin:/usr/bin:/bin";
    if (const std::string node = nodeElsewhere(); !node.empty()) {
      std::error_code ec;
      std::filesystem::create_symlink(node, gRoot + "/tools/node", ec);
      if (!ec) gSearchDirs += ":" + gRoot + "/tools";
    }
    setenv("PATH", gSearchDirs.c_str(), 1);
    setenv("HOME", (gRoot + "/home").c_str(), 1);
    for (const char* v : {"LOCALAPPDATA", "APPDATA", "ProgramFiles", "CODEBUDDY_CONFIG_DIR",
                          "WORKBUDDY_CONFIG_DIR"}) {
      unsetenv(v);
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!gRoot.empty()) std::filesystem::remove_all(gRoot, ec);
  }
};

[[maybe_unused]] auto* const kWorld = ::testing::AddGlobalTestEnvironment(new AgentWorld);

}  // namespace

const std::string& TestRoot() { return gRoot; }
std::string SearchDirs() { return gSearchDirs; }

ProgramLookup LookPath() {
  return [](std::string_view name) -> base::Result<std::string> {
    const std::string n(name);
    if (n.find('/') != std::string::npos) {
      if (isExecutableFile(n)) return n;
      return base::Fail("no such executable file: " + n, base::ErrorKind::kNotFound);
    }
    std::stringstream dirs(gSearchDirs);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && isExecutableFile(dir + "/" + n)) return dir + "/" + n;
    }
    return base::Fail("not found in the test search path: " + n, base::ErrorKind::kNotFound);
  };
}

std::shared_ptr<ProviderHost> NewHost(base::ClockPtr clock) {
  return std::make_shared<ProviderHost>(std::move(clock), LookPath());
}
std::string BinDir() { return gRoot + "/bin"; }
std::string HomeDir() { return gRoot + "/home"; }

std::string WriteScript(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::trunc);
    f << text;
  }
  chmod(path.c_str(), 0755);
  return path;
}

std::string InstallFake(const std::string& name, const std::string& body) {
  return WriteScript(BinDir() + "/" + name, "#!/bin/bash\n" + body + "\n");
}

void Uninstall(const std::string& name) { unlink((BinDir() + "/" + name).c_str()); }

std::string FreshDir(const std::string& name) {
  const std::string dir = gRoot + "/" + name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int CountLines(const std::string& path) {
  std::ifstream f(path);
  int n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

bool WaitInputFull(int pid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    // A second read end of the same pipe, only to look at how much it holds.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      int queued = 0;
      const int size = fcntl(fd, F_GETPIPE_SZ);
      const bool full = ioctl(fd, FIONREAD, &queued) == 0 && size > 0 &&
                        queued >= size - static_cast<int>(sysconf(_SC_PAGESIZE));
      close(fd);
      if (full) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace quorvane::provider::testing
