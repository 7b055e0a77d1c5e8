#include "httpx/server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/core.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/timing.h"
#include "httpx/server_response.h"

namespace quorvane::httpx {

namespace {

namespace http = boost::beast::http;
using Parser = http::request_parser<http::buffer_body>;
using detail::ServerResponse;
using detail::WriteWithStallLimit;

constexpr size_t kReadChunk = 16 * 1024;
// A body the handler left unread is read away up to this much to keep the connection.
constexpr size_t kMaxDrain = 256 * 1024;
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);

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
  base::Result<size_t> Fill() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto n = conn_.Read(buf_.data() + old, kReadChunk);
    buf_.resize(old + (n ? *n : 0));
    return n;
  }

 private:
  Conn& conn_;
  std::string buf_;
  size_t start_ = 0;
};

// One request on a connection, while it is parsed and served.
struct Exchange {
  Parser parser;
  bool bodyDone = false;
  std::optional<base::Error> bodyError;  // the body could not be read; the connection is spent
  bool expectContinue = false;
  bool continueSent = false;
  std::function<void()> onBodyDone;  // called once when the end of the body is reached
  // A body read that gets no byte for this long fails, so a client that stops sending in the
  // middle of its body cannot hold the connection's thread forever. <= 0: no limit.
  Conn* conn = nullptr;
  base::Duration bodyStall{0};

  void markBodyDone() {
    if (bodyDone) return;
    bodyDone = true;
    if (onBodyDone) onBodyDone();
  }
};

base::Result<size_t> readBody(Exchange& ex, InputBuffer& in, char* buf, size_t n) {
  if (ex.bodyError) return std::unexpected(*ex.bodyError);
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
      if (ex.conn != nullptr && ex.bodyStall > base::Duration::zero()) {
        ex.conn->SetReadDeadline(SteadyClock::now() + ex.bodyStall);
      }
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

enum class HeaderResult { kOk, kGone, kTooLarge, kBad };

HeaderResult readRequestHeader(Parser& parser, InputBuffer& in, Conn& conn, base::Duration firstByte,
                        base::Duration header) {
  if (in.Pending().empty()) {
    conn.SetReadDeadline(deadlineAfter(firstByte));
    auto r = in.Fill();
    if (!r || *r == 0) return HeaderResult::kGone;
  }
  conn.SetReadDeadline(deadlineAfter(header));
  for (;;) {
    std::string_view pending = in.Pending();
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    in.Consume(used);
    if (!ec && parser.is_header_done()) return HeaderResult::kOk;
    if (ec == http::error::header_limit) return HeaderResult::kTooLarge;
    if (ec && ec != http::error::need_more) return HeaderResult::kBad;
    auto r = in.Fill();
    if (!r || *r == 0) return HeaderResult::kGone;
  }
}

// A reply for a request that never reached a handler; the connection closes after it.
void writeProtocolError(Conn& conn, int status, std::string_view reason, base::Duration stall) {
  std::string text = fmt::format("{} {}", status, reason);
  (void)WriteWithStallLimit(
      conn,
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                  text, text),
      stall);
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

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Entry {
    uint64_t id = 0;
    std::shared_ptr<Conn> conn;
    std::shared_ptr<const ConnInfo> info;
    bool rejected = false;    // over the connection cap: answered 503
    base::CancelFunc cancel;  // the running request's; guarded by Impl::mu
  };

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    const auto& t = base::Timing();
    readHeader = resolveLimit(o.readHeaderTimeout, t.httpReadHeader);
    idle = resolveLimit(o.idleTimeout, t.httpIdle);
    writeStall = resolveLimit(o.writeStallTimeout, t.httpWriteStall);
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
    for (auto& t : finished) settle(t);
    for (auto& [id, t] : threads) settle(t);
  }

  void spawn(std::unique_ptr<Conn> c, std::shared_ptr<const ConnInfo> info);
  void serveConn(Entry& e);
  void connDone(uint64_t id);
  void shutdown();

  const Handler handler;
  const ServerOptions opts;
  base::Duration readHeader{0}, idle{0}, writeStall{0};  // <= 0: no limit

  mutable std::mutex mu;  // guards every field below
  std::condition_variable changed;  // a connection ended, or shutdown began
  bool shuttingDown = false;
  uint64_t nextId = 1;
  std::vector<Listener*> listeners;  // those of running Serve calls
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> conns;
  size_t active = 0;  // conns that are not rejected
  std::unordered_map<uint64_t, std::thread> threads;
  std::vector<std::thread> finished;  // threads whose connection ended, still to be joined
};

namespace {
// The server and connection that the current thread serves, so that Shutdown called from a
// handler does not wait for itself.
thread_local const void* tlsServer = nullptr;
thread_local uint64_t tlsConn = 0;
}  // namespace

void Server::Impl::spawn(std::unique_ptr<Conn> c, std::shared_ptr<const ConnInfo> info) {
  std::shared_ptr<Conn> conn(std::move(c));
  if (!info) {
    auto made = std::make_shared<ConnInfo>();
    made->remoteAddr = conn->RemoteAddr();
    made->localAddr = conn->LocalAddr();
    info = std::move(made);
  }
  std::vector<std::thread> reap;
  {
    std::lock_guard lock(mu);
    reap.swap(finished);
    if (!shuttingDown) {
      auto e = std::make_shared<Entry>();
      e->id = nextId++;
      e->conn = conn;
      e->info = std::move(info);
      e->rejected = active >= opts.maxConnections;
      try {
        std::thread t([self = shared_from_this(), e] {
          tlsServer = self.get();
          tlsConn = e->id;
          self->serveConn(*e);
          self->connDone(e->id);
        });
        conns.emplace(e->id, e);
        if (!e->rejected) ++active;
        threads.emplace(e->id, std::move(t));
        conn = nullptr;
      } catch (const std::exception& ex) {
        base::Logf("httpx: cannot serve connection from {}: {}", conn->RemoteAddr(), ex.what());
      }
    }
  }
  if (conn) conn->Close();
  for (auto& t : reap) t.join();
}

void Server::Impl::connDone(uint64_t id) {
  {
    std::lock_guard lock(mu);
    auto e = conns.find(id);
    if (e != conns.end()) {
      if (!e->second->rejected) --active;
      conns.erase(e);
    }
    auto t = threads.find(id);
    if (t != threads.end()) {
      finished.push_back(std::move(t->second));
      threads.erase(t);
    }
  }
  changed.notify_all();
}

void Server::Impl::serveConn(Entry& entry) {
  Conn& conn = *entry.conn;
  InputBuffer in(conn);
  // A rejected connection gets no idle grace: its request is read only to answer it.
  const base::Duration firstByte = entry.rejected ? readHeader : idle;

  for (;;) {
    {
      std::lock_guard lock(mu);
      if (shuttingDown) break;
    }
    Exchange ex;
    ex.conn = &conn;
    ex.bodyStall = idle;
    Parser& parser = ex.parser;
    try {
      parser.header_limit(static_cast<std::uint32_t>(
          std::min<size_t>(opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
      parser.body_limit(boost::none);  // handlers set their own limits
    } catch (const std::exception&) {
      break;
    }

    HeaderResult hr;
    try {
      hr = readRequestHeader(parser, in, conn, firstByte, readHeader);
    } catch (const std::exception&) {
      hr = HeaderResult::kBad;
    }
    if (hr == HeaderResult::kGone) break;
    if (hr == HeaderResult::kTooLarge) {
      writeProtocolError(conn, 431, "Request Header Fields Too Large", writeStall);
      break;
    }
    if (hr == HeaderResult::kBad) {
      writeProtocolError(conn, 400, "Bad Request", writeStall);
      break;
    }
    conn.SetReadDeadline(SteadyClock::time_point::max());
    parser.eager(true);

    Request req;
    bool http11 = false;
    bool keepAlive = false;
    bool keepAliveAsked = false;
    try {
      const auto& msg = parser.get();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.proto = fmt::format("HTTP/{}.{}", msg.version() / 10, msg.version() % 10);
      for (const auto& f : msg) {
        req.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                       std::string_view(f.value().data(), f.value().size()));
      }
      http11 = msg.version() >= 11;
      keepAlive = parser.keep_alive() && !entry.rejected;
      keepAliveAsked = !http11 && parser.keep_alive();
      if (parser.chunked()) {
        req.contentLength = -1;
      } else if (auto cl = parser.content_length()) {
        req.contentLength = static_cast<int64_t>(*cl);
      } else {
        req.contentLength = 0;
      }
    } catch (const std::exception&) {
      writeProtocolError(conn, 400, "Bad Request", writeStall);
      break;
    }
    if (!splitTarget(req)) {
      writeProtocolError(conn, 400, "Bad Request", writeStall);
      break;
    }
    if (req.host.empty()) req.host = req.header.Get("Host");
    req.remoteAddr = entry.info->remoteAddr;
    req.conn = entry.info;
    ex.expectContinue =
        http11 && base::EqualFoldASCII(base::TrimSpace(req.header.Get("Expect")), "100-continue");

    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    req.ctx = ctx;
    bool stopping;
    {
      std::lock_guard lock(mu);
      entry.cancel = cancel;
      stopping = shuttingDown;
    }
    if (stopping) cancel();

    detail::ResponseOptions ro;
    ro.http11 = http11;
    ro.head = req.method == "HEAD";
    ro.keepAlive = keepAlive;
    ro.keepAliveAsked = keepAliveAsked;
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
    if (ex.expectContinue && !parser.is_done()) {
      req.SetBeforeFirstRead([&] {
        if (w.Started() || ex.continueSent) return;
        ex.continueSent = true;
        if (auto st = WriteWithStallLimit(conn, "HTTP/1.1 100 Continue\r\n\r\n", writeStall); !st) {
          ex.bodyError = st.error();
        }
      });
    }

    bool handlerFailed = false;
    try {
      if (entry.rejected) {
        WriteTextError(w, 503, "Service Unavailable");
      } else {
        handler(w, req);
      }
    } catch (const std::exception& e) {
      base::Logf("httpx: handler for {} {} from {} failed: {}", req.method, req.rawPath,
                 req.remoteAddr, e.what());
      handlerFailed = true;
    } catch (...) {
      base::Logf("httpx: handler for {} {} from {} failed", req.method, req.rawPath,
                 req.remoteAddr);
      handlerFailed = true;
    }
    ex.onBodyDone = nullptr;
    if (watching) conn.StopWatchClose();
    cancel();
    {
      std::lock_guard lock(mu);
      entry.cancel = nullptr;
    }
    if (handlerFailed) break;
    if (!w.Finish()) break;
    if (w.CloseAfter() || !keepAlive) break;

    if (!ex.bodyDone) {
      // The client has not sent a body it was never asked for.
      if (ex.expectContinue && !ex.continueSent) break;
      conn.SetReadDeadline(deadlineAfter(readHeader));
      char scratch[kReadChunk];
      size_t drained = 0;
      while (drained <= kMaxDrain) {
        auto n = readBody(ex, in, scratch, sizeof scratch);
        if (!n || *n == 0) break;
        drained += *n;
      }
      if (!ex.bodyDone) break;
    }
    if (ex.bodyError) break;
  }
  conn.Close();
}

void Server::Impl::shutdown() {
  std::vector<std::shared_ptr<Entry>> entries;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    // Listener::Close only marks and wakes; Serve removes its listener under this lock.
    for (Listener* l : listeners) l->Close();
    for (auto& [id, e] : conns) {
      entries.push_back(e);
      if (e->cancel) cancels.push_back(e->cancel);
    }
  }
  changed.notify_all();
  for (auto& c : cancels) c();
  for (auto& e : entries) e->conn->Close();

  const bool fromHandler = tlsServer == this;
  std::vector<std::thread> join;
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] {
      return conns.empty() || (fromHandler && conns.size() == 1 && conns.count(tlsConn) == 1);
    });
    join.swap(finished);
  }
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
    std::lock_guard lock(impl->mu);
    if (impl->shuttingDown) return closed();
    impl->listeners.push_back(&listener);
  }
  auto unregister = [&] {
    std::lock_guard lock(impl->mu);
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
    std::unique_lock lock(impl->mu);
    if (impl->shuttingDown) {
      lock.unlock();
      unregister();
      return closed();
    }
    const base::Error& err = c.error();
    if (err.Is(base::ErrorKind::kClosed) || err.Is(base::ErrorKind::kInvalid)) {
      lock.unlock();
      unregister();
      return std::unexpected(err);
    }
    // Out of descriptors or memory for a moment: wait a little and go on.
    backoff = backoff == base::Duration::zero()
                  ? base::Duration(kMinAcceptBackoff)
                  : std::min<base::Duration>(backoff * 2, kMaxAcceptBackoff);
    base::Logf("httpx: accept: {}; retrying in {} ms", err.Message(),
               std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
    impl->changed.wait_for(lock, backoff, [&] { return impl->shuttingDown; });
  }
}

void Server::ServeConn(std::unique_ptr<Conn> conn, std::shared_ptr<const ConnInfo> info) {
  impl_->spawn(std::move(conn), std::move(info));
}

void Server::Shutdown() { impl_->shutdown(); }

size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

}  // namespace quorvane::httpx
