#include "provider/rpc/stdio_rpc.h"

#include <fmt/core.h>

#include "base/log.h"
#include "provider/rpc/fast_json.h"
#include "provider/rpc/line_reader.h"
#include "provider/rpc/tail_buffer.h"

namespace quorvane::provider {
namespace {

// Moves `key` out of `obj` into `out` when present and not null.
void take(base::Json& obj, const char* key, base::Json& out) {
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) out = std::move(*it);
}

}  // namespace

std::optional<RpcMessage> decodeRpcLine(std::string_view line) {
  base::Json obj;
  if (!FastParseJson(line, obj)) {
    auto parsed = base::ParseJson(line);
    if (!parsed) return std::nullopt;
    obj = std::move(*parsed);
  }
  if (!obj.is_object()) return std::nullopt;
  RpcMessage msg;
  take(obj, "id", msg.id);
  take(obj, "params", msg.params);
  take(obj, "result", msg.result);
  if (auto it = obj.find("method"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    msg.method = std::move(it->get_ref<std::string&>());
  }
  if (auto it = obj.find("error"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    RpcError err;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (!c->is_number_integer()) return std::nullopt;
      err.code = c->get<int64_t>();
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return std::nullopt;
      err.message = m->get<std::string>();
    }
    msg.error = std::move(err);
  }
  return msg;
}

std::string encodeRpcLine(const base::Json& message) {
  std::string line = base::EncodeJson(base::SortKeys(message));
  line.push_back('\n');
  return line;
}

struct RpcConnection::Line {
  std::string text;
  // Guarded by the connection's inputMu_, which the line cannot name for the analysis.
  bool begun = false;
  base::Channel<base::Status> done{1};
};

RpcConnection::RpcConnection(uint64_t generation, std::shared_ptr<procutil::Process> proc,
                             std::shared_ptr<TailBuffer> tail)
    : generation_(generation), proc_(std::move(proc)), pid_(proc_->Pid()), tail_(std::move(tail)) {}

bool RpcConnection::waitExited(base::Duration limit) const {
  const auto deadline = base::DeadlineAfter(limit);
  base::MutexLock lock(exitMu_);
  while (!exited_) {
    if (!exitCv_.WaitUntil(exitMu_, deadline)) return exited_;
  }
  return true;
}

std::shared_ptr<StdioRpc> StdioRpc::Make(Texts texts, Handlers handlers, base::TaskGroup& tasks,
                                         size_t maxLine, size_t maxPeerRequests) {
  return std::shared_ptr<StdioRpc>(
      new StdioRpc(std::move(texts), std::move(handlers), tasks, maxLine, maxPeerRequests));
}

StdioRpc::StdioRpc(Texts texts, Handlers handlers, base::TaskGroup& tasks, size_t maxLine,
                   size_t maxPeerRequests)
    : texts_(std::move(texts)),
      handlers_(std::move(handlers)),
      tasks_(tasks),
      maxLine_(maxLine),
      maxPeerRequests_(maxPeerRequests) {}

StdioRpc::~StdioRpc() {
  // The reader tasks hold the object, so this runs once they have ended; a process still
  // current here is one nobody reset.
  std::shared_ptr<RpcConnection> conn;
  {
    base::MutexLock lock(connMu_);
    conn = std::move(cur_);
  }
  if (conn) (void)conn->proc_->KillTree();
}

base::Result<std::shared_ptr<RpcConnection>> StdioRpc::start(procutil::Command cmd) {
  auto tail = std::make_shared<TailBuffer>(TailBuffer::kAgentProcessMax);
  cmd.pipeStdin = true;
  cmd.stdoutMode = procutil::Output::kPipe;
  cmd.mergeStderr = false;
  cmd.stderrMode = procutil::Output::kCallback;
  cmd.onStderr = [tail](std::string_view chunk) { tail->Write(chunk); };
  // The agent's own children (tools, helpers, daemons that made a session of their own) end
  // with it: when it exits, and when a reset, a stop or the idle reaper ends it.
  cmd.endDescendantsWithChild = true;
  auto started = procutil::Process::Start(std::move(cmd));
  if (!started) return base::Fail(started.error());
  std::shared_ptr<procutil::Process> proc(std::move(*started));

  auto conn = std::shared_ptr<RpcConnection>(
      new RpcConnection(nextGeneration_.fetch_add(1) + 1, proc, tail));
  {
    base::MutexLock lock(connMu_);
    cur_ = conn;
    livePid_.store(conn->pid_);
  }

  auto self = shared_from_this();
  // The waiter: once the process has exited and the wait delay has passed, a pipe that a
  // descendant still holds is closed, so the reader ends even then.
  const bool waiting = tasks_.Go([conn] {
    (void)conn->proc_->Wait();
    {
      base::MutexLock lock(conn->exitMu_);
      conn->exited_ = true;
    }
    conn->exitCv_.NotifyAll();
  });
  const bool reading = waiting && tasks_.Go([self, conn] { self->readLoop(conn); });
  const bool writing = reading && tasks_.Go([self, conn](const base::ContextPtr& groupCtx) {
    self->writeLoop(conn, groupCtx);
  });
  if (!writing) {
    reset();
    return base::Fail("the bridge is shutting down", base::ErrorKind::kClosed);
  }
  return conn;
}

base::Status StdioRpc::ensureStarted(const base::ContextPtr& ctx, const Startup& how) {
  if (runningProcess().first) return base::Ok();
  // A turn that a stop ended, or that its user gave up, starts nothing.
  if (ctx && ctx->Done()) return base::Fail(ctx->Err().value_or(base::Error::Canceled()));

  // The child inherits the search path as it is now.
  procutil::RefreshProcessPath();
  procutil::Command cmd;
  cmd.program = how.program;
  cmd.args = how.args;
  procutil::HideWindow(&cmd);
  auto started = start(std::move(cmd));
  if (!started) return base::Fail(started.error());
  if (how.onStarted) how.onStarted();
  const std::shared_ptr<RpcConnection> conn = *started;

  auto [initCtx, cancel] = base::Context::WithTimeout(ctx ? ctx : base::Context::Background(),
                                                      how.initializeTimeout);
  auto answered = call(initCtx, "initialize", how.initializeParams);
  cancel();
  if (!answered) {
    reset();
    if (how.onFailed) how.onFailed();
    // The process's last words reach the tail buffer before it is read.
    conn->waitExited(how.exitWait);
    const std::string tail = conn->stderrTail()->String();
    if (!tail.empty()) {
      return base::Fail(base::Wrapf(answered.error(), "{}: {} ({})", how.failure,
                                    answered.error().Message(), tail));
    }
    return base::Fail(
        base::Wrapf(answered.error(), "{}: {}", how.failure, answered.error().Message()));
  }
  if (how.sendInitialized) {
    base::Json initialized = base::Json::object();
    initialized["jsonrpc"] = "2.0";
    initialized["method"] = "initialized";
    (void)sendTo(conn->generation(), initialized);
  }
  return base::Ok();
}

void StdioRpc::reset() {
  std::shared_ptr<RpcConnection> conn;
  {
    base::MutexLock lock(connMu_);
    conn = std::move(cur_);
    livePid_.store(0);
  }
  if (!conn) return;
  if (auto killed = conn->proc_->KillTree(); !killed) {
    base::Logf("[{}] ending process {}: {}", texts_.logSource, conn->pid_,
               killed.error().Message());
  }
  // Closing the pipe wakes a write blocked on it, even where a descendant keeps the read end.
  closeInput(*conn, base::Error(texts_.stdinClosed, base::ErrorKind::kClosed));
  if (auto* in = conn->proc_->Stdin()) in->Close();
}

bool StdioRpc::closeInput(RpcConnection& conn, const base::Error& why) {
  std::deque<std::shared_ptr<RpcConnection::Line>> dropped;
  {
    base::MutexLock lock(conn.inputMu_);
    if (conn.inputClosed_) return false;
    conn.inputClosed_ = true;
    dropped.swap(conn.queue_);
  }
  conn.inputCv_.NotifyAll();
  for (auto& line : dropped) (void)line->done.TryOffer(base::Fail(why));
  return true;
}

std::shared_ptr<RpcConnection> StdioRpc::current() const {
  base::MutexLock lock(connMu_);
  return cur_;
}

bool StdioRpc::isCurrent(uint64_t generation) const {
  base::MutexLock lock(connMu_);
  return cur_ && cur_->generation_ == generation;
}

uint64_t StdioRpc::currentGeneration() const {
  base::MutexLock lock(connMu_);
  return cur_ ? cur_->generation_ : 0;
}

std::pair<bool, int64_t> StdioRpc::runningProcess() const {
  const int64_t pid = livePid_.load();
  return {pid > 0, pid};
}

base::Result<base::Json> StdioRpc::call(const base::ContextPtr& ctx, std::string_view method,
                                        base::Json params, CallTrace* trace) {
  const int64_t id = nextId();
  std::shared_ptr<RpcConnection> conn = current();
  if (!conn) return base::Fail(texts_.connectionClosed, base::ErrorKind::kClosed);
  if (trace != nullptr) trace->generation = conn->generation_;

  auto ch = std::make_shared<base::Channel<RpcMessage>>(1);
  {
    base::MutexLock lock(conn->pendingMu_);
    // Nothing went out to a process whose output has already ended: the caller may send it to
    // a fresh one, whatever ended this one.
    if (conn->closed_) return base::Fail(texts_.connectionClosed, base::ErrorKind::kClosed);
    conn->pending_[id] = ch;
  }
  const auto forget = [&] {
    base::MutexLock lock(conn->pendingMu_);
    conn->pending_.erase(id);
  };

  base::Json request = base::Json::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  bool begun = false;
  base::Status sent = write(ctx, conn, request, true, &begun);
  if (trace != nullptr) trace->sent = begun;
  if (!sent) {
    forget();
    return base::Fail(sent.error());
  }

  RpcMessage reply;
  const base::RecvStatus st = ch->Receive(reply, ctx);
  forget();
  switch (st) {
    case base::RecvStatus::kOk:
      if (reply.error) {
        return base::Failf("{} ({}): {}", texts_.errorPrefix, reply.error->code,
                           reply.error->message);
      }
      return std::move(reply.result);
    case base::RecvStatus::kCanceled:
      return base::Fail(ctx && ctx->Err() ? *ctx->Err() : base::Error::Canceled());
    case base::RecvStatus::kClosed:
    case base::RecvStatus::kTimeout:
      break;
  }
  return base::Fail(closedError(*conn));
}

base::Error StdioRpc::closedError(RpcConnection& conn) {
  base::MutexLock lock(conn.pendingMu_);
  return conn.endedBy_.value_or(base::Error(texts_.connectionClosed, base::ErrorKind::kClosed));
}

base::Status StdioRpc::send(const base::Json& message) {
  return write(nullptr, current(), message);
}

base::Status StdioRpc::post(const base::Json& message) {
  return write(nullptr, current(), message, false);
}

base::Status StdioRpc::sendTo(uint64_t generation, const base::Json& message) {
  std::shared_ptr<RpcConnection> conn = current();
  if (!conn || conn->generation_ != generation) {
    return base::Fail(texts_.stdinClosed, base::ErrorKind::kClosed);
  }
  return write(nullptr, conn, message);
}

base::Status StdioRpc::write(const base::ContextPtr& ctx,
                             const std::shared_ptr<RpcConnection>& conn,
                             const base::Json& message, bool wait, bool* begun) {
  if (!conn || conn->proc_->Stdin() == nullptr) {
    return base::Fail(texts_.stdinClosed, base::ErrorKind::kClosed);
  }
  if (ctx && ctx->Done()) return base::Fail(ctx->Err().value_or(base::Error::Canceled()));
  auto line = std::make_shared<RpcConnection::Line>();
  line->text = encodeRpcLine(message);
  {
    base::MutexLock lock(conn->inputMu_);
    if (conn->inputClosed_) return base::Fail(texts_.stdinClosed, base::ErrorKind::kClosed);
    conn->queue_.push_back(line);
  }
  conn->inputCv_.NotifyOne();
  if (!wait) return base::Ok();

  base::Status outcome = base::Ok();
  if (line->done.Receive(outcome, ctx) == base::RecvStatus::kOk) {
    // A line that failed reached no living peer.
    if (begun != nullptr) *begun = outcome.has_value();
    return outcome;
  }
  // The context ended first: a line not begun is taken back; one under way goes out in full.
  {
    base::MutexLock lock(conn->inputMu_);
    if (begun != nullptr) *begun = line->begun;
    if (!line->begun) {
      auto& q = conn->queue_;
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (*it == line) {
          q.erase(it);
          break;
        }
      }
    }
  }
  return base::Fail(ctx && ctx->Err() ? *ctx->Err() : base::Error::Canceled());
}

void StdioRpc::writeLoop(const std::shared_ptr<RpcConnection>& conn,
                         const base::ContextPtr& groupCtx) {
  procutil::PipeWriter* in = conn->proc_->Stdin();
  if (in == nullptr) {
    closeInput(*conn, base::Error(texts_.stdinClosed, base::ErrorKind::kClosed));
    return;
  }
  // The bridge shutting down ends the wait for lines, not a line under way.
  const uint64_t hook = groupCtx->OnDone([conn] {
    { base::MutexLock lock(conn->inputMu_); }
    conn->inputCv_.NotifyAll();
  });
  for (;;) {
    std::shared_ptr<RpcConnection::Line> line;
    {
      base::MutexLock lock(conn->inputMu_);
      while (!conn->inputClosed_ && conn->queue_.empty() && !groupCtx->Done()) {
        conn->inputCv_.Wait(conn->inputMu_);
      }
      if (conn->inputClosed_ || conn->queue_.empty()) break;
      line = std::move(conn->queue_.front());
      conn->queue_.pop_front();
      line->begun = true;
    }
    base::Status wrote = in->Write(line->text);
    if (!wrote) {
      bool closedByBridge;
      {
        base::MutexLock lock(conn->inputMu_);
        closedByBridge = conn->inputClosed_;
      }
      // A pipe the bridge closed itself reads as a closed input, not as the pipe's own error.
      const base::Error why = closedByBridge
                                  ? base::Error(texts_.stdinClosed, base::ErrorKind::kClosed)
                                  : wrote.error();
      (void)line->done.TryOffer(base::Fail(why));
      closeInput(*conn, why);
      break;
    }
    (void)line->done.TryOffer(base::Ok());
  }
  groupCtx->RemoveOnDone(hook);
  closeInput(*conn, base::Error(texts_.stdinClosed, base::ErrorKind::kClosed));
}

void StdioRpc::readLoop(const std::shared_ptr<RpcConnection>& conn) {
  procutil::PipeReader* out = conn->proc_->Stdout();
  if (out != nullptr) {
    base::Status read = readJSONLines(
        *out, [&](std::string_view line) { handleLine(conn, line); }, maxLine_);
    if (!read) {
      // A runaway line is treated like the process's death: nothing after it can be trusted
      // to be framed right. Its calls say why.
      base::Logf("[{}] process {} wrote a {}; ending its connection", texts_.logSource,
                 conn->pid_, read.error().Message());
      if (read.error().Kind() == base::ErrorKind::kTooLarge && !texts_.lineTooLong.message.empty()) {
        base::MutexLock lock(conn->pendingMu_);
        conn->endedBy_ = base::Error(texts_.lineTooLong, base::ErrorKind::kTooLarge);
        // From here no new call goes to the process being ended: it would fail with this
        // process's reason though it never reached it, where a fresh process can take it.
        conn->closed_ = true;
      }
      (void)conn->proc_->KillTree();
    }
  }
  (void)conn->proc_->Wait();
  // The process is gone: lines queued for it fail now, and a write blocked on a pipe that a
  // descendant still holds is released.
  if (closeInput(*conn, base::Error(texts_.stdinClosed, base::ErrorKind::kClosed))) {
    if (auto* in = conn->proc_->Stdin()) in->Close();
  }

  std::map<int64_t, std::shared_ptr<base::Channel<RpcMessage>>> waiting;
  {
    base::MutexLock lock(conn->pendingMu_);
    conn->closed_ = true;
    waiting.swap(conn->pending_);
  }
  for (auto& [id, ch] : waiting) ch->Close();
  if (handlers_.onClosed) handlers_.onClosed(conn->generation_, closedError(*conn));
}

void StdioRpc::handleLine(const std::shared_ptr<RpcConnection>& conn, std::string_view line) {
  std::optional<RpcMessage> decoded = decodeRpcLine(line);
  if (!decoded) return;
  RpcMessage& msg = *decoded;
  msg.generation = conn->generation_;
  if (msg.hasId() && !msg.method.empty()) {
    dispatchRequest(std::move(msg));
    return;
  }
  if (msg.hasId()) {
    if (!msg.id.is_number_integer()) return;
    const int64_t id = msg.id.get<int64_t>();
    std::shared_ptr<base::Channel<RpcMessage>> ch;
    {
      base::MutexLock lock(conn->pendingMu_);
      auto it = conn->pending_.find(id);
      if (it == conn->pending_.end()) return;
      ch = std::move(it->second);
      conn->pending_.erase(it);
    }
    (void)ch->TryOffer(std::move(msg));
    return;
  }
  if (!msg.method.empty() && handlers_.onNotification) handlers_.onNotification(std::move(msg));
}

void StdioRpc::dispatchRequest(RpcMessage&& msg) {
  if (!handlers_.onRequest) {
    if (handlers_.onRequestRefused) handlers_.onRequestRefused(std::move(msg));
    return;
  }
  if (peerRequests_.fetch_add(1) >= maxPeerRequests_) {
    peerRequests_.fetch_sub(1);
    base::Logf("[{}] {} requests of the agent already wait; refusing {}", texts_.logSource,
               maxPeerRequests_, msg.method);
    if (handlers_.onRequestRefused) handlers_.onRequestRefused(std::move(msg));
    return;
  }
  auto self = shared_from_this();
  auto owned = std::make_shared<RpcMessage>(std::move(msg));
  const bool started = tasks_.Go([self, owned] {
    self->handlers_.onRequest(std::move(*owned));
    self->peerRequests_.fetch_sub(1);
  });
  if (!started) {
    peerRequests_.fetch_sub(1);
    if (handlers_.onRequestRefused) handlers_.onRequestRefused(std::move(*owned));
  }
}

}  // namespace quorvane::provider
