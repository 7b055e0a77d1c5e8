#pragma once
// The Codex app-server client: one long-lived `<codex> app-server` child per executable, spoken
// to in JSON-RPC over its standard input and output (stdio_rpc.h). The client starts the
// process on first use and shakes hands, routes notifications to the turn running on each
// thread, answers Codex's own requests, and keeps the table of threads loaded in the process,
// reloading a thread when Codex on the PC wrote to it since the bridge last used it.
//
// The process and threads live here (codex_app_server.cpp); turns and their notifications in
// codex_turn.cpp. One client is current per provider host (getCodexAppServerClient).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/time.h"
#include "provider/core/stop_scope.h"
#include "provider/core/types.h"

namespace quorvane::provider {

class ProviderHost;
class StdioRpc;
struct RpcMessage;

// One thread the bridge started or resumed in the current process.
struct CodexLoadedThread {
  base::SteadyClock::time_point lastUsed{};
  std::string filePath;         // the rollout file; empty when none was found
  base::TimePoint diskMtime{};  // its modification time when last recorded; zero without file
  int64_t diskSize = 0;
  bool readOnly = false;        // the sandbox the thread was started or resumed with
};

// What the rollout probe found: empty path, zero time and size when nothing.
struct CodexDiskProbe {
  std::string path;
  base::TimePoint mtime{};
  int64_t size = 0;
};

// ---- rollout files ----
// $CODEX_HOME/sessions when CODEX_HOME is set, else <home>/.codex/sessions; "" without a home.
std::string defaultCodexSessionsDir();
// Depth-first from root (depth 0, no folder deeper than 4), entries in name order, folders and
// links to folders descended into: the first "*.jsonl" whose name contains the id; "" if none.
std::string findCodexSessionFile(const std::string& root, std::string_view id);
CodexDiskProbe probeCodexSessionDisk(const std::string& root, std::string_view id,
                                     std::string_view knownPath);
// True when the record has a disk time, was last used at least staleAfter before now, and
// its file is now newer or of another size.
bool isCodexThreadStale(const std::string& root, std::string_view id,
                        const CodexLoadedThread* record, base::SteadyClock::time_point now,
                        base::Duration staleAfter);

// ---- request and result shapes ----
// "thread.id" when non-empty, else "threadId"; "" otherwise.
std::string extractThreadID(const base::Json& result);
// The write-lock refusal of a resume becomes the text devices are shown, of kind kBusy (with
// the refusal as its cause); others unchanged.
base::Error formatCodexResumeErr(const base::Error& err);
inline constexpr std::string_view kCodexWriteLockMark = "占用写入锁";
// "readonly", trimmed, in any case.
bool isCodexReadOnlyMode(std::string_view permissionMode);
base::Json codexThreadStartParams(const std::string& cwd, const std::string& model, bool readOnly);
base::Json codexThreadResumeParams(const std::string& threadId, const std::string& cwd,
                                   const std::string& model, bool readOnly);
// Thread ids placed on a command line: a letter or digit, then letters, digits and "-" (the
// UUID alphabet), at most 128 characters. A kInvalid "invalid codex thread id" otherwise.
base::Status checkCodexThreadId(std::string_view id);
// Whether Codex refused the model: the texts Codex uses, or a cause marked "model_not_found".
bool isCodexModelUnsupportedErr(const base::Error& err);

// ---- one turn's notifications ----
// The state of one turn, shared with its notification handler.
struct CodexTurnState {
  base::Mutex mu;
  std::string answer GUARDED_BY(mu);
  std::string lastItemKey GUARDED_BY(mu);
  std::set<std::string> seenItems GUARDED_BY(mu);
  std::string errorText GUARDED_BY(mu);
  bool modelNotFound GUARDED_BY(mu) = false;  // Codex said so in codexErrorInfo
  bool done GUARDED_BY(mu) = false;
};
// Applies one notification (or "_closed") to the turn, under the turn's lock; returns the
// events to emit, in order, and whether the turn is done.
std::vector<StreamEvent> applyCodexNotification(std::string_view method, const base::Json& params,
                                                CodexTurnState& turn, bool* done)
    EXCLUDES(turn.mu);
// The same, adding the events to `out`.
void applyCodexNotification(std::string_view method, const base::Json& params,
                            CodexTurnState& turn, bool* done, std::vector<StreamEvent>& out)
    EXCLUDES(turn.mu);

class CodexAppServerClient : public std::enable_shared_from_this<CodexAppServerClient> {
 public:
  // The client runs its tasks on the host's task group and reads time from its clock: use it
  // only while holding the host.
  static std::shared_ptr<CodexAppServerClient> Make(std::string bin, ProviderHost& host);
  ~CodexAppServerClient();
  CodexAppServerClient(const CodexAppServerClient&) = delete;
  CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

  const std::string& bin() const { return bin_; }

  // ---- process and calls (codex_app_server.cpp) ----
  // Starts the process and shakes hands unless it runs; "initialize" is bounded by the timing
  // table's codexInitializeTimeout within ctx. Concurrent callers wait for one start. Nothing
  // starts for a context that has ended.
  base::Status ensureStarted(const base::ContextPtr& ctx);
  base::Result<base::Json> call(const base::ContextPtr& ctx, std::string_view method,
                                base::Json params);
  // Queues one message for the current process, without waiting for it.
  base::Status sendJSON(const base::Json& message);
  // Ends every turn under way, with an error, and then the process; the next call starts a
  // new one.
  void shutdown();
  // (running, pid) from a snapshot; takes no lock.
  std::pair<bool, int64_t> runtimeStatus() const;
  int64_t processStarts() const { return processStarts_.load(); }

  // ---- threads ----
  void reapIdleThreads(base::Duration idle);
  void evictThread(std::string_view threadId);
  base::Result<std::string> ensureThread(const base::ContextPtr& ctx, const std::string& threadId,
                                         const std::string& workdir, const std::string& model,
                                         std::string_view permissionMode,
                                         const EventCallback& emit);
  std::optional<CodexLoadedThread> loadedThread(const std::string& threadId) const;
  // The rollout folder probed for staleness; defaultCodexSessionsDir() unless set (tests).
  void setSessionsDir(std::string dir);

  // ---- turns (codex_turn.cpp) ----
  // The answer (trimmed) and thread id, with the error when the turn failed.
  TurnOutcome runTurn(const base::ContextPtr& ctx, const TurnRequest& request,
                      const EventCallback& emit);
  base::Status tryQueueFallback(const base::ContextPtr& ctx, const std::string& threadId,
                                const std::string& prompt);

 private:
  using Handler = std::function<void(const std::string& method, const base::Json& params)>;

  CodexAppServerClient(std::string bin, ProviderHost& host);
  void init();
  void resetLocked() REQUIRES(mu_);
  void onClosed(uint64_t generation, const base::Error& why);
  void onNotification(RpcMessage&& msg);
  void onServerRequest(RpcMessage&& msg);
  void refuseServerRequest(RpcMessage&& msg);
  void unsubscribe(const base::ContextPtr& parent, const std::string& threadId);
  void recordThread(const std::string& threadId, bool readOnly);
  std::string sessionsDir() const;
  void setHandler(const std::string& threadId, std::shared_ptr<Handler> handler);
  void removeHandler(const std::string& threadId);
  void endTurn(const std::string& threadId);

  // The steps of one turn (codex_turn.cpp).
  struct TurnRun;  // the turn's handler and what it collects
  // A thread that could not be readied; one whose write lock the PC holds gets the prompt
  // through Codex's queue instead.
  TurnOutcome queueOrFail(const base::ContextPtr& ctx, const std::string& threadId,
                          const std::string& prompt, const base::Error& refused,
                          const EventCallback& emit);
  std::shared_ptr<TurnRun> watchTurn(const std::string& threadId, const EventCallback& emit);
  // "turn/start", once more on a reloaded thread when Codex no longer has it.
  base::Status startTurn(const base::ContextPtr& ctx, TurnRun& run, const TurnRequest& request,
                         const std::string& workdir, const std::string& model,
                         const EventCallback& emit);
  TurnOutcome awaitTurn(const StopScope::Entry& work, const TurnRun& run);
  void interruptTurn(const std::string& threadId, const std::string& turnId);

  const std::string bin_;
  const base::ClockPtr clock_;
  base::TaskGroup& tasks_;  // the host's
  std::shared_ptr<StdioRpc> rpc_;  // set once in init(); its own locks are in stdio_rpc.h

  // Locks, in the order they may be taken: mu_, then subMu_ / loadedMu_ (leaves, never both).
  // rpc_'s locks come after any of them, and the host's CodexClientSlot::mu before all of
  // them. Handlers run on the reader under subMu_'s read lock and never call into the client;
  // a handler holds its turn's CodexTurnState::mu only while it applies a notification, never
  // while it emits.
  // mu_ orders the start and stop of the process (a stop first ends the current process
  // without it, so that a start waiting on the app-server gives way).
  base::Mutex mu_ ACQUIRED_BEFORE(subMu_, loadedMu_);

  mutable base::SharedMutex subMu_;
  std::map<std::string, std::shared_ptr<Handler>> subs_ GUARDED_BY(subMu_);

  mutable base::Mutex loadedMu_;
  std::map<std::string, CodexLoadedThread> loaded_ GUARDED_BY(loadedMu_);
  std::map<std::string, int> activeTurns_ GUARDED_BY(loadedMu_);
  // Per thread, the turns the bridge interrupted (the newest few): their late notifications
  // must not reach the thread's next turn.
  std::map<std::string, std::vector<std::string>> retired_ GUARDED_BY(loadedMu_);
  std::optional<std::string> sessionsDir_ GUARDED_BY(loadedMu_);

  std::atomic<int64_t> processStarts_{0};
  StopScope work_;  // the turns under way; its lock is a leaf
};

// The host's current client for `bin`: the same one while the path is the same; another
// path replaces it (its process ends first). Installs the supervisor's Codex hooks.
std::shared_ptr<CodexAppServerClient> getCodexAppServerClient(ProviderHost& host,
                                                              const std::string& bin);
// The host's current client, or null.
std::shared_ptr<CodexAppServerClient> currentCodexAppServerClient(ProviderHost& host);
// Ends the current client's process (the client stays current).
void shutdownCodexAppServer(ProviderHost& host);
// (running, pid) of the current client's process; (false, 0) without one. No client lock.
std::pair<bool, int64_t> codexRuntimeStatus(ProviderHost& host);

}  // namespace quorvane::provider
