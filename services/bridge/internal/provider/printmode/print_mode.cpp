#include "provider/printmode/print_mode.h"

#include <filesystem>
#include <memory>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/timing.h"
#include "procutil/process.h"
#include "provider/rpc/tail_buffer.h"

namespace quorvane::provider {
namespace {

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Stops the reading of a turn whose context ended, once the wait delay has passed: the killed
// tree has had its chance to flush, and whatever still holds the pipe open (a process that
// left the tree) cannot keep the turn alive past its limit.
class ReadStopper {
 public:
  ReadStopper(const base::ContextPtr& ctx, procutil::PipeReader* reader, base::Duration delay)
      : ctx_(ctx), state_(std::make_shared<State>()) {
    state_->reader = reader;
    if (!ctx_) return;
    std::weak_ptr<State> weak = state_;
    hook_ = ctx_->OnDone([weak, delay] {
      auto s = weak.lock();
      if (!s) return;
      base::MutexLock lock(s->mu);
      if (s->disarmed) return;
      s->timer = base::ScheduleAfter(delay, [weak] {
        if (auto st = weak.lock()) {
          base::MutexLock l(st->mu);
          if (!st->disarmed) st->reader->Close();
        }
      });
    });
  }

  // After this returns, the reader is never touched again.
  ~ReadStopper() {
    if (ctx_ && hook_ != 0) ctx_->RemoveOnDone(hook_);
    uint64_t timer = 0;
    {
      base::MutexLock lock(state_->mu);
      state_->disarmed = true;
      timer = state_->timer;
    }
    if (timer != 0) base::CancelTimer(timer);
  }

  ReadStopper(const ReadStopper&) = delete;
  ReadStopper& operator=(const ReadStopper&) = delete;

 private:
  struct State {
    base::Mutex mu;
    bool disarmed GUARDED_BY(mu) = false;
    uint64_t timer GUARDED_BY(mu) = 0;
    // Set before the state is shared; the timer uses the reader under mu.
    procutil::PipeReader* reader PT_GUARDED_BY(mu) = nullptr;
  };
  base::ContextPtr ctx_;
  std::shared_ptr<State> state_;
  uint64_t hook_ = 0;
};

}  // namespace

base::Status runStreamLinesWithEnv(const base::ContextPtr& ctx, const std::string& program,
                                   const std::vector<std::string>& args, const std::string& workdir,
                                   const std::vector<std::pair<std::string, std::string>>& extraEnv,
                                   const LineHandler& onLine) {
  auto stderrTail = std::make_shared<TailBuffer>(kTurnStderrTail);

  // A folder that was asked for and is not there is a failure: the agent never starts in the
  // bridge's own folder in its place.
  if (!workdir.empty() && !isDirectory(workdir)) {
    return base::Failf("workdir \"{}\" is not an existing directory", workdir);
  }

  procutil::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.dir = workdir;
  cmd.env = extraEnv;
  cmd.stdoutMode = procutil::Output::kPipe;
  cmd.stderrMode = procutil::Output::kCallback;
  cmd.onStderr = [stderrTail](std::string_view chunk) { stderrTail->Write(chunk); };
  cmd.ctx = ctx;
  procutil::PrepareProcessTree(&cmd);
  // Whatever the agent started ends with it, also a tool that left its group: at the agent's
  // exit, at a cancel and when the reading fails.
  cmd.endDescendantsWithChild = true;

  auto started = procutil::Process::Start(std::move(cmd));
  if (!started) return base::Fail(started.error());
  procutil::Process& proc = **started;
  procutil::PipeReader* out = proc.Stdout();

  std::optional<base::Error> readError;
  {
    const ReadStopper stopper(
        ctx, out, std::chrono::duration_cast<base::Duration>(base::Timing().processWaitDelay));
    for (;;) {
      auto line = out->ReadLine(kMaxStreamLine);
      if (!line) {
        // A turn whose context ended reports that, not the closed pipe.
        if (!(ctx && ctx->Done())) {
          readError = line.error().Kind() == base::ErrorKind::kTooLarge
                          ? base::Error("token too long", base::ErrorKind::kTooLarge)
                          : line.error();
        }
        break;
      }
      if (!line->has_value()) break;
      const std::string_view trimmed = base::TrimSpace(**line);
      if (!trimmed.empty()) onLine(trimmed);
    }
  }

  if (readError) {
    // Nobody reads the output any more: a child still writing would block on the full pipe
    // and never exit, so its tree is ended before it is waited for.
    (void)proc.KillTree();  // once the child was reaped only its marked processes, so a reused
                            // pid is safe
    out->Close();
    (void)proc.Wait();
    return base::Fail(*readError);
  }

  base::Status waited = proc.Wait();
  if (waited) return base::Ok();
  const std::string tail = stderrTail->All();
  if (tail.empty()) return waited;
  return base::Fail(base::Wrapf(waited.error(), "{}: {}", waited.error().Message(), tail));
}

PrintTurnRun runPrintTurn(const base::ContextPtr& ctx, StreamDialect dialect,
                          const std::string& program, const std::vector<std::string>& args,
                          const TurnRequest& request,
                          const std::vector<std::pair<std::string, std::string>>& extraEnv,
                          const EventCallback& emit) {
  PrintTurnRun run;
  run.state.sessionId = request.remoteSessionId;
  run.status = runStreamLinesWithEnv(
      ctx, program, args, request.workdir, extraEnv,
      [&](std::string_view line) { parseStreamJsonLine(dialect, line, run.state, emit); });
  return run;
}

}  // namespace quorvane::provider
