#include <string>
#include <system_error>
#include <thread>

#include "provider/install/install_lines.h"
#include "provider/install/runtime_install.h"

namespace quorvane::provider {

base::Status streamExecLines(procutil::Command cmd,
                             const std::function<void(std::string_view)>& onLine) {
  cmd.stdoutMode = procutil::Output::kPipe;
  cmd.mergeStderr = true;
  auto proc = procutil::Process::Start(std::move(cmd));
  if (!proc) return base::Fail(proc.error());
  procutil::PipeReader* out = (*proc)->Stdout();
  InstallLineOptions options;
  options.trimBoth = true;
  auto read = [out](char* buf, size_t len) { return out->Read(buf, len); };

  // One thread drains the pipe to its end (or until Wait closes it after a grandchild kept it
  // open) into a queue, and another hands the queue to onLine: a slow onLine neither blocks the
  // command on its output nor leaves lines in the pipe when Wait closes it after the exit.
  LineQueue queue;
  std::thread sender;
  try {
    sender = std::thread([&queue, &onLine] {
      while (auto line = queue.Pop()) onLine(*line);
    });
  } catch (const std::system_error&) {
  }
  auto readAll = [&] {
    if (sender.joinable()) {
      (void)readInstallLines(read, [&queue](std::string_view line) {
        queue.Push(std::string(line));
      }, options);
      queue.Close();
    } else {
      (void)readInstallLines(read, onLine, options);  // no thread for onLine: call it from here
    }
  };
  std::thread reader;
  try {
    reader = std::thread(readAll);
  } catch (const std::system_error&) {
    readAll();  // no thread to be had: read here until the pipe's end
  }
  base::Status exited = (*proc)->Wait();
  if (reader.joinable()) reader.join();
  if (sender.joinable()) sender.join();
  out->Close();
  return exited;
}

}  // namespace quorvane::provider
