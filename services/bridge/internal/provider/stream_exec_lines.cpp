#include <system_error>
#include <thread>

#include "provider/install_lines.h"
#include "provider/runtime_install.h"

namespace quorvane::provider {

base::Status streamExecLines(procutil::Command cmd,
                             const std::function<void(std::string_view)>& onLine) {
  cmd.stdoutMode = procutil::Output::kPipe;
  cmd.mergeStderr = true;
  auto proc = procutil::Process::Start(std::move(cmd));
  if (!proc) return base::Fail(proc.error());
  procutil::PipeReader* out = (*proc)->Stdout();
  // The reader drains the pipe to its end (or until Wait closes it after a grandchild kept it
  // open), so the command never blocks on its output.
  auto readAll = [out, &onLine] {
    InstallLineOptions options;
    options.trimBoth = true;
    (void)readInstallLines([out](char* buf, size_t len) { return out->Read(buf, len); }, onLine,
                           options);
  };
  std::thread reader;
  try {
    reader = std::thread(readAll);
  } catch (const std::system_error&) {
    readAll();  // no thread to be had: read here until the pipe's end
  }
  base::Status exited = (*proc)->Wait();
  if (reader.joinable()) reader.join();
  out->Close();
  return exited;
}

}  // namespace quorvane::provider
