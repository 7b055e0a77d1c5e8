#include "httpx/server_response.h"

#include <charconv>
#include <ctime>

#include <boost/beast/http/status.hpp>
#include <fmt/core.h>

#include "base/log.h"
#include "base/strings.h"

namespace quorvane::httpx::detail {

namespace {

constexpr size_t kWriteSlice = 64 * 1024;
constexpr size_t kSeparateBodyFrom = 16 * 1024;  // larger pieces are not copied behind the head

// RFC 1123 time in GMT, without the locale's help (a GUI may have set one).
// The Date field's text, written again only when the second changes (one copy per thread).
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    text = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    shown = now;
  }
  return text;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Field values may hold text from outside; a line break in one must not start a new field.
void appendFieldValue(std::string& out, std::string_view value) {
  const size_t from = out.size();
  out.append(value);
  if (value.find_first_of("\r\n") == std::string_view::npos) return;
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [field, v] : h.All()) {
    if (!base::EqualFoldASCII(field, name)) continue;
    for (const auto& part : base::Split(v, ',')) {
      if (base::EqualFoldASCII(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

std::string reasonPhrase(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason.front() == '<') return fmt::format("status code {}", status);
  return std::string(reason.data(), reason.size());
}

}  // namespace

base::Status WriteWithStallLimit(Conn& conn, std::string_view data, base::Duration stall) {
  while (!data.empty()) {
    std::string_view slice = data.substr(0, kWriteSlice);
    conn.SetWriteDeadline(stall > base::Duration::zero() ? SteadyClock::now() + stall
                                                         : SteadyClock::time_point::max());
    auto st = conn.Write(slice);
    if (!st) {
      const base::Error& e = st.error();
      auto kind = e.Is(base::ErrorKind::kTimeout) ? base::ErrorKind::kTimeout
                                                   : base::ErrorKind::kClosed;
      return base::Fail(e.Message(), kind);
    }
    data.remove_prefix(slice.size());
  }
  return base::Ok();
}

ServerResponse::ServerResponse(Conn& conn, ResponseOptions opts)
    : conn_(conn), opts_(std::move(opts)) {}

bool ServerResponse::bodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

void ServerResponse::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    base::Logf("httpx: invalid status code {} written; answering 500", status);
    status = 500;
  }
  status_ = status;
  sent_ = header_;
  std::string cl = sent_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declaredLength_ = v;
    } else {
      base::Logf("httpx: ignoring invalid Content-Length \"{}\" set by a handler", cl);
      sent_.Del("Content-Length");
    }
  }
}

std::string ServerResponse::head(bool final) {
  // The head is written once, and the header as sent is not read after it.
  Headers h = std::move(sent_);
  h.Del("Transfer-Encoding");  // the framing is ours to choose
  const bool allowed = bodyAllowed();
  if (!allowed) {
    h.Del("Content-Length");
    framing_ = Framing::kNone;
  } else if (opts_.head) {
    framing_ = Framing::kNone;
    if (final && declaredLength_ < 0 && written_ > 0) {
      h.Set("Content-Length", std::to_string(written_));
    }
  } else if (declaredLength_ >= 0) {
    framing_ = Framing::kLength;
  } else if (final) {
    framing_ = Framing::kLength;
    h.Set("Content-Length", std::to_string(buf_.size()));
  } else if (opts_.http11) {
    framing_ = Framing::kChunked;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::kUntilClose;
    closeAfter_ = true;
  }
  if (allowed && written_ > 0 && !h.Has("Content-Type")) {
    h.Set("Content-Type", "text/plain; charset=utf-8");
  }
  if (!h.Has("Date")) h.Set("Date", httpDate());

  const bool handlerClose = hasToken(h, "Connection", "close");
  if (handlerClose || !opts_.keepAlive || (opts_.awaitingContinue && opts_.awaitingContinue())) {
    closeAfter_ = true;
  }
  if (closeAfter_) {
    if (opts_.http11 && !handlerClose) h.Set("Connection", "close");
  } else if (!opts_.http11 && opts_.keepAliveAsked) {
    h.Set("Connection", "keep-alive");
  }

  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", opts_.http11 ? 1 : 0, status_,
                                reasonPhrase(status_));
  size_t size = out.size() + 2;
  for (const auto& [name, value] : h.All()) size += name.size() + value.size() + 4;
  out.reserve(size);
  for (const auto& [name, value] : h.All()) {
    if (!validFieldName(name)) continue;
    out += name;
    out += ": ";
    appendFieldValue(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

base::Status ServerResponse::fail(base::Error err) {
  failed_ = err;
  closeAfter_ = true;
  return std::unexpected(std::move(err));
}

base::Status ServerResponse::send(std::string_view piece, bool last) {
  std::string prefix;
  if (!headSent_) {
    prefix = head(last);
    headSent_ = true;
  }
  std::string suffix;
  switch (framing_) {
    case Framing::kChunked:
      if (!piece.empty()) {
        prefix += fmt::format("{:x}\r\n", piece.size());
        suffix = "\r\n";
      }
      if (last) suffix += "0\r\n\r\n";
      break;
    case Framing::kLength:
    case Framing::kUntilClose:
      break;
    case Framing::kNone:
      piece = {};
      break;
  }
  base::Status st;
  if (piece.size() >= kSeparateBodyFrom) {
    st = WriteWithStallLimit(conn_, prefix, opts_.writeStall);
    if (st) st = WriteWithStallLimit(conn_, piece, opts_.writeStall);
    if (st) st = WriteWithStallLimit(conn_, suffix, opts_.writeStall);
  } else {
    prefix.append(piece);
    prefix.append(suffix);
    st = WriteWithStallLimit(conn_, prefix, opts_.writeStall);
  }
  if (!st) return fail(st.error());
  return base::Ok();
}

base::Status ServerResponse::Write(std::string_view data) {
  if (failed_) return std::unexpected(*failed_);
  if (clientGone_.load()) {
    return fail(base::Error("http: the client closed the connection", base::ErrorKind::kClosed));
  }
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed()) {
    return base::Fail("http: request method or response status code does not allow body",
                      base::ErrorKind::kInvalid);
  }
  if (data.empty()) return base::Ok();
  if (declaredLength_ >= 0 && written_ + data.size() > static_cast<uint64_t>(declaredLength_)) {
    return base::Fail("http: wrote more than the declared Content-Length",
                      base::ErrorKind::kInvalid);
  }
  written_ += data.size();
  if (opts_.head) return base::Ok();
  if (buf_.size() + data.size() <= kBufferSize) {
    buf_.append(data);
    return base::Ok();
  }
  if (buf_.empty()) return send(data, false);
  buf_.append(data);
  auto st = send(buf_, false);
  buf_.clear();
  return st;
}

base::Status ServerResponse::Flush() {
  if (failed_) return std::unexpected(*failed_);
  if (clientGone_.load()) {
    return fail(base::Error("http: the client closed the connection", base::ErrorKind::kClosed));
  }
  if (status_ == 0) WriteHeader(200);
  if (headSent_ && buf_.empty()) return base::Ok();
  auto st = send(buf_, false);
  buf_.clear();
  return st;
}

base::Status ServerResponse::Finish() {
  if (failed_) return std::unexpected(*failed_);
  if (clientGone_.load()) {
    return fail(base::Error("http: the client closed the connection", base::ErrorKind::kClosed));
  }
  if (status_ == 0) WriteHeader(200);
  auto st = send(buf_, true);
  buf_.clear();
  if (!st) return st;
  // A reply shorter than its declared length leaves the client waiting for the rest.
  if (framing_ == Framing::kLength && declaredLength_ >= 0 &&
      written_ < static_cast<uint64_t>(declaredLength_)) {
    closeAfter_ = true;
  }
  return base::Ok();
}

}  // namespace quorvane::httpx::detail
