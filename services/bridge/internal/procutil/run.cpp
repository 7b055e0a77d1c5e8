#include <csignal>
#include <system_error>
#include <thread>

#include "base/timing.h"
#include "procutil/process.h"

namespace quorvane::procutil {
namespace {

// Keeps the first `max` bytes of a stream and counts the rest as dropped.
struct Capture {
  std::string* text;
  bool* truncated;
  size_t max;
  void operator()(std::string_view chunk) const {
    size_t room = max > text->size() ? max - text->size() : 0;
    if (chunk.size() > room) *truncated = true;
    text->append(chunk.substr(0, std::min(room, chunk.size())));
  }
};

}  // namespace

RunResult Run(Command cmd, size_t maxOutput, std::optional<std::string> input) {
  RunResult r;
  cmd.stdoutMode = Output::kCallback;
  cmd.stderrMode = cmd.mergeStderr ? Output::kNull : Output::kCallback;
  cmd.onStdout = Capture{&r.stdoutText, &r.stdoutTruncated, maxOutput};
  cmd.onStderr = Capture{&r.stderrText, &r.stderrTruncated, maxOutput};
  cmd.pipeStdin = input.has_value();
  auto proc = Process::Start(std::move(cmd));
  if (!proc) {
    r.status = base::Fail(proc.error());
    return r;
  }
  r.started = true;
  std::thread feeder;
  if (input) {
    PipeWriter* in = (*proc)->Stdin();
    try {
      // A separate thread, so that a child that writes much before it reads never blocks us.
      feeder = std::thread([in, data = std::move(*input)] {
        (void)in->Write(data);
        in->Close();
      });
    } catch (const std::system_error&) {
      (void)in->Write(*input);
      in->Close();
    }
  }
  r.status = (*proc)->Wait();
  if (feeder.joinable()) feeder.join();
  r.exitCode = (*proc)->ExitCode();
  return r;
}

void HideWindow(Command* cmd) {
  if (cmd == nullptr) return;
  cmd->hideWindow = true;
}

void PrepareProcessTree(Command* cmd) {
  if (cmd == nullptr) return;
  HideWindow(cmd);
  cmd->waitDelay = std::chrono::duration_cast<base::Duration>(base::Timing().processWaitDelay);
  cmd->cancel = [](int pid) -> base::Status {
    if (pid <= 0) return base::Ok();
    if (!KillProcessTree(pid)) ::kill(pid, SIGKILL);
    return base::Ok();
  };
}

}  // namespace quorvane::procutil
