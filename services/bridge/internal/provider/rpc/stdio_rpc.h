#pragma once
// JSON-RPC 2.0 over a child's standard input and output, one compact JSON object per line: the
// part every long-lived agent client shares. It starts the process, numbers requests and
// matches their replies, reads the process's output on a task of its own, hands the peer's
// requests and notifications to the client, and ends the connection when the process ends.
// Each client keeps its own texts, routing and session state on top of it.
//
// One process at a time is current. Every process gets a connection of its own (with its own
// pending calls), so the end of an old process fails only the calls sent to it and never
// disturbs a newer one.
//
// A connection's input is written by a task of its own, line after line in the order they were
// queued. A caller waits for its line within its context: when the context ends first, a line
// not yet begun is taken back, and one under way is finished by the writer (half a line would
// break the framing of every later one), while the caller goes on at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "procutil/process.h"
#include "provider/rpc/tail_buffer.h"

namespace quorvane::provider {

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// One line the peer wrote, decoded. Every key is optional: an absent one is null / empty.
struct RpcMessage {
  base::Json id;      // as received (number or text); null when absent
  std::string method;
  base::Json params;  // null when absent
  base::Json result;  // null when absent
  std::optional<RpcError> error;
  uint64_t generation = 0;  // the connection (process) the line came from

  bool hasId() const { return !id.is_null(); }
};

// Decodes one line; nullopt when it is not a JSON object of that shape (a banner line, a
// wrong type under a known key).
std::optional<RpcMessage> decodeRpcLine(std::string_view line);
// The compact text of a message with its keys in sorted order, and the line feed.
std::string encodeRpcLine(const base::Json& message);

// Lines longer than this end the connection as if the process had died, with the client's
// lineTooLong text as the reason.
inline constexpr size_t kDefaultMaxRpcLine = size_t{64} << 20;
// Requests from the peer handled at once on tasks of their own; beyond it they are refused.
inline constexpr size_t kDefaultMaxPeerRequests = 32;

class StdioRpc;

// One started process and what belongs to it alone.
class RpcConnection {
 public:
  uint64_t generation() const { return generation_; }
  int pid() const { return pid_; }
  const std::shared_ptr<TailBuffer>& stderrTail() const { return tail_; }
  // Waits until the process has exited, at most `limit`; true when it has.
  bool waitExited(base::Duration limit) const;

 private:
  friend class StdioRpc;
  RpcConnection(uint64_t generation, std::shared_ptr<procutil::Process> proc,
                std::shared_ptr<TailBuffer> tail);

  const uint64_t generation_;
  const std::shared_ptr<procutil::Process> proc_;
  const int pid_;
  const std::shared_ptr<TailBuffer> tail_;

  // The connection's three locks are leaves: none is taken while another is held, nor
  // StdioRpc::connMu_ with any of them.
  base::Mutex pendingMu_;
  std::map<int64_t, std::shared_ptr<base::Channel<RpcMessage>>> pending_ GUARDED_BY(pendingMu_);
  bool closed_ GUARDED_BY(pendingMu_) = false;  // the output ended: new calls are refused
  // Why, when it was not the process's own end.
  std::optional<base::Error> endedBy_ GUARDED_BY(pendingMu_);

  struct Line;  // one queued line and its outcome
  base::Mutex inputMu_;
  base::CondVar inputCv_;
  // Lines not yet begun, oldest first.
  std::deque<std::shared_ptr<Line>> queue_ GUARDED_BY(inputMu_);
  // The input was closed, failed or its process ended: no more lines.
  bool inputClosed_ GUARDED_BY(inputMu_) = false;

  mutable base::Mutex exitMu_;
  mutable base::CondVar exitCv_;
  bool exited_ GUARDED_BY(exitMu_) = false;
};

class StdioRpc : public std::enable_shared_from_this<StdioRpc> {
 public:
  // The client's own texts: "<connectionClosed>" when the output ended, "<stdinClosed>" when
  // no input pipe is open, "<errorPrefix> (<code>): <message>" for an error reply,
  // "<lineTooLong>" (kind kTooLarge) when the process was ended for a line over the limit.
  struct Texts {
    std::string logSource;  // "[<logSource>]" in log lines
    std::string connectionClosed;
    std::string stdinClosed;
    std::string errorPrefix;
    base::Text lineTooLong;  // empty: connectionClosed
  };
  // What the client does with the peer's messages. Each may be empty.
  struct Handlers {
    // A request (id and method); runs on a task of its own.
    std::function<void(RpcMessage&&)> onRequest;
    // A request beyond the task bound; runs on the reader and must answer at once.
    std::function<void(RpcMessage&&)> onRequestRefused;
    // A notification (method, no id); runs on the reader, in line order. Must not block.
    std::function<void(RpcMessage&&)> onNotification;
    // The process's output ended and its pending calls failed with `why` (what a call to that
    // process answers now); runs on the reader.
    std::function<void(uint64_t generation, const base::Error& why)> onClosed;
  };

  static std::shared_ptr<StdioRpc> Make(Texts texts, Handlers handlers, base::TaskGroup& tasks,
                                        size_t maxLine = kDefaultMaxRpcLine,
                                        size_t maxPeerRequests = kDefaultMaxPeerRequests);
  ~StdioRpc();
  StdioRpc(const StdioRpc&) = delete;
  StdioRpc& operator=(const StdioRpc&) = delete;

  // Starts `cmd` (its standard input and output become pipes, standard error goes into a
  // tail buffer) with its reader and writer, and makes it current. The caller serialises
  // starts; a reset may come at any time (one that comes before a start made its process
  // current leaves that process alone). A start or pipe failure is returned as it is; no
  // process is kept.
  base::Result<std::shared_ptr<RpcConnection>> start(procutil::Command cmd);
  // How a client's process is started and greeted: an "initialize" request whose reply must
  // come within `initializeTimeout` (inside the caller's context).
  struct Startup {
    std::string program;
    std::vector<std::string> args;
    base::Json initializeParams;
    bool sendInitialized = false;        // an "initialized" notification follows the reply
    base::Duration initializeTimeout{};
    // How long a process that failed the handshake is waited for, so that its last words
    // reach its standard error's tail before the tail is read.
    base::Duration exitWait{};
    // The failure: "<failure>: <why>", with " (<standard error's tail>)" when there is one.
    std::string failure;
    std::function<void()> onStarted;  // the new process is current; runs before the handshake
    std::function<void()> onFailed;   // after the failed process was reset, before the wait
  };
  // Unless a process runs: starts one (the search path refreshed first, no window) and shakes
  // hands; a failed handshake ends the process. Nothing starts for a context that has ended.
  // The caller serialises calls, as for start().
  base::Status ensureStarted(const base::ContextPtr& ctx, const Startup& how);
  // Ends the current process tree and closes its input: a write blocked on a peer that stopped
  // reading fails at once, and so do the lines queued behind it. The reader then ends the
  // connection.
  void reset();

  // The current connection; null when none.
  std::shared_ptr<RpcConnection> current() const;
  bool isCurrent(uint64_t generation) const;
  // The current connection's generation; 0 when none.
  uint64_t currentGeneration() const;
  // (running, pid) from a snapshot: a current process with an open input. Takes no lock.
  std::pair<bool, int64_t> runningProcess() const;

  // What became of a call's request, for callers that retry a request never sent.
  struct CallTrace {
    bool sent = false;        // the request was written to a process
    uint64_t generation = 0;  // the connection it was meant for; 0 when there was none
  };
  // One request and its reply on the current process; its write and its wait end with ctx.
  // `sent` is also set for a request whose write was under way when ctx ended.
  base::Result<base::Json> call(const base::ContextPtr& ctx, std::string_view method,
                                base::Json params, CallTrace* trace = nullptr);
  // The next request id (also for requests sent without waiting).
  int64_t nextId() { return nextId_.fetch_add(1) + 1; }
  // Writes one message to the current process and waits until it is written.
  base::Status send(const base::Json& message);
  // Queues one message for the current process and returns at once (it goes out after every
  // line queued before it); fails only when there is no open input.
  base::Status post(const base::Json& message);
  // Writes one message only when the process of `generation` is still current (a reply to a
  // request of a process that is gone is dropped: an error is returned).
  base::Status sendTo(uint64_t generation, const base::Json& message);

 private:
  StdioRpc(Texts texts, Handlers handlers, base::TaskGroup& tasks, size_t maxLine,
           size_t maxPeerRequests);

  // Queues the line and, unless `wait` is false, waits for its outcome within ctx (null: no
  // limit). `begun` tells whether the line was written, or was being written when ctx ended.
  base::Status write(const base::ContextPtr& ctx, const std::shared_ptr<RpcConnection>& conn,
                     const base::Json& message, bool wait = true, bool* begun = nullptr);
  void writeLoop(const std::shared_ptr<RpcConnection>& conn, const base::ContextPtr& groupCtx);
  // No more lines: the queued ones fail with `why`. True when this call closed it.
  bool closeInput(RpcConnection& conn, const base::Error& why);
  void readLoop(const std::shared_ptr<RpcConnection>& conn);
  void handleLine(const std::shared_ptr<RpcConnection>& conn, std::string_view line);
  void dispatchRequest(RpcMessage&& msg);
  // What a call answers once its connection has ended.
  base::Error closedError(RpcConnection& conn);

  const Texts texts_;
  const Handlers handlers_;
  base::TaskGroup& tasks_;
  const size_t maxLine_;
  const size_t maxPeerRequests_;

  std::atomic<int64_t> nextId_{0};
  std::atomic<uint64_t> nextGeneration_{0};
  std::atomic<int64_t> livePid_{0};  // the running snapshot; 0 when none
  std::atomic<size_t> peerRequests_{0};

  mutable base::Mutex connMu_;  // also orders the stores to livePid_; a leaf
  std::shared_ptr<RpcConnection> cur_ GUARDED_BY(connMu_);  // the current process; null when none
};

}  // namespace quorvane::provider
