// Shared helpers of the module's tests (compiled into the test binary only).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "procutil/process.h"
#include "relayssh/relayssh_testing.h"
#include "testing/temp_dir.h"

namespace quorvane::relayssh::testutil {
namespace {

// The whole binary runs in a home of its own: keys and trust stores of the machine's user
// are never read or written. The folder goes when the binary exits.
const quorvane::testing::TempHome kHome("qv-relayssh-home");

}  // namespace

const std::string& Home() { return kHome.path(); }

std::string RunTool(const std::vector<std::string>& argv) {
  procutil::Command cmd;
  cmd.program = argv.at(0);
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto res = procutil::Run(cmd);
  EXPECT_TRUE(res.status) << argv[0] << ": " << (res.status ? "" : res.status.error().Message())
                          << "\n" << res.stderrText;
  return res.stdoutText;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace quorvane::relayssh::testutil
