#pragma once
// Running a print-mode agent turn: one child process whose standard output is read line by
// line while it runs.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/rpc/line_reader.h"
#include "provider/printmode/stream_json.h"
#include "provider/core/types.h"

namespace quorvane::provider {

// The longest output line a print-mode turn accepts; a longer one ends the turn with a
// "token too long" error.
inline constexpr size_t kMaxStreamLine = 4 << 20;
// How much of the child's standard error a turn keeps for its error message (the newest
// bytes).
inline constexpr size_t kTurnStderrTail = 8 << 10;

// Runs `program` with `args` in `workdir` (the bridge's own working directory when the workdir
// is empty or not a directory) with the children's environment plus `extraEnv` (which wins
// over an inherited variable of the same name), and hands every non-empty output line,
// trimmed, to `onLine` on the caller's task, in order, while the child runs.
//
// Everything the child starts ends with it (procutil's endDescendantsWithChild): at its exit,
// at the end of `ctx` and when the reading fails. Once the child has exited, the reading stops
// within the wait delay after what the child wrote has been read, even when some process
// still holds the output open, and the call ends as the exit says; after the end of `ctx` it
// stops within the wait delay too. A line longer than kMaxStreamLine stops the reading: the
// tree is ended and the call fails with "token too long". Otherwise it fails with the start
// error, or, when the child did not exit successfully, with the exit error followed by ": "
// and the trimmed tail of its standard error (the exit error alone when that is empty).
base::Status runStreamLinesWithEnv(const base::ContextPtr& ctx, const std::string& program,
                                   const std::vector<std::string>& args, const std::string& workdir,
                                   const std::vector<std::pair<std::string, std::string>>& extraEnv,
                                   const LineHandler& onLine);

inline base::Status runStreamLines(const base::ContextPtr& ctx, const std::string& program,
                                   const std::vector<std::string>& args, const std::string& workdir,
                                   const LineHandler& onLine) {
  return runStreamLinesWithEnv(ctx, program, args, workdir, {}, onLine);
}

// One print-mode turn: runs the agent with runStreamLinesWithEnv, parsing each line as
// `dialect` reads it, and gives the turn state (answer untrimmed) with the run's error.
struct PrintTurnRun {
  PrintTurnState state;
  base::Status status;
};
PrintTurnRun runPrintTurn(const base::ContextPtr& ctx, StreamDialect dialect,
                          const std::string& program, const std::vector<std::string>& args,
                          const TurnRequest& request,
                          const std::vector<std::pair<std::string, std::string>>& extraEnv,
                          const EventCallback& emit);

}  // namespace quorvane::provider
