// The server reads the agents' histories below $HOME. Its tests run in an empty home of their
// own, so that sessions the machine's user (or another test) left there never show in a list.
// The home goes, with all in it, when the binary exits.

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "testing/temp_dir.h"

namespace {

const quorvane::testing::TempHome kIsolatedHome("qv-server-test-home");
const bool kAgentHomesUnset = [] {
  for (const char* name : {"DSH_HOME", "CODEX_HOME"}) unsetenv(name);
  return true;
}();

}  // namespace
