#include "platform/command_line.h"

#include <cstring>
#include <mutex>

namespace quorvane::platform {
namespace {

std::mutex argvMu;  // guards the two fields below
int keptArgc = 0;
char** keptArgv = nullptr;

}  // namespace

void KeepCommandLine(int argc, char** argv) {
  std::lock_guard lock(argvMu);
  keptArgc = argc;
  keptArgv = argv;
}

void BlankArgument(size_t index, size_t from) {
  std::lock_guard lock(argvMu);
  if (keptArgv == nullptr || index >= static_cast<size_t>(keptArgc)) return;
  char* arg = keptArgv[index];
  if (arg == nullptr) return;
  const size_t len = std::strlen(arg);
  if (from < len) std::memset(arg + from, '*', len - from);
}

}  // namespace quorvane::platform
