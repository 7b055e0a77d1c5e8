#pragma once
// Child processes: every program the bridge starts goes through this layer.
//
// A child gets an argv (never a shell string), its own process group, a clean signal state,
// /dev/null as standard input unless piped, and an environment made of the bridge's own with
// the relay secret removed, the managed search path as PATH and the command's overrides on top.
// Standard output and error are read at the same time.
//
// The lifetime of a child, and of everything it starts, has one owner: its Process.
//  - Start makes it through platform::Spawn, which registers it (platform/child_registry.h) and
//    makes it the child subreaper of its descendants: whatever they do (a double fork, a
//    session of their own, an emptied environment), they stay in its tree by parent links
//    while it runs.
//  - The Process's reaper thread alone waits for it: it sees the exit without reaping, hands
//    what the child's tree left (which has reached the bridge by then) to the registry, which
//    ends it, keeps it until the bridge ends, or lets it go by the child's rule (see
//    endDescendantsWithChild and letGo), ends the child's group and marked processes if its
//    descendants end with it, and only then reaps it. Nothing else in the bridge waits for a
//    child.
//  - KillTree, and the end of the command's context, end the whole tree (group, parent links,
//    mark) while the child is not reaped, so its pid cannot name another process; descendants
//    are signalled through pidfds checked against their start time.
//  - When the bridge ends without ending a child (kill -9), the keeper of platform/spawn.h ends
//    its tree, and the orphans the bridge kept.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "procutil/pipes.h"

namespace quorvane::procutil {

// The environment variable that carries the relay secret; it never reaches a child.
inline constexpr const char* kRelaySecretEnv = "QUORVANE_RELAY_SECRET";
// The environment variable that marks every process of one child's tree
// (Command::endDescendantsWithChild), so that its end finds them all, also those that left its
// process group and lost their parent.
inline constexpr const char* kProcessTreeMarkEnv = "QUORVANE_PROCESS_TREE";

// Where one of the child's output streams goes.
enum class Output {
  kNull,      // /dev/null
  kPipe,      // a pipe that the caller reads through Process::Stdout() / Stderr()
  kCallback,  // a pipe read by the process's own reader thread, each chunk handed to the callback
};

// The description of a child before it starts. Plain data: copy it, fill it, pass it to Start.
struct Command {
  // The program: a path containing '/' is used as given; a bare name is looked up in the
  // search path that the child gets (LookPath).
  std::string program;
  // The arguments after the program name (argv[1..]).
  std::vector<std::string> args;
  // Working directory; empty keeps the bridge's. A folder that does not exist fails Start.
  std::string dir;
  // Variables set over the inherited environment, "NAME" -> "value" (a later pair wins).
  // Setting PATH here replaces the managed search path for this child.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the inherited environment.
  std::vector<std::string> unsetEnv;

  // Standard input: false gives /dev/null, true a pipe written through Process::Stdin().
  bool pipeStdin = false;
  Output stdoutMode = Output::kNull;
  Output stderrMode = Output::kNull;
  // With kCallback: called on the stream's reader thread with each chunk as it is read (at
  // most readChunk bytes), in order. It must not block for long; the pipe is not read while
  // it runs.
  std::function<void(std::string_view)> onStdout;
  std::function<void(std::string_view)> onStderr;
  // Standard error goes into the standard output pipe (stderrMode is then ignored).
  bool mergeStderr = false;
  // The buffer size of each read of a callback stream.
  size_t readChunk = 4096;

  // When set, the end of this context ends the child: the cancel hook runs (by default the
  // whole process tree is killed) and Wait reports the context's error.
  base::ContextPtr ctx;
  // Runs once when ctx ends while the child runs (given the child's pid). Empty means the
  // default: KillProcessTree, falling back to killing the direct child. Its result is only
  // logged; Wait reports the context's error either way.
  std::function<base::Status(int pid)> cancel;
  // How long Wait waits, after the child exited or ctx ended (whichever comes first), for the
  // output pipes to reach their end (a grandchild may keep them open) and, after ctx ended,
  // for the child to exit, before it kills the child and closes the pipes itself. Unset
  // means base::Timing().processWaitDelay.
  std::optional<base::Duration> waitDelay;

  // What the child starts ends with it: when it exits, when KillTree or the end of ctx ends it,
  // every process still in its process group, below it, left by its tree when it exited, or
  // carrying its mark (a random value of kProcessTreeMarkEnv given to this child alone, which
  // its descendants inherit, also those that made a session of their own) is ended. Without it,
  // what the child leaves at its exit is kept and ends with the bridge. Start fails when the
  // system's random source does.
  bool endDescendantsWithChild = false;

  // The child is let go: it may outlive the bridge (a window opened for the user). Every other
  // child, and everything it starts, ends when the bridge ends, however the bridge ends.
  bool letGo = false;

  // Windows' hidden-console flag. Linux children never get a window: kept only so that
  // HideWindow has something to set.
  bool hideWindow = false;
};

// A started child. Thread-safe: Wait, KillTree, the pipes and Pid may be used from different
// threads at once. Dropping a Process that was not waited for kills its tree and reaps it in
// the background, so that no zombie stays behind.
class Process {
 public:
  struct State;
  static base::Result<std::unique_ptr<Process>> Start(Command cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const;
  // The pipes asked for in the command; nullptr for a stream that is not a kPipe.
  PipeWriter* Stdin();
  PipeReader* Stdout();
  PipeReader* Stderr();

  // Waits for the child to exit and for its callback streams to reach their end (bounded
  // by the wait delay). Success when it exited with status 0; else "exit status N" or
  // "signal: killed" (and the like), both of kind kExited, or, when the command's context ended
  // while it ran, the context's error ("context canceled" / "context deadline exceeded", with
  // their kinds).
  // Every call gives the same outcome; later calls return at once. Pipes the caller reads
  // (Output::kPipe) keep what the child wrote and may be read after Wait.
  // Whether Wait was called or not, a pipe the caller reads that a descendant still holds open
  // after the child's exit reads as ended once the wait delay has passed and what the child
  // itself wrote has been read.
  base::Status Wait();
  // After the child exited: its exit status, or -1 when a signal ended it. -1 before.
  int ExitCode() const;

  // Ends the child and all its descendants at once (SIGKILL). Safe while Wait runs. Once the
  // child has been reaped it ends only the processes that carry its mark (see
  // endDescendantsWithChild), if any.
  base::Status KillTree();
  // True once the child has exited and been reaped.
  bool Exited() const;

 private:
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Lets the child go: its owner gives it up without ending it, and the child is reaped when it
// exits, by the process's own reaper thread, which no shutdown waits for. The bookkeeping of a
// child that has exited is freed at a later LetGo. A child still running when the bridge exits
// is left running (with Command::letGo; else it ends with the bridge as every child does).
// Give such a command no context: the end of one would still end the child's tree.
void LetGo(std::unique_ptr<Process> proc);

// The outcome of Run.
struct RunResult {
  std::string stdoutText;  // at most maxOutput bytes (stderr too when merged)
  std::string stderrText;  // at most maxOutput bytes
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  int exitCode = -1;       // as Process::ExitCode; -1 also when it never started
  bool started = false;
  base::Status status;     // Start's failure, or Wait's outcome
};

// Starts the command with both output streams captured (the modes and callbacks in `cmd` are
// replaced), feeds `input` as its standard input when given, and waits for it. Each stream
// keeps its first maxOutput bytes; the rest is read and dropped, so a chatty child never
// blocks.
RunResult Run(Command cmd, size_t maxOutput = 16 << 20,
              std::optional<std::string> input = std::nullopt);

// Ends the process `pid` and its whole tree (its process group and every descendant under
// /proc), forcefully. A pid of 0 or less succeeds at once. An error when no such process
// exists or it may not be signalled.
base::Status KillProcessTree(int pid);

// Sets the hidden-window flag of a command that has not started (a no-op on Linux children,
// which have no console). A null command does nothing.
void HideWindow(Command* cmd);

// For a command made with a context: HideWindow, a 2 s wait delay (the timing table's
// processWaitDelay) and the cancel hook that ends the whole tree. A null command does nothing.
void PrepareProcessTree(Command* cmd);

// ---- search path ----

// Rebuilds the search path handed to children: the managed runtime folders first, then the
// bridge's login PATH, then /etc/environment's PATH and the user's well-known tool folders
// (each read afresh), duplicates removed. Safe from any thread; never fails.
void RefreshProcessPath();
// The current search path (built on first use), ':'-separated.
std::string SearchPath();
// The full path of an executable named `name` in the search path (or `name` itself when it
// contains '/'), or a kNotFound error: "exec: \"<name>\": executable file not found in $PATH".
base::Result<std::string> LookPath(std::string_view name);
// The environment a child gets with no overrides ("NAME=value" entries): the bridge's own,
// the relay secret removed, PATH set to SearchPath().
std::vector<std::string> ChildEnvironment();

}  // namespace quorvane::procutil
