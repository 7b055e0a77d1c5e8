#include "platform/command_line.h"

#include <cstring>

#include "base/mutex.h"

namespace quorvane::platform {
namespace {

base::Mutex argvMu;
int keptArgc GUARDED_BY(argvMu) = 0;
char** keptArgv GUARDED_BY(argvMu) = nullptr;

}  // namespace

void KeepCommandLine(int argc, char** argv) {
  base::MutexLock lock(argvMu);
  keptArgc = argc;
  keptArgv = argv;
}

void BlankArgument(size_t index, size_t from) {
  base::MutexLock lock(argvMu);
  if (keptArgv == nullptr || index >= static_cast<size_t>(keptArgc)) return;
  char* arg = keptArgv[index];
  if (arg == nullptr) return;
  const size_t len = std::strlen(arg);
  if (from < len) std::memset(arg + from, '*', len - from);
}

}  // namespace quorvane::platform
