// ThreadSanitizer does not model the memory fences of Asio's handler calls (the scheduler's
// locks order what matters here), and gcc warns at every one of them.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "httpx/server.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/core.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timing.h"
#include "httpx/server_response.h"

namespace quorvane::httpx {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Parser = http::request_parser<http::buffer_body>;
using detail::ServerResponse;
using detail::WriteWithStallLimit;

constexpr size_t kReadChunk = 16 * 1024;
// A body the handler left unread is read away up to this much to keep the connection.
constexpr size_t kMaxDrain = 256 * 1024;
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
// Request threads kept for later requests when there is nothing to do; further ones end.
constexpr size_t kSpareWorkers = 4;
// Request threads that may wait at once for the next request of their connection (the timing
// table's httpKeepAliveLinger) before they hand it to the I/O thread.
constexpr size_t kMaxLingering = 32;
// Connections over a cap that may wait at once for their request head to be read so that they
// can be told why they are refused; further ones are closed unanswered.
constexpr size_t kMaxRefusing = 256;
// A read deadline that has passed: Read takes only what has arrived.
constexpr SteadyClock::time_point kPast{};

SteadyClock::time_point deadlineAfter(base::Duration d) {
  return d > base::Duration::zero() ? SteadyClock::now() + d : SteadyClock::time_point::max();
}

// Bytes read from the connection that the parser has not taken yet.
class InputBuffer {
 public:
  explicit InputBuffer(Conn& conn) : conn_(conn) {}

  std::string_view Pending() const { return {buf_.data() + start_, buf_.size() - start_}; }
  void Consume(size_t n) {
    start_ += n;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
  }
  // Reads more bytes behind the pending ones; 0 at the end of the stream.
  // The chunk's room is not cleared first: the read writes what it gives, and the rest is cut.
  base::Result<size_t> Fill() {
    compact();
    const size_t old = buf_.size();
    base::Result<size_t> n = size_t{0};
    buf_.resize_and_overwrite(old + kReadChunk, [&](char* p, size_t) {
      n = conn_.Read(p + old, kReadChunk);
      return old + (n ? *n : 0);
    });
    return n;
  }
  // Adds bytes read elsewhere behind the pending ones.
  void Append(const char* data, size_t n) {
    compact();
    buf_.append(data, n);
  }
  // Gives the memory of an empty buffer back, for a connection that waits for its next request.
  void Shrink() {
    if (!Pending().empty()) return;
    std::string().swap(buf_);
    start_ = 0;
  }

 private:
  void compact() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
  }

  Conn& conn_;
  std::string buf_;
  size_t start_ = 0;
};

// One request on a connection, while it is parsed and served.
struct Exchange {
  explicit Exchange(Parser& p) : parser(p) {}

  Parser& parser;
  bool bodyDone = false;
  std::optional<base::Error> bodyError;  // the body could not be read; the connection is spent
  bool expectContinue = false;
  bool continueSent = false;
  std::function<void()> onBodyDone;  // called once when the end of the body is reached
  // A body read that gets no byte for this long fails, so a client that stops sending in the
  // middle of its body cannot hold the connection's thread forever. <= 0: no limit.
  Conn* conn = nullptr;
  base::Duration bodyStall{0};
  // The whole body must come within bodyTime plus bodyPerMiB for each MiB that has arrived,
  // counted from the first read, so that a client sending a byte now and then cannot hold the
  // thread for long either. bodyTime <= 0: no such limit.
  base::Duration bodyTime{0};
  base::Duration bodyPerMiB{0};
  std::optional<SteadyClock::time_point> bodyStart;
  uint64_t bodyRead = 0;  // body bytes handed out so far
  // A further limit on the reads (reading away an unread body); max() for none.
  SteadyClock::time_point readLimit = SteadyClock::time_point::max();

  void markBodyDone() {
    if (bodyDone) return;
    bodyDone = true;
    if (onBodyDone) onBodyDone();
  }

  // The deadline of the next wait for body bytes.
  SteadyClock::time_point readDeadline() {
    const auto now = SteadyClock::now();
    if (!bodyStart) bodyStart = now;  // readBody sets it at the first read
    SteadyClock::time_point d = readLimit;
    if (bodyStall > base::Duration::zero()) d = std::min(d, now + bodyStall);
    if (bodyTime > base::Duration::zero()) {
      // In nanoseconds, as doubles: a long body at a large allowance must not overflow.
      const double perByte =
          static_cast<double>(std::max(bodyPerMiB, base::Duration::zero()).count()) / (1 << 20);
      const double left = static_cast<double>(bodyTime.count()) +
                          perByte * static_cast<double>(bodyRead) -
                          static_cast<double>((now - *bodyStart).count());
      constexpr double kYear = 365.0 * 24 * 3600 * 1e9;
      if (left < kYear) {
        d = std::min(d, now + base::Duration(static_cast<int64_t>(std::max(left, 0.0))));
      }
    }
    return d;
  }
};

base::Result<size_t> readBody(Exchange& ex, InputBuffer& in, char* buf, size_t n) {
  if (ex.bodyError) return std::unexpected(*ex.bodyError);
  if (!ex.bodyStart) ex.bodyStart = SteadyClock::now();
  if (ex.parser.is_done()) {
    ex.markBodyDone();
    return size_t{0};
  }
  if (n == 0) return size_t{0};
  auto broken = [&](base::Error err) -> base::Result<size_t> {
    ex.parser.get().body().data = nullptr;
    ex.bodyError = err;
    return std::unexpected(std::move(err));
  };
  auto& body = ex.parser.get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  try {
    for (;;) {
      std::string_view pending = in.Pending();
      if (!pending.empty()) {
        boost::system::error_code ec;
        size_t used = ex.parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
        in.Consume(used);
        if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
          return broken(base::Error(fmt::format("http: malformed request body: {}", ec.message()),
                                    base::ErrorKind::kInvalid));
        }
        size_t got = n - body.size;
        ex.bodyRead += got;
        if (ex.parser.is_done()) {
          body.data = nullptr;
          ex.markBodyDone();
          return got;
        }
        if (got > 0) {
          body.data = nullptr;
          return got;
        }
        if (used > 0 && ec != http::error::need_more) continue;
      }
      if (ex.conn != nullptr) ex.conn->SetReadDeadline(ex.readDeadline());
      auto r = in.Fill();
      if (!r) {
        return broken(base::Error(fmt::format("http: read request body: {}", r.error().Message()),
                                  r.error().Kind()));
      }
      if (*r == 0) {
        return broken(base::Error("http: read request body: unexpected EOF",
                                  base::ErrorKind::kClosed));
      }
    }
  } catch (const std::exception& e) {
    return broken(base::Error(fmt::format("http: read request body: {}", e.what())));
  }
}

class ParserBody final : public BodySource {
 public:
  ParserBody(Exchange& ex, InputBuffer& in) : ex_(ex), in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return readBody(ex_, in_, buf, n); }

 private:
  Exchange& ex_;
  InputBuffer& in_;
};

enum class HeaderResult { kOk, kPartial, kGone, kTooLarge, kBad };

// Gives the pending bytes to the parser: kOk once the head is complete, kPartial while more is
// needed.
HeaderResult parsePending(Parser& parser, InputBuffer& in) {
  std::string_view pending = in.Pending();
  if (pending.empty()) return HeaderResult::kPartial;
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
  in.Consume(used);
  if (!ec && parser.is_header_done()) return HeaderResult::kOk;
  if (ec == http::error::header_limit) return HeaderResult::kTooLarge;
  if (ec && ec != http::error::need_more) return HeaderResult::kBad;
  return HeaderResult::kPartial;
}

// Reads a request head with blocking reads: its first byte within `firstByte`, the whole head
// within `header` of that.
HeaderResult readRequestHeader(Parser& parser, InputBuffer& in, Conn& conn,
                               base::Duration firstByte, base::Duration header) {
  if (in.Pending().empty()) {
    conn.SetReadDeadline(deadlineAfter(firstByte));
    auto r = in.Fill();
    if (!r || *r == 0) return HeaderResult::kGone;
  }
  conn.SetReadDeadline(deadlineAfter(header));
  for (;;) {
    HeaderResult hr = parsePending(parser, in);
    if (hr != HeaderResult::kPartial) return hr;
    auto r = in.Fill();
    if (!r || *r == 0) return HeaderResult::kGone;
  }
}

// The status of a request head whose body cannot be framed safely, 0 for a sound one. Only
// "chunked" alone is a transfer coding of ours: a list whose last coding is not chunked leaves
// the body's end unknown (400), other codings before it are not implemented (501). Transfer
// codings in HTTP/1.0, and a Content-Length given more than once, are refused too; the parser
// itself refuses Content-Length beside Transfer-Encoding and lengths that are not numbers.
int framingProblem(const Parser& parser) {
  const auto& msg = parser.get();
  std::vector<bool> codings;  // each transfer coding in order: whether it is chunked
  bool transferEncoding = false;
  int lengths = 0;
  for (const auto& f : msg) {
    const std::string_view value(f.value().data(), f.value().size());
    if (f.name() == http::field::content_length) {
      ++lengths;
      if (value.find(',') != std::string_view::npos) return 400;
    } else if (f.name() == http::field::transfer_encoding) {
      transferEncoding = true;
      for (const std::string& piece : base::Split(value, ',')) {
        const std::string_view coding = base::TrimSpace(piece);
        if (!coding.empty()) codings.push_back(base::EqualFoldASCII(coding, "chunked"));
      }
    }
  }
  if (lengths > 1) return 400;
  if (!transferEncoding) return 0;
  if (msg.version() < 11 || codings.empty() || !codings.back()) return 400;
  if (std::count(codings.begin(), codings.end(), true) > 1) return 400;
  if (codings.size() > 1) return 501;
  // The parser must frame the body the same way.
  return parser.chunked() ? 0 : 400;
}

std::string_view reasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Service Unavailable";
  }
}

// A plain reply for a request that never reaches a handler; the connection closes after it.
std::string closingReply(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reasonOf(status), body.size(), body);
}

std::string protocolError(int status) {
  return closingReply(status, fmt::format("{} {}", status, reasonOf(status)));
}

void writeProtocolError(Conn& conn, int status, base::Duration stall) {
  (void)WriteWithStallLimit(conn, protocolError(status), stall);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Fills in the target's parts; false when the target is malformed.
bool splitTarget(Request& req) {
  std::string_view target = req.target;
  std::string_view pathPart = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithFold(target, scheme)) {
      std::string_view rest = target.substr(scheme.size());
      size_t end = rest.find_first_of("/?");
      req.host = std::string(rest.substr(0, end));
      pathPart = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
      break;
    }
  }
  size_t q = pathPart.find('?');
  req.rawPath = std::string(pathPart.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? "" : std::string(pathPart.substr(q + 1));
  if (req.rawPath.empty() && !req.host.empty()) req.rawPath = "/";
  if (req.rawPath == "*" && req.rawQuery.empty()) {
    req.path = "*";
    return true;
  }
  if (req.rawPath.empty() || req.rawPath.front() != '/') return false;
  auto path = PathUnescape(req.rawPath);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

base::Duration resolveLimit(base::Duration configured, base::Millis table) {
  if (configured == base::Duration::zero()) return table;
  return configured;  // negative: off
}

// The client a connection counts under: its peer's address, or its ConnInfo when that was
// handed in (every stream of one relay tunnel carries the same).
std::string clientKey(const Conn& conn, const ConnInfo* given) {
  if (given != nullptr) return fmt::format("tunnel {}", static_cast<const void*>(given));
  std::string addr = conn.RemoteAddr();
  if (auto hp = SplitHostPort(addr)) return std::move(hp->first);
  return addr;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  enum class Refusal { kNone, kBusy, kTooMany, kTunnelFull };
  // What a request thread does with a connection after a reply.
  enum class Next { kServe, kWait, kClose };

  // One connection. The reading state belongs to whoever serves the connection at the moment:
  // the I/O thread while a head arrives, one request thread from then on.
  struct Entry {
    uint64_t id = 0;
    std::shared_ptr<Conn> conn;
    std::shared_ptr<const ConnInfo> info;
    std::string client;      // the key of perClient
    bool tunnelled = false;  // handed in with a ConnInfo: the tunnel cap applies
    Refusal refusal = Refusal::kNone;
    bool pollable = false;    // heads are read on the I/O thread
    // The running request's, from its head until its reply is finished; guarded by Impl::mu.
    base::CancelFunc cancel;
    std::unique_ptr<InputBuffer> in;
    std::unique_ptr<Parser> parser;  // the request being read
    // I/O thread only.
    std::optional<asio::posix::stream_descriptor> socket;
    std::optional<asio::steady_timer> timer;
    uint64_t timerRound = 0;  // tells a stale expiry from the current one
    bool headStarted = false;
    bool ended = false;

    ~Entry() {
      // The descriptor is the connection's to close, never the wait's.
      if (socket) socket->release();
    }
  };

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    const auto& t = base::Timing();
    readHeader = resolveLimit(o.readHeaderTimeout, t.httpReadHeader);
    idle = resolveLimit(o.idleTimeout, t.httpIdle);
    writeStall = resolveLimit(o.writeStallTimeout, t.httpWriteStall);
    bodyTime = resolveLimit(o.readBodyTimeout, t.httpReadBody);
    bodyPerMiB = resolveLimit(o.readBodyPerMiB, t.httpReadBodyPerMiB);
    linger = t.httpKeepAliveLinger;
  }

  ~Impl() {
    // Normally Shutdown joined everything; a thread that dropped the last reference is still
    // running this destructor and cannot join itself.
    auto settle = [](std::thread& t) {
      if (!t.joinable()) return;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    };
    ioWork.reset();
    settle(ioThread);
    for (auto& t : finished) settle(t);
    for (auto& [id, t] : workers) settle(t);
  }

  void spawn(std::unique_ptr<Conn> c, std::shared_ptr<const ConnInfo> info);
  void connDone(uint64_t id);
  size_t drain(base::Duration limit);
  void shutdown();

  // Request threads.
  bool runTask(std::function<void()> task);
  void workerLoop(uint64_t wid);
  void serveStream(const std::shared_ptr<Entry>& e);
  void serveHeads(const std::shared_ptr<Entry>& e);
  Next serveRequest(Entry& e);
  // The steps of a request. What the head says about the connection's framing.
  struct HeadFraming {
    bool http11 = false;
    bool keepAlive = false;
    bool keepAliveAsked = false;  // an HTTP/1.0 client asked for keep-alive
  };
  // Fills `req` from the parsed head; nothing when the head cannot make a request.
  std::optional<HeadFraming> readHead(Entry& entry, Request& req);
  // Calls the handler; false when it threw (logged, the connection ends).
  bool runHandler(ResponseWriter& w, Request& req);
  // After a whole reply: reads the rest of a body the handler left, within the drain limits.
  Next afterReply(Exchange& ex, InputBuffer& in, const Request& req);
  Next nextHead(Entry& e);
  void close(Entry& e);

  // The I/O thread.
  bool handToIo(const std::shared_ptr<Entry>& e);
  void awaitHead(const std::shared_ptr<Entry>& e);
  void pumpHead(const std::shared_ptr<Entry>& e);
  void headArrived(const std::shared_ptr<Entry>& e);
  void armTimer(const std::shared_ptr<Entry>& e, base::Duration limit);
  void replyAndEnd(const std::shared_ptr<Entry>& e, const std::string& reply);
  void endOnIo(const std::shared_ptr<Entry>& e);

  std::unique_ptr<Parser> newParser() const {
    auto p = std::make_unique<Parser>();
    p->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    p->body_limit(boost::none);  // handlers set their own limits
    return p;
  }
  std::string refusalReply(Refusal r) const {
    switch (r) {
      case Refusal::kTooMany:
        return closingReply(429, "too many connections from this address\n");
      case Refusal::kTunnelFull:
        return closingReply(429, "too many connections through this tunnel\n");
      default:
        return closingReply(503, "Service Unavailable\n");
    }
  }

  const Handler handler;
  const ServerOptions opts;
  // <= 0: no limit.
  base::Duration readHeader{0}, idle{0}, writeStall{0}, bodyTime{0}, bodyPerMiB{0}, linger{0};

  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ioWork;
  std::thread ioThread;  // started with the first connection it waits for

  mutable base::Mutex mu;
  base::CondVar changed;  // a connection ended, or shutdown began
  base::CondVar work;     // a request task was queued, or the workers are to end
  bool shuttingDown GUARDED_BY(mu) = false;
  bool workersEnd GUARDED_BY(mu) = false;
  uint64_t nextId GUARDED_BY(mu) = 1;
  std::vector<Listener*> listeners GUARDED_BY(mu);  // those of running Serve calls
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> conns GUARDED_BY(mu);
  size_t active GUARDED_BY(mu) = 0;    // conns that are not refused
  size_t refusing GUARDED_BY(mu) = 0;  // conns that are
  // active conns by Entry::client
  std::unordered_map<std::string, size_t> perClient GUARDED_BY(mu);
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  size_t idleWorkers GUARDED_BY(mu) = 0;  // workers waiting for a task
  // request threads waiting for their connection's next request
  size_t lingering GUARDED_BY(mu) = 0;
  uint64_t nextWorker GUARDED_BY(mu) = 1;
  std::unordered_map<uint64_t, std::thread> workers GUARDED_BY(mu);
  std::vector<std::thread> finished GUARDED_BY(mu);  // workers that ended, still to be joined
};

namespace {
// The server and connection that the current thread serves, so that Shutdown called from a
// handler does not wait for itself.
thread_local const void* tlsServer = nullptr;
thread_local uint64_t tlsConn = 0;
}  // namespace

void Server::Impl::spawn(std::unique_ptr<Conn> c, std::shared_ptr<const ConnInfo> info) {
  std::shared_ptr<Conn> conn(std::move(c));
  auto e = std::make_shared<Entry>();
  e->client = clientKey(*conn, info.get());
  e->tunnelled = info != nullptr;
  if (!info) {
    auto made = std::make_shared<ConnInfo>();
    made->remoteAddr = conn->RemoteAddr();
    made->localAddr = conn->LocalAddr();
    info = std::move(made);
  }
  e->conn = conn;
  e->info = std::move(info);
  e->pollable = conn->PollHandle() >= 0;
  bool admitted = false;
  {
    base::MutexLock lock(mu);
    if (!shuttingDown) {
      size_t& mine = perClient[e->client];
      const size_t cap =
          e->tunnelled ? opts.maxConnectionsPerTunnel : opts.maxConnectionsPerAddress;
      if (active >= opts.maxConnections) {
        e->refusal = Refusal::kBusy;
      } else if (mine >= cap) {
        e->refusal = e->tunnelled ? Refusal::kTunnelFull : Refusal::kTooMany;
      }
      if (e->refusal == Refusal::kNone || refusing < kMaxRefusing) {
        admitted = true;
        e->id = nextId++;
        conns.emplace(e->id, e);
        if (e->refusal == Refusal::kNone) {
          ++active;
          ++mine;
        } else {
          ++refusing;
        }
      }
      if (mine == 0) perClient.erase(e->client);
    }
  }
  if (!admitted) {
    conn->Close();
    return;
  }
  try {
    e->in = std::make_unique<InputBuffer>(*conn);
    e->parser = newParser();
  } catch (const std::exception&) {
    close(*e);
    return;
  }
  bool started = e->pollable ? handToIo(e) : runTask([this, e] { serveStream(e); });
  if (!started) close(*e);
}

void Server::Impl::connDone(uint64_t id) {
  {
    base::MutexLock lock(mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      const Entry& e = *it->second;
      if (e.refusal != Refusal::kNone) {
        --refusing;
      } else {
        --active;
        auto pc = perClient.find(e.client);
        if (pc != perClient.end() && --pc->second == 0) perClient.erase(pc);
      }
      conns.erase(it);
    }
  }
  changed.NotifyAll();
}

void Server::Impl::close(Entry& e) {
  e.conn->Close();
  connDone(e.id);
}

// ---- Request threads ----

bool Server::Impl::runTask(std::function<void()> task) {
  std::vector<std::thread> reap;
  bool queued = false;
  {
    base::MutexLock lock(mu);
    reap.swap(finished);
    if (!workersEnd) {
      tasks.push_back(std::move(task));
      queued = true;
      if (tasks.size() <= idleWorkers) {
        work.NotifyOne();
      } else {
        try {
          uint64_t wid = nextWorker++;
          workers.emplace(wid,
                          std::thread([self = shared_from_this(), wid] { self->workerLoop(wid); }));
        } catch (const std::exception& ex) {
          base::Logf("httpx: cannot start a request thread: {}", ex.what());
          tasks.pop_back();
          queued = false;
        }
      }
    }
  }
  for (auto& t : reap) t.join();
  return queued;
}

void Server::Impl::workerLoop(uint64_t wid) {
  tlsServer = this;
  base::MutexLock lock(mu);
  for (;;) {
    while (tasks.empty() && !workersEnd && idleWorkers < kSpareWorkers) {
      ++idleWorkers;
      work.Wait(mu);
      --idleWorkers;
    }
    if (tasks.empty()) break;
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    lock.Unlock();
    task();
    task = nullptr;
    lock.Lock();
  }
  auto self = workers.find(wid);
  if (self != workers.end()) {
    finished.push_back(std::move(self->second));
    workers.erase(self);
  }
}

// A stream the kernel cannot wait on: its thread reads every head itself.
void Server::Impl::serveStream(const std::shared_ptr<Entry>& e) {
  tlsConn = e->id;
  // A refused connection gets no idle grace: its request is read only to answer it.
  const base::Duration firstByte = e->refusal != Refusal::kNone ? readHeader : idle;
  for (;;) {
    {
      base::MutexLock lock(mu);
      if (shuttingDown) break;
    }
    HeaderResult hr;
    try {
      hr = readRequestHeader(*e->parser, *e->in, *e->conn, firstByte, readHeader);
    } catch (const std::exception&) {
      hr = HeaderResult::kBad;
    }
    if (hr == HeaderResult::kGone) break;
    if (hr == HeaderResult::kTooLarge || hr == HeaderResult::kBad) {
      writeProtocolError(*e->conn, hr == HeaderResult::kTooLarge ? 431 : 400, writeStall);
      break;
    }
    if (e->refusal != Refusal::kNone) {
      (void)WriteWithStallLimit(*e->conn, refusalReply(e->refusal), writeStall);
      break;
    }
    if (int status = framingProblem(*e->parser)) {
      writeProtocolError(*e->conn, status, writeStall);
      break;
    }
    if (serveRequest(*e) == Next::kClose) break;
    try {
      e->parser = newParser();
    } catch (const std::exception&) {
      break;
    }
  }
  tlsConn = 0;
  close(*e);
}

// A connection whose head the I/O thread read: serves it and the requests that follow at once,
// then hands it back to wait for the next.
void Server::Impl::serveHeads(const std::shared_ptr<Entry>& e) {
  tlsConn = e->id;
  Next next = Next::kServe;
  while (next == Next::kServe) {
    next = serveRequest(*e);
    if (next != Next::kClose) next = nextHead(*e);
  }
  tlsConn = 0;
  if (next == Next::kWait) {
    e->in->Shrink();
    if (handToIo(e)) return;
  }
  close(*e);
}

// After a reply on a keep-alive connection: kServe when the next head is already there (or
// comes within the linger), kWait when the connection is to wait for it without a thread.
Server::Impl::Next Server::Impl::nextHead(Entry& e) {
  try {
    e.parser = newParser();
  } catch (const std::exception&) {
    return Next::kClose;
  }
  auto judge = [&](HeaderResult hr) {
    switch (hr) {
      case HeaderResult::kOk:
        if (int status = framingProblem(*e.parser)) {
          writeProtocolError(*e.conn, status, writeStall);
          return Next::kClose;
        }
        return Next::kServe;
      case HeaderResult::kTooLarge:
      case HeaderResult::kBad:
        writeProtocolError(*e.conn, hr == HeaderResult::kTooLarge ? 431 : 400, writeStall);
        return Next::kClose;
      default:
        return Next::kWait;
    }
  };
  try {
    HeaderResult hr = parsePending(*e.parser, *e.in);
    if (hr != HeaderResult::kPartial || !e.in->Pending().empty()) return judge(hr);
    if (linger <= base::Duration::zero()) return Next::kWait;
    {
      base::MutexLock lock(mu);
      if (shuttingDown || lingering >= kMaxLingering) return Next::kWait;
      ++lingering;
    }
    struct Slot {
      Impl& impl;
      ~Slot() {
        base::MutexLock lock(impl.mu);
        --impl.lingering;
      }
    };
    // A client that sends its next request right after the reply keeps its thread.
    base::Result<size_t> r = [&] {
      Slot slot{*this};
      e.conn->SetReadDeadline(SteadyClock::now() + linger);
      return e.in->Fill();
    }();
    if (!r) return r.error().Is(base::ErrorKind::kTimeout) ? Next::kWait : Next::kClose;
    if (*r == 0) return Next::kClose;
    return judge(parsePending(*e.parser, *e.in));
  } catch (const std::exception&) {
    writeProtocolError(*e.conn, 400, writeStall);
    return Next::kClose;
  }
}

std::optional<Server::Impl::HeadFraming> Server::Impl::readHead(Entry& entry, Request& req) {
  Parser& parser = *entry.parser;
  HeadFraming framing;
  try {
    parser.eager(true);
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = fmt::format("HTTP/{}.{}", msg.version() / 10, msg.version() % 10);
    for (const auto& f : msg) {
      req.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
    }
    framing.http11 = msg.version() >= 11;
    framing.keepAlive = parser.keep_alive();
    framing.keepAliveAsked = !framing.http11 && parser.keep_alive();
    if (parser.chunked()) {
      req.contentLength = -1;
    } else if (auto cl = parser.content_length()) {
      req.contentLength = static_cast<int64_t>(*cl);
    } else {
      req.contentLength = 0;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!splitTarget(req)) return std::nullopt;
  if (req.host.empty()) req.host = req.header.Get("Host");
  req.remoteAddr = entry.info->remoteAddr;
  req.conn = entry.info;
  return framing;
}

bool Server::Impl::runHandler(ResponseWriter& w, Request& req) {
  try {
    handler(w, req);
    return true;
  } catch (const std::exception& e) {
    base::Logf("httpx: handler for {} {} from {} failed: {}", req.method, req.rawPath,
               req.remoteAddr, e.what());
  } catch (...) {
    base::Logf("httpx: handler for {} {} from {} failed", req.method, req.rawPath,
               req.remoteAddr);
  }
  return false;
}

Server::Impl::Next Server::Impl::afterReply(Exchange& ex, InputBuffer& in, const Request& req) {
  if (!ex.bodyDone) {
    // The client has not sent a body it was never asked for.
    if (ex.expectContinue && !ex.continueSent) return Next::kClose;
    // Too long a rest is not worth reading; the rest is read under the body's own limits and
    // within the header limit.
    const uint64_t declared = req.contentLength >= 0 ? static_cast<uint64_t>(req.contentLength) : 0;
    if (req.contentLength >= 0 && declared - std::min(ex.bodyRead, declared) > kMaxDrain) {
      return Next::kClose;
    }
    ex.readLimit = deadlineAfter(readHeader);
    char scratch[kReadChunk];
    size_t drained = 0;
    while (drained <= kMaxDrain) {
      auto n = readBody(ex, in, scratch, sizeof scratch);
      if (!n || *n == 0) break;
      drained += *n;
    }
    if (!ex.bodyDone) return Next::kClose;
  }
  if (ex.bodyError) return Next::kClose;
  return Next::kServe;
}

// Serves the request whose head the parser holds.
Server::Impl::Next Server::Impl::serveRequest(Entry& entry) {
  Conn& conn = *entry.conn;
  InputBuffer& in = *entry.in;
  Parser& parser = *entry.parser;
  conn.SetReadDeadline(SteadyClock::time_point::max());
  Exchange ex(parser);
  ex.conn = &conn;
  ex.bodyStall = idle;
  ex.bodyTime = bodyTime;
  ex.bodyPerMiB = bodyPerMiB;

  Request req;
  const std::optional<HeadFraming> framing = readHead(entry, req);
  if (!framing) {
    writeProtocolError(conn, 400, writeStall);
    return Next::kClose;
  }
  ex.expectContinue = framing->http11 &&
                      base::EqualFoldASCII(base::TrimSpace(req.header.Get("Expect")), "100-continue");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  req.ctx = ctx;
  bool stopping;
  {
    base::MutexLock lock(mu);
    entry.cancel = cancel;
    stopping = shuttingDown;
  }
  if (stopping) cancel();

  detail::ResponseOptions ro;
  ro.http11 = framing->http11;
  ro.head = req.method == "HEAD";
  ro.keepAlive = framing->keepAlive;
  ro.keepAliveAsked = framing->keepAliveAsked;
  ro.writeStall = writeStall;
  ro.awaitingContinue = [&ex] { return ex.expectContinue && !ex.continueSent && !ex.bodyDone; };
  ServerResponse w(conn, std::move(ro));

  // Once the body is read, a hang-up of the client can only mean it went away.
  bool watching = false;
  ex.onBodyDone = [&, cancel = cancel] {
    if (watching) return;
    watching = true;
    conn.WatchClose([&w, cancel] {
      w.MarkClientGone();
      cancel();
    });
  };
  if (parser.is_done()) ex.markBodyDone();
  req.SetBody(std::make_shared<ParserBody>(ex, in));
  // "100 Continue" goes out only when the handler first reads the body, that is once it has
  // done the checks that need none; a request it refuses gets the refusal alone.
  if (ex.expectContinue && !parser.is_done()) {
    req.SetBeforeFirstRead([&] {
      if (w.Started() || ex.continueSent) return;
      ex.continueSent = true;
      if (auto st = WriteWithStallLimit(conn, "HTTP/1.1 100 Continue\r\n\r\n", writeStall); !st) {
        ex.bodyError = st.error();
      }
    });
  }

  const bool handled = runHandler(w, req);
  ex.onBodyDone = nullptr;
  if (watching) conn.StopWatchClose();
  cancel();
  // A drain that begins meanwhile still lets the reply's end go out.
  const bool finished = handled && w.Finish();
  bool last;  // the connection ends with this reply
  {
    base::MutexLock lock(mu);
    entry.cancel = nullptr;
    last = shuttingDown;
  }
  if (!finished) return Next::kClose;
  if (last || w.CloseAfter() || !framing->keepAlive) return Next::kClose;
  return afterReply(ex, in, req);
}

// ---- The I/O thread ----

bool Server::Impl::handToIo(const std::shared_ptr<Entry>& e) {
  base::MutexLock lock(mu);
  if (shuttingDown) return false;
  if (!ioThread.joinable()) {
    try {
      ioWork.emplace(io.get_executor());
      ioThread = std::thread([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& ex) {
            base::Logf("httpx: I/O thread: {}", ex.what());
          }
        }
      });
    } catch (const std::exception& ex) {
      base::Logf("httpx: cannot start the I/O thread: {}", ex.what());
      ioWork.reset();
      return false;
    }
  }
  asio::post(io, [this, e] { awaitHead(e); });
  return true;
}

// Starts waiting for a head (the first byte within the idle limit, unless part of the head is
// there already or the connection is refused).
void Server::Impl::awaitHead(const std::shared_ptr<Entry>& e) {
  if (e->ended) return;
  try {
    if (!e->socket) {
      e->socket.emplace(io);
      boost::system::error_code ec;
      e->socket->assign(e->conn->PollHandle(), ec);
      if (ec) {
        base::Logf("httpx: cannot wait for {}: {}", e->info->remoteAddr, ec.message());
        e->socket.reset();
        return endOnIo(e);
      }
    }
    if (!e->timer) e->timer.emplace(io);
  } catch (const std::exception& ex) {
    base::Logf("httpx: cannot wait for {}: {}", e->info->remoteAddr, ex.what());
    return endOnIo(e);
  }
  e->conn->SetReadDeadline(kPast);
  e->headStarted = !e->in->Pending().empty();
  armTimer(e, e->headStarted || e->refusal != Refusal::kNone ? readHeader : idle);
  pumpHead(e);
}

// Reads what has arrived until the head is complete or nothing more is there. The wait is
// edge-triggered: it is armed only once a read found nothing.
void Server::Impl::pumpHead(const std::shared_ptr<Entry>& e) {
  char scratch[kReadChunk];
  try {
    for (;;) {
      HeaderResult hr = parsePending(*e->parser, *e->in);
      if (hr == HeaderResult::kOk) return headArrived(e);
      if (hr == HeaderResult::kTooLarge) return replyAndEnd(e, protocolError(431));
      if (hr == HeaderResult::kBad) return replyAndEnd(e, protocolError(400));
      auto n = e->conn->Read(scratch, sizeof scratch);
      if (!n) {
        if (!n.error().Is(base::ErrorKind::kTimeout)) return endOnIo(e);
        e->socket->async_wait(asio::posix::stream_descriptor::wait_read,
                              [this, e](const boost::system::error_code& ec) {
                                if (e->ended || ec == asio::error::operation_aborted) return;
                                if (ec) return endOnIo(e);
                                pumpHead(e);
                              });
        return;
      }
      if (*n == 0) return endOnIo(e);
      e->in->Append(scratch, *n);
      if (!e->headStarted) {
        e->headStarted = true;
        armTimer(e, readHeader);
      }
    }
  } catch (const std::exception&) {
    replyAndEnd(e, protocolError(400));
  }
}

void Server::Impl::armTimer(const std::shared_ptr<Entry>& e, base::Duration limit) {
  const uint64_t round = ++e->timerRound;
  if (limit <= base::Duration::zero()) {
    e->timer->cancel();
    return;
  }
  e->timer->expires_after(limit);
  e->timer->async_wait([this, e, round](const boost::system::error_code& ec) {
    if (ec || e->ended || round != e->timerRound) return;
    endOnIo(e);
  });
}

void Server::Impl::headArrived(const std::shared_ptr<Entry>& e) {
  if (e->refusal != Refusal::kNone) return replyAndEnd(e, refusalReply(e->refusal));
  if (int status = framingProblem(*e->parser)) return replyAndEnd(e, protocolError(status));
  ++e->timerRound;
  e->timer.reset();
  // The request thread reads with its own waits; the descriptor stays the connection's.
  e->socket->release();
  e->socket.reset();
  if (!runTask([this, e] { serveHeads(e); })) {
    e->ended = true;
    close(*e);
  }
}

// Answers without waiting (a short reply fits the socket's buffer) and closes.
void Server::Impl::replyAndEnd(const std::shared_ptr<Entry>& e, const std::string& reply) {
  e->conn->SetWriteDeadline(kPast);
  (void)e->conn->Write(reply);
  endOnIo(e);
}

void Server::Impl::endOnIo(const std::shared_ptr<Entry>& e) {
  if (e->ended) return;
  e->ended = true;
  ++e->timerRound;
  e->timer.reset();
  if (e->socket) {
    // Out of the wait set before the connection closes its descriptor.
    e->socket->release();
    e->socket.reset();
  }
  close(*e);
}

size_t Server::Impl::drain(base::Duration limit) {
  std::vector<std::shared_ptr<Entry>> waiting;
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(mu);
    shuttingDown = true;
    // Listener::Close only marks and wakes; Serve removes its listener under this lock.
    for (Listener* l : listeners) l->Close();
    for (auto& [id, e] : conns) {
      if (e->cancel) {
        cancels.push_back(e->cancel);
      } else {
        waiting.push_back(e);
      }
    }
  }
  changed.NotifyAll();
  // A cancelled request ends what waits for more (a stream that outlives the end): what it
  // already has it still writes. A closed connection wakes whoever waits on it: a blocked
  // read or write, or the I/O thread.
  for (auto& c : cancels) c();
  for (auto& e : waiting) e->conn->Close();
  waiting.clear();

  // The handler that drains (a request of this server) does not wait for itself.
  const bool fromHandler = tlsServer == this && tlsConn != 0;
  const SteadyClock::time_point until = SteadyClock::now() + std::max(limit, base::Duration::zero());
  std::vector<std::shared_ptr<Entry>> left;
  {
    base::MutexLock lock(mu);
    while (!(conns.empty() || (fromHandler && conns.size() == 1 && conns.count(tlsConn) == 1))) {
      if (!changed.WaitUntil(mu, until)) break;
    }
    for (auto& [id, e] : conns) {
      if (!(fromHandler && id == tlsConn)) left.push_back(e);
    }
  }
  for (auto& e : left) e->conn->Close();
  return left.size();
}

void Server::Impl::shutdown() {
  (void)drain(base::Duration::zero());
  const bool fromHandler = tlsServer == this && tlsConn != 0;
  std::vector<std::thread> join;
  {
    base::MutexLock lock(mu);
    while (!(conns.empty() || (fromHandler && conns.size() == 1 && conns.count(tlsConn) == 1))) {
      changed.Wait(mu);
    }
    workersEnd = true;
    work.NotifyAll();
    for (auto& [wid, t] : workers) join.push_back(std::move(t));
    workers.clear();
    for (auto& t : finished) join.push_back(std::move(t));
    finished.clear();
  }
  // The I/O thread runs out of work once the last wait has been cancelled.
  std::thread io;
  {
    base::MutexLock lock(mu);
    ioWork.reset();
    io = std::move(ioThread);
  }
  if (io.joinable()) io.join();
  for (auto& t : join) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() { Shutdown(); }

base::Status Server::Serve(Listener& listener) {
  auto closed = [] { return base::Fail("http: Server closed", base::ErrorKind::kClosed); };
  const std::shared_ptr<Impl> impl = impl_;
  {
    base::MutexLock lock(impl->mu);
    if (impl->shuttingDown) return closed();
    impl->listeners.push_back(&listener);
  }
  auto unregister = [&] {
    base::MutexLock lock(impl->mu);
    auto& ls = impl->listeners;
    ls.erase(std::remove(ls.begin(), ls.end(), &listener), ls.end());
  };
  base::Duration backoff{0};
  for (;;) {
    auto c = listener.Accept();
    if (c) {
      backoff = base::Duration::zero();
      impl->spawn(std::move(*c), nullptr);
      continue;
    }
    base::MutexLock lock(impl->mu);
    if (impl->shuttingDown) {
      lock.Unlock();
      unregister();
      return closed();
    }
    const base::Error& err = c.error();
    if (err.Is(base::ErrorKind::kClosed) || err.Is(base::ErrorKind::kInvalid)) {
      lock.Unlock();
      unregister();
      return std::unexpected(err);
    }
    // Out of descriptors or memory for a moment: wait a little and go on.
    backoff = backoff == base::Duration::zero()
                  ? base::Duration(kMinAcceptBackoff)
                  : std::min<base::Duration>(backoff * 2, kMaxAcceptBackoff);
    base::Logf("httpx: accept: {}; retrying in {} ms", err.Message(),
               std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
    const auto until = base::DeadlineAfter(backoff);
    while (!impl->shuttingDown && impl->changed.WaitUntil(impl->mu, until)) {
    }
  }
}

void Server::ServeConn(std::unique_ptr<Conn> conn, std::shared_ptr<const ConnInfo> info) {
  impl_->spawn(std::move(conn), std::move(info));
}

void Server::Shutdown() { impl_->shutdown(); }

size_t Server::Drain(base::Duration limit) { return impl_->drain(limit); }

size_t Server::ActiveConnections() const {
  base::MutexLock lock(impl_->mu);
  return impl_->active;
}

}  // namespace quorvane::httpx
