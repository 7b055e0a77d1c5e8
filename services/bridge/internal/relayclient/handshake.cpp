#include "relayclient/handshake.h"

#include <charconv>
#include <cstring>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/core.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "httpx/url.h"

namespace quorvane::relayclient {
namespace {

namespace http = boost::beast::http;
using base::SteadyClock;

// The answer is read in pieces of this size, as through a 4096-byte buffered reader.
constexpr size_t kReadPiece = 4096;
constexpr size_t kMaxAnswerHeader = 64 * 1024;

// A connection whose first reads come from bytes already received; everything else goes to the
// connection itself.
class BufferedConn final : public httpx::Conn {
 public:
  BufferedConn(std::shared_ptr<httpx::Conn> conn, std::string pending)
      : conn_(std::move(conn)), pending_(std::move(pending)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    {
      base::MutexLock lock(mu_);
      if (start_ < pending_.size()) {
        size_t k = std::min(n, pending_.size() - start_);
        std::memcpy(buf, pending_.data() + start_, k);
        start_ += k;
        if (start_ == pending_.size()) {
          pending_.clear();
          pending_.shrink_to_fit();
          start_ = 0;
        }
        return k;
      }
    }
    return conn_->Read(buf, n);
  }
  base::Status Write(std::string_view data) override { return conn_->Write(data); }
  void SetReadDeadline(SteadyClock::time_point d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(SteadyClock::time_point d) override { conn_->SetWriteDeadline(d); }
  void Close() override { conn_->Close(); }
  void WatchClose(std::function<void()> fn) override { conn_->WatchClose(std::move(fn)); }
  void StopWatchClose() override { conn_->StopWatchClose(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  const std::shared_ptr<httpx::Conn> conn_;
  base::Mutex mu_;
  std::string pending_ GUARDED_BY(mu_);
  size_t start_ GUARDED_BY(mu_) = 0;
};

}  // namespace

base::Result<Target> ParseTarget(std::string_view raw) {
  std::string_view url = base::TrimSpace(raw);
  auto invalid = [&] { return base::Failf("invalid relay url: {}", url); };
  auto u = httpx::ParseURL(url);
  // A colon without a port behind it ("h:", "h:port") is no usable address either.
  if (!u || u->hostname.empty() || u->host.back() == ':') return invalid();
  Target t;
  t.tls = base::EqualFoldASCII(u->scheme, "https");
  t.host = u->host;
  t.dialHost = u->hostname;
  t.serverName = u->hostname;
  if (u->port.empty()) {
    // Also for an IPv6 literal such as [2001:db8::1]: the scheme's port.
    t.port = t.tls ? 443 : 80;
  } else {
    const std::string& p = u->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), t.port);
    if (ec != std::errc() || end != p.data() + p.size() || t.port < 1 || t.port > 65535) {
      return invalid();
    }
  }
  return t;
}

base::Status CheckSecret(std::string_view secret) {
  for (unsigned char c : secret) {
    if (c < 0x20 || c == 0x7f) {
      return base::Fail("relay secret must not contain control characters");
    }
  }
  return base::Ok();
}

base::Result<std::string> HandshakeRequest(const Target& t, std::string_view nodeID,
                                           std::string_view secret) {
  // A line break would end the field and start another one (or a second request) of the
  // relay's reading.
  constexpr std::string_view kBreaks("\r\n\0", 3);
  if (t.host.find_first_of(kBreaks) != std::string::npos) {
    return base::Fail("relay handshake: Host holds a line break or NUL");
  }
  if (secret.find_first_of(kBreaks) != std::string_view::npos) {
    return base::Fail("relay handshake: X-Relay-Secret holds a line break or NUL");
  }
  return fmt::format(
      "POST /_bridge/connect?node={} HTTP/1.1\r\nHost: {}\r\nUpgrade: quorvane-relay\r\n"
      "Connection: Upgrade\r\nX-Relay-Secret: {}\r\n\r\n",
      httpx::QueryEscape(nodeID), t.host, secret);
}

base::Result<std::unique_ptr<httpx::Conn>> Dial(const base::ContextPtr& ctx, const Target& t,
                                                base::Duration timeout,
                                                base::TaskGroup& background) {
  struct Attempt {
    base::Mutex mu;
    base::CondVar cv;
    bool finished GUARDED_BY(mu) = false;
    bool abandoned GUARDED_BY(mu) = false;
    base::Result<std::unique_ptr<httpx::Conn>> result GUARDED_BY(mu) =
        base::Fail("relay dial did not run");
  };
  auto a = std::make_shared<Attempt>();
  const bool started = background.Go([a, t, timeout] {
    const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
    auto c = httpx::DialTCP(t.dialHost, t.port, timeout);
    if (c && t.tls) c = StartTLS(std::move(*c), t.serverName, deadline);
    base::MutexLock lock(a->mu);
    a->finished = true;
    if (a->abandoned) {
      lock.Unlock();
      return;  // the connection, if any, is dropped here
    }
    a->result = std::move(c);
    lock.Unlock();
    a->cv.NotifyAll();
  });
  if (!started) return base::Fail("relay dial: no thread could be made");
  uint64_t hook = ctx->OnDone([a] {
    { base::MutexLock lock(a->mu); }
    a->cv.NotifyAll();
  });
  base::Result<std::unique_ptr<httpx::Conn>> out = base::Fail(base::Error::Canceled());
  {
    base::MutexLock lock(a->mu);
    while (!a->finished && !ctx->Done()) a->cv.Wait(a->mu);
    if (a->finished) {
      out = std::move(a->result);
    } else {
      a->abandoned = true;
      out = base::Fail(ctx->Err().value_or(base::Error::Canceled()));
    }
  }
  if (hook != 0) ctx->RemoveOnDone(hook);
  return out;
}

base::Result<std::string> Upgrade(httpx::Conn& conn, const Target& t, std::string_view nodeID,
                                  std::string_view secret, base::Duration timeout) {
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  conn.SetWriteDeadline(deadline);
  conn.SetReadDeadline(deadline);
  auto request = HandshakeRequest(t, nodeID, secret);
  if (!request) return base::Fail(request.error());
  if (auto st = conn.Write(*request); !st) return base::Fail(st.error());

  http::response_parser<http::empty_body> parser;
  std::string buf;
  size_t used = 0;
  try {
    parser.header_limit(static_cast<std::uint32_t>(kMaxAnswerHeader));
    for (;;) {
      if (buf.size() >= kMaxAnswerHeader) {
        return base::Fail("relay handshake: answer header too large");
      }
      const size_t old = buf.size();
      buf.resize(old + kReadPiece);
      auto n = conn.Read(buf.data() + old, kReadPiece);
      buf.resize(old + (n ? *n : 0));
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail("relay handshake: unexpected EOF", base::ErrorKind::kClosed);
      boost::system::error_code ec;
      used += parser.put(boost::asio::const_buffer(buf.data() + used, buf.size() - used), ec);
      if (ec == http::error::need_more) continue;
      if (ec && !parser.is_header_done()) {
        return base::Failf("relay handshake: malformed HTTP response: {}", ec.message());
      }
      if (parser.is_header_done()) break;
    }
  } catch (const std::exception& e) {
    return base::Failf("relay handshake: {}", e.what());
  }
  const int status = parser.get().result_int();
  if (status != 101) return base::Failf("relay rejected handshake: HTTP {}", status);

  conn.SetReadDeadline(SteadyClock::time_point::max());
  conn.SetWriteDeadline(SteadyClock::time_point::max());
  return buf.substr(used);
}

std::unique_ptr<httpx::Conn> WithPending(std::shared_ptr<httpx::Conn> conn, std::string pending) {
  return std::make_unique<BufferedConn>(std::move(conn), std::move(pending));
}

}  // namespace quorvane::relayclient
