#pragma once
// The remote terminal's pieces: the bare-`cd` parser, the shell command, the UTF-8 carry of
// output chunks, the event record and the registry of running commands.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "procutil/process.h"

namespace quorvane::server {

// (target, isCD): a lone "cd" (empty target) or "cd <target>" without a command separator;
// the target loses surrounding quotes.
std::pair<std::string, bool> parseStandaloneCD(std::string_view command);

// bash --noprofile --norc -c <command> in `dir`, bound to ctx, LANG=C.UTF-8, no standard
// input, prepared to end its whole tree when ctx ends. Output goes to the two callbacks.
procutil::Command buildShellCommand(const base::ContextPtr& ctx, const std::string& command,
                                    const std::string& dir,
                                    std::function<void(std::string_view)> onStdout,
                                    std::function<void(std::string_view)> onStderr);

// One "terminalEvent": type, then text, cwd and code, each omitted when empty or 0.
base::Json terminalEvent(std::string_view type, std::string_view text = {},
                         std::string_view cwd = {}, int code = 0);

// The compact JSON text of that event, byte for byte what base::EncodeJson(terminalEvent(...))
// writes, without building a JSON value: output chunks are written this way, one per read.
std::string terminalEventJSON(std::string_view type, std::string_view text = {},
                              std::string_view cwd = {}, int code = 0);

// Keeps a UTF-8 character that a read cut in two from being sent as two broken halves: the
// incomplete sequence at the end of a chunk is held back and put in front of the next one.
class Utf8Carry {
 public:
  // The bytes that end on a character boundary (or on bytes that are not UTF-8 at all).
  std::string take(std::string_view chunk);
  // What is held back (sent as is when the stream ends).
  std::string rest() { return std::exchange(pending_, std::string()); }

 private:
  std::string pending_;
};

// Where a running command's output goes: each chunk of its standard output and error as the
// JSON text of its event (see terminalEventJSON), and the other events as they come.
struct TerminalOutput {
  std::function<void(std::string_view json)> chunk;
  std::function<void(const base::Json& event)> event;
};

// The terminal's running commands: run id -> cancel function of that command's context. An
// entry is removed only by the command that made it (the token tells them apart). Every
// command is also counted until it ends, with or without a run id, so that shutdown can end
// them all and wait for their streams' last events.
class TerminalRuns {
 public:
  // Runs `command` in `dir` under ctx (see buildShellCommand), its output given to `out` as it
  // comes, whole UTF-8 characters only; a cancelled or timed-out command gets its status
  // event. Gives the exit code (130 when cancelled, 124 past the time limit), or the error
  // when the shell could not be started.
  base::Result<int> runCommand(const base::ContextPtr& ctx, const std::string& command,
                               const std::string& dir, const TerminalOutput& out);

  // Gives the command's token. Only a non-empty run id can be cancelled by id. Once shutdown
  // has begun, the command is cancelled at once.
  uint64_t registerRun(const std::string& runId, base::CancelFunc cancel);
  void unregisterRun(const std::string& runId, uint64_t token);
  // Cancels the command; false when none runs under the id.
  bool cancelRun(const std::string& runId);
  // Cancels every running command (each ends as a cancelled one does: its stream ends with a
  // status line and "exit") and every later one as it registers, then waits until all have
  // unregistered or `limit` has passed. Gives how many were still running then.
  size_t shutdown(base::Duration limit);

 private:
  struct Entry {
    uint64_t token = 0;
    base::CancelFunc cancel;
  };
  base::Mutex mu_;  // released before any cancel runs
  base::CondVar idle_;  // signalled when a command unregisters
  std::map<std::string, Entry, std::less<>> runs_ GUARDED_BY(mu_);
  // token -> cancel, every running command
  std::map<uint64_t, base::CancelFunc> active_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::server
