#include "provider/install/runtime_steps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/core.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/timing.h"
#include "platform/rename_exchange.h"
#include "procutil/process.h"
#include "provider/install/runtime_install.h"

namespace quorvane::provider {
namespace {

base::Mutex exchangeMu;
// Tests only.
std::function<int(const std::string&, const std::string&)> exchangeHook GUARDED_BY(exchangeMu);

int exchange(const std::string& a, const std::string& b) {
  std::function<int(const std::string&, const std::string&)> hook;
  {
    base::MutexLock lock(exchangeMu);
    hook = exchangeHook;
  }
  return hook ? hook(a, b) : platform::RenameExchange(a, b);
}

base::Error renameError(const std::string& from, const std::string& to, int err) {
  return base::Error(fmt::format("rename {} {}: {}", from, to, std::strerror(err)));
}

int renamePath(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Status swapIntoPlace(const std::string& staging, const std::string& final,
                           const std::string& old) {
  removeTree(old);
  struct stat st {};
  if (::lstat(final.c_str(), &st) != 0 && errno == ENOENT) {
    if (int e = renamePath(staging, final); e != 0) return base::Fail(renameError(staging, final, e));
    return base::Ok();
  }
  int e = exchange(staging, final);
  if (e == 0) {
    removeTree(staging);  // the previous install
    return base::Ok();
  }
  if (!platform::RenameExchangeUnsupported(e)) return base::Fail(renameError(staging, final, e));
  (void)renamePath(final, old);
  if (int r = renamePath(staging, final); r != 0) {
    (void)renamePath(old, final);
    return base::Fail(renameError(staging, final, r));
  }
  removeTree(old);
  return base::Ok();
}

base::Result<std::string> probeProgram(const base::ContextPtr& ctx, const std::string& program,
                                       const std::string& arg) {
  auto [probeCtx, cancel] = base::Context::WithTimeout(ctx, base::Timing().runtimeProbeTimeout);
  procutil::Command cmd;
  cmd.program = program;
  cmd.args = {arg};
  cmd.mergeStderr = true;
  cmd.ctx = probeCtx;
  procutil::PrepareProcessTree(&cmd);
  procutil::RunResult run = procutil::Run(std::move(cmd), 64 << 10);
  cancel();
  std::string out(base::TrimSpace(run.stdoutText));
  if (!run.status) {
    if (out.empty()) return base::Fail(run.status.error());
    return base::Fail(base::Wrapf(run.status.error(), "{}: {}", run.status.error().Message(),
                                  base::TruncateRunes(base::ValidUTF8(out), 300)));
  }
  return out;
}

std::string hostOf(const std::string& base) {
  std::string_view s = base;
  if (size_t p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  if (size_t p = s.find('/'); p != std::string_view::npos) s = s.substr(0, p);
  return std::string(s);
}

void SetRuntimeExchangeForTest(
    std::function<int(const std::string& staging, const std::string& final)> hook) {
  base::MutexLock lock(exchangeMu);
  exchangeHook = std::move(hook);
}

}  // namespace quorvane::provider
