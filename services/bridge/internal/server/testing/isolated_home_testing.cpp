// The server reads the agents' histories below $HOME. Its tests run in an empty home of their
// own, so that sessions the machine's user (or another test) left there never show in a list.

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "testing/temp_dir.h"

namespace {

const bool kIsolatedHome = [] {
  const std::string dir = quorvane::testing::MakeTempDir("qv-server-test-home");
  if (dir.empty()) return false;
  setenv("HOME", dir.c_str(), 1);
  for (const char* name : {"DSH_HOME", "CODEX_HOME"}) unsetenv(name);
  return true;
}();

}  // namespace
