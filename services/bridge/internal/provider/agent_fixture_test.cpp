#include "provider/agent_fixture_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::provider::testing {
namespace {

std::string gRoot;

class AgentWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-provider-XXXXXX";
    const char* made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    gRoot = made;
    std::filesystem::create_directories(gRoot + "/bin");
    std::filesystem::create_directories(gRoot + "/home");
    // The system folders stay for bash, node and the coreutils the fakes use.
    setenv("PATH", (gRoot + "/bin:/usr/local/bin:/usr/bin:/bin").c_str(), 1);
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

}  // namespace quorvane::provider::testing
