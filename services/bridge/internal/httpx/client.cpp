#include "httpx/client.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "httpx/peer_address.h"
#include "httpx/url.h"

namespace quorvane::httpx {
namespace {

constexpr long kMaxRedirects = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One request's state, shared with curl's callbacks.
struct Transfer {
  const ClientRequest* req = nullptr;
  CURL* easy = nullptr;
  base::SteadyClock::time_point start;
  ClientResponse resp;
  int lastStatus = 0;       // status line of the response whose header is being read
  bool headDone = false;    // the final response's header is complete
  bool headDelivered = false;
  // Fetch: collect the body up to maxBody. Stream: hand pieces to the handlers.
  const StreamHandlers* handlers = nullptr;
  size_t maxBody = 0;
  bool capped = false;                 // Fetch stopped the transfer at its cap
  std::optional<base::Error> handlerErr;  // a handler's error stopped the transfer
  bool checkPeers = false;   // publicPeersOnly, and the connections go straight to the hosts
  std::string refusedPeer;   // the first local address a connection was refused to
};

// curl's socket maker: every socket close-on-exec, and with checkPeers none to a local address.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.checkPeers && LocalSockAddr(&addr->addr)) {
    if (t.refusedPeer.empty()) t.refusedPeer = SockAddrText(&addr->addr);
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Whether the environment names a proxy that curl may take for `url` (the variables curl reads;
// NO_PROXY is not weighed, so a listed host counts as proxied here).
bool environmentProxy(std::string_view url) {
  const bool https = base::EqualFoldASCII(url.substr(0, 6), "https:");
  const char* names[] = {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : nullptr,
                         "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    if (name == nullptr) continue;
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The first local address `host` resolves to, or "" when none does.
std::string localResolution(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return "";
  std::string found;
  for (addrinfo* a = list; a != nullptr && found.empty(); a = a->ai_next) {
    if (LocalSockAddr(a->ai_addr)) found = SockAddrText(a->ai_addr);
  }
  ::freeaddrinfo(list);
  return found;
}

base::Error refusedPeerError(const ClientRequest& req, const std::string& ip) {
  return base::Error(
      fmt::format("{} {}: refused to connect to the local or private address {}", req.method,
                  req.url, ip),
      base::ErrorKind::kInvalid);
}

// Whether the response whose header just ended is the one the caller gets (not an interim 1xx
// reply, nor a redirect that curl is about to follow).
bool isFinal(const Transfer& t) {
  if (t.lastStatus >= 100 && t.lastStatus < 200) return false;
  if (t.req->followRedirects && t.lastStatus >= 300 && t.lastStatus < 400 &&
      !t.resp.Header("Location").empty()) {
    return false;
  }
  return true;
}

base::Status deliverHead(Transfer& t) {
  if (t.headDelivered) return base::Ok();
  t.headDelivered = true;
  t.resp.status = static_cast<int>(t.lastStatus);
  curl_off_t len = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) len = -1;
  t.resp.contentLength = len < 0 ? -1 : static_cast<int64_t>(len);
  if (t.handlers == nullptr) {
    if (t.resp.contentLength > 0) {
      t.resp.body.reserve(
          static_cast<size_t>(std::min<int64_t>(t.resp.contentLength, static_cast<int64_t>(t.maxBody))));
    }
    return base::Ok();
  }
  if (t.handlers->onHead) return t.handlers->onHead(t.resp);
  return base::Ok();
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * n;
  std::string_view line(data, total);
  if (t.headDelivered) return total;  // trailer fields of a chunked body
  if (line.starts_with("HTTP/")) {
    // A new response begins (interim reply, redirect or the final one): only its fields count.
    t.resp.headers.clear();
    t.headDone = false;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.lastStatus = static_cast<int>(code);
    return total;
  }
  std::string_view bare = trimOWS(line);
  if (bare.empty()) {
    if (!isFinal(t)) return total;
    t.headDone = true;
    t.resp.headersAfter =
        std::chrono::duration_cast<base::Duration>(base::SteadyClock::now() - t.start);
    if (auto st = deliverHead(t); !st) {
      t.handlerErr = st.error();
      return 0;
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.resp.headers.empty()) {
    // An obsolete folded continuation line.
    auto& value = t.resp.headers.back().second;
    if (!value.empty()) value += ' ';
    value += std::string(bare);
    return total;
  }
  auto colon = bare.find(':');
  if (colon == std::string_view::npos) return total;
  t.resp.headers.emplace_back(std::string(bare.substr(0, colon)),
                              std::string(trimOWS(bare.substr(colon + 1))));
  return total;
}

size_t onBodyPiece(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * n;
  if (!t.headDelivered) {
    // A reply whose header never ended in the usual way (curl still delivers its body).
    if (auto st = deliverHead(t); !st) {
      t.handlerErr = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t.handlers == nullptr) {
    size_t room = t.maxBody - t.resp.body.size();
    if (total > room) {
      t.resp.body.append(data, room);
      t.resp.truncated = true;
      t.capped = true;
      return CURL_WRITEFUNC_ERROR;  // stop reading here
    }
    t.resp.body.append(data, total);
    return total;
  }
  if (t.handlers->onBody) {
    if (auto st = t.handlers->onBody(std::string_view(data, total)); !st) {
      t.handlerErr = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return total;
}

std::string secondsText(base::Duration d) {
  double s = std::chrono::duration<double>(d).count();
  return fmt::format("{:g}", s);
}

bool hasHeader(const ClientRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

base::Error curlError(const ClientRequest& req, CURLcode code, const char* errbuf) {
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return base::Error(fmt::format("{} {}: {}", req.method, req.url, reason));
}

// A line break in a field would start another field or the body: refuse it (the value is not
// named, it may be a secret).
base::Status checkHeaderFields(const ClientRequest& req) {
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Failf("{} {}: invalid header field {:?}", req.method, req.url, k);
    }
  }
  return base::Ok();
}

// With publicPeersOnly: a proxy connects by the host's name, so the name itself must not lead to
// a local address; without a proxy every connection's address is checked as it is made.
base::Status preparePeerCheck(const ClientRequest& req, Transfer& t) {
  if (!req.publicPeersOnly) return base::Ok();
  if (!environmentProxy(req.url)) {
    t.checkPeers = true;
    return base::Ok();
  }
  auto u = ParseURL(req.url);
  if (!u) return base::Failf("{} {}: invalid address", req.method, req.url);
  if (std::string ip = localResolution(u->hostname); !ip.empty()) {
    return base::Fail(refusedPeerError(req, ip));
  }
  return base::Ok();
}

// The address, protocols, redirects, certificate checks, time limit and callbacks.
void setTransferOptions(CURL* e, const ClientRequest& req, Transfer& t, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's reply is not the head
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
  if (req.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms < 1 ? 1 : ms));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyPiece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
}

// The method and body (POST, PUT and PATCH state a length even when it is zero); true when the
// request sends a body.
bool setMethodAndBody(CURL* e, const ClientRequest& req) {
  const bool sendsBody =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return sendsBody;
}

// The caller's fields, as given. curl's own "Expect: 100-continue" and the form content type
// that it adds to a body are left out unless the caller sets them.
std::unique_ptr<curl_slist, SlistDeleter> headerList(const ClientRequest& req, bool sendsBody) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str()); next != nullptr) list = next;
  };
  for (const auto& [k, v] : req.headers) {
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!hasHeader(req, "Expect")) add("Expect:");
  if (sendsBody && !hasHeader(req, "Content-Type")) add("Content-Type:");
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

// How the transfer loop ended: curl's result for the request, or why there is none.
struct TransferEnd {
  std::optional<CURLcode> result;
  std::optional<std::string> multiErr;
};

// Runs the added transfer until it is done, fails or `ctx` ends; a cancel of the context wakes
// the poll at once.
TransferEnd runTransfer(const base::ContextPtr& ctx, CURLM* multi, CURL* e) {
  std::atomic<bool> canceled{false};
  uint64_t hook = 0;
  if (ctx) {
    hook = ctx->OnDone([&canceled, multi] {
      canceled.store(true, std::memory_order_release);
      curl_multi_wakeup(multi);
    });
  }
  TransferEnd end;
  while (!canceled.load(std::memory_order_acquire)) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      end.multiErr = curl_multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) end.result = msg->data.result;
    }
    if (end.result || running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      end.multiErr = curl_multi_strerror(mc);
      break;
    }
  }
  if (ctx && hook != 0) ctx->RemoveOnDone(hook);
  return end;
}

// The ended transfer as the caller's response or error.
base::Result<ClientResponse> transferOutcome(const base::ContextPtr& ctx, const ClientRequest& req,
                                             Transfer& t, const TransferEnd& end,
                                             const char* errbuf) {
  if (!end.result) {
    if (ctx && ctx->Done()) return base::Fail(*ctx->Err());
    return base::Failf("{} {}: {}", req.method, req.url,
                       end.multiErr.value_or("transfer ended early"));
  }
  if (*end.result != CURLE_OK) {
    if (t.handlerErr) return base::Fail(*t.handlerErr);
    if (!t.refusedPeer.empty()) return base::Fail(refusedPeerError(req, t.refusedPeer));
    if (!(t.capped && *end.result == CURLE_WRITE_ERROR)) {
      if (*end.result == CURLE_OPERATION_TIMEDOUT && req.timeout.count() > 0) {
        return base::Fail(fmt::format("{} {}: timed out after {} s", req.method, req.url,
                                      secondsText(req.timeout)),
                          base::ErrorKind::kDeadlineExceeded);
      }
      return base::Fail(curlError(req, *end.result, errbuf));
    }
  }
  if (!t.headDelivered) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) t.lastStatus = static_cast<int>(code);
    if (!t.headDone) {
      t.resp.headersAfter =
          std::chrono::duration_cast<base::Duration>(base::SteadyClock::now() - t.start);
    }
    if (auto st = deliverHead(t); !st) return base::Fail(st.error());
  }
  if (char* eff = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) {
    t.resp.effectiveURL = eff;
  }
  return std::move(t.resp);
}

base::Result<ClientResponse> perform(const base::ContextPtr& ctx, const ClientRequest& req,
                                     const StreamHandlers* handlers, size_t maxBody) {
  globalInit();
  if (ctx && ctx->Done()) return base::Fail(*ctx->Err());
  if (auto st = checkHeaderFields(req); !st) return base::Fail(st.error());

  // Declared before the handles so that they outlive them.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  std::unique_ptr<curl_slist, SlistDeleter> fields;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::Failf("{} {}: cannot set up the request", req.method, req.url);
  t.req = &req;
  t.easy = easy.get();
  t.handlers = handlers;
  t.maxBody = maxBody;
  if (auto st = preparePeerCheck(req, t); !st) return base::Fail(st.error());

  CURL* e = easy.get();
  setTransferOptions(e, req, t, errbuf);
  fields = headerList(req, setMethodAndBody(e, req));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, fields.get());
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return base::Failf("{} {}: cannot set up the request", req.method, req.url);
  }

  t.start = base::SteadyClock::now();
  const TransferEnd end = runTransfer(ctx, multi.get(), e);
  curl_multi_remove_handle(multi.get(), e);
  return transferOutcome(ctx, req, t, end, errbuf);
}

}  // namespace

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

base::Result<ClientResponse> Fetch(const base::ContextPtr& ctx, const ClientRequest& req,
                                   size_t maxBody) {
  return perform(ctx, req, nullptr, maxBody);
}

base::Result<ClientResponse> Stream(const base::ContextPtr& ctx, const ClientRequest& req,
                                    const StreamHandlers& handlers) {
  return perform(ctx, req, &handlers, 0);
}

}  // namespace quorvane::httpx
