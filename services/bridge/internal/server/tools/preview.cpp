#include "server/tools/preview.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <fmt/core.h>

#include "base/strings.h"
#include "base/timing.h"
#include "httpx/url.h"
#include "server/tools/texts.h"

namespace quorvane::server {
namespace {

constexpr int kRefusedPorts[] = {2375, 2376, 2379, 3306, 3389, 5432,  5900,  5984, 6379,
                                 6443, 8500, 9090, 9097, 9200, 11211, 11434, 27017};

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// Request headers the device may not set: the transport's own and the hop-by-hop ones.
bool droppedRequestHeader(std::string_view lower) {
  static const std::set<std::string, std::less<>> kDropped = {
      "host",       "content-length", "connection", "accept-encoding",    "keep-alive",
      "proxy-connection", "proxy-authenticate", "proxy-authorization", "te", "trailer",
      "transfer-encoding", "upgrade"};
  return kDropped.count(lower) > 0;
}

bool droppedResponseHeader(std::string_view lower) {
  return lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
         lower == "content-encoding";
}

// The path as it goes on the request line: bytes that may not appear there raw are escaped.
base::Result<std::string> requestPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
    if (c == ' ' || c >= 0x80 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct ExchangeState {
  const base::ContextPtr* ctx;
  std::vector<std::pair<std::string, std::string>> headers;  // raw, in order
  bool headerDone = false;
  PreviewBody body;
  bool tooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<ExchangeState*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::StartsWith(line, "HTTP/")) {
    // A new status line (after an informational 1xx): its headers start afresh.
    st->headers.clear();
    st->headerDone = false;
  } else if (line.empty()) {
    st->headerDone = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !st->headers.empty()) {
    st->headers.back().second += " " + std::string(base::TrimSpace(line));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    st->headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<ExchangeState*>(user);
  size_t len = size * n;
  if (st->body.size + len > kPreviewBodyLimit) {
    st->tooLarge = true;
    return 0;  // ends the transfer
  }
  st->body.Append({data, len});
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<ExchangeState*>(user);
  return (*st->ctx && (*st->ctx)->Done()) ? 1 : 0;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void PreviewBody::Append(std::string_view data) {
  size += data.size();
  while (!data.empty()) {
    if (blocks.empty() || blocks.back().size() == kPreviewBodyBlock) {
      blocks.emplace_back().reserve(kPreviewBodyBlock);
    }
    std::string& last = blocks.back();
    const size_t take = std::min(data.size(), kPreviewBodyBlock - last.size());
    last.append(data.substr(0, take));
    data.remove_prefix(take);
  }
}

std::string PreviewBody::Joined() const {
  std::string out;
  out.reserve(size);
  for (const auto& b : blocks) out += b;
  return out;
}

PreviewSlots::Slot& PreviewSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release(device_);
    owner_ = std::exchange(other.owner_, nullptr);
    device_ = std::move(other.device_);
  }
  return *this;
}

PreviewSlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->release(device_);
}

std::optional<PreviewSlots::Slot> PreviewSlots::Acquire(const std::string& device,
                                                        const base::ContextPtr& ctx,
                                                        base::Duration wait) {
  const auto until = base::SteadyClock::now() + wait;
  // The request's end wakes the wait; the callback takes the lock so that it cannot slip in
  // between the wait's look at the context and its sleep.
  const uint64_t hook = ctx ? ctx->OnDone([this] {
    base::MutexLock lock(mu_);
    freed_.NotifyAll();
  })
                            : 0;
  std::optional<Slot> slot;
  {
    base::MutexLock lock(mu_);
    while (!roomLocked(device) && !(ctx && ctx->Done())) {
      if (!freed_.WaitUntil(mu_, until)) break;
    }
    if (roomLocked(device) && !(ctx && ctx->Done())) {
      ++held_[device];
      ++total_;
      slot.emplace(this, device);
    }
  }
  if (hook != 0) ctx->RemoveOnDone(hook);
  return slot;
}

bool PreviewSlots::roomLocked(const std::string& device) {
  auto it = held_.find(device);
  return total_ < inAll_ && (it == held_.end() || it->second < perDevice_);
}

void PreviewSlots::release(const std::string& device) {
  {
    base::MutexLock lock(mu_);
    if (auto it = held_.find(device); it != held_.end() && --it->second == 0) held_.erase(it);
    --total_;
  }
  freed_.NotifyAll();
}

base::Status checkPreviewPort(int port, int listenPort) {
  if (port < 1024 || port > 65535) {
    return base::Failf(texts::kPreviewPortRange, port);
  }
  if (port == listenPort || port == kDefaultBridgePort) {
    return base::Failf(texts::kPreviewOwnPort, port);
  }
  if (std::find(std::begin(kRefusedPorts), std::end(kRefusedPorts), port) !=
      std::end(kRefusedPorts)) {
    return base::Failf(texts::kPreviewBlockedPort, port);
  }
  return base::Ok();
}

std::string normalizePreviewPath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

std::string rewritePreviewLocation(std::string_view location, int port) {
  auto u = httpx::ParseURL(location);
  if (!u) return std::string(location);
  std::string host = base::ToLowerASCII(u->hostname);
  if ((host != "127.0.0.1" && host != "localhost" && host != "::1") ||
      u->port != std::to_string(port)) {
    return std::string(location);
  }
  // The path goes back as a reference on the device's side, where "//host/x" (also spelt with
  // a backslash, or with a tab or line break between, which browsers drop) names another host.
  // The leading run of slashes therefore becomes one: the result stays on the preview.
  std::string_view rest = u->rawPath;
  rest.remove_prefix(std::min(rest.find_first_not_of("/\\\t\r\n"), rest.size()));
  std::string out = "/";
  out += rest;
  if (!u->rawQuery.empty()) out += "?" + u->rawQuery;
  if (!u->fragment.empty()) out += "#" + u->fragment;
  return out;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

namespace {

std::unexpected<PreviewError> previewFail(PreviewFailure kind, std::string message) {
  return std::unexpected(PreviewError{kind, std::move(message)});
}

// The device's headers as they go to the local server, checked before anything is sent; later
// values of one name replace earlier ones.
std::expected<std::vector<std::pair<std::string, std::string>>, PreviewError> outgoingHeaders(
    const PreviewRequest& req) {
  std::vector<std::pair<std::string, std::string>> send;
  for (const auto& [rawName, value] : req.headers) {
    std::string name(base::TrimSpace(rawName));
    std::string lower = base::ToLowerASCII(name);
    if (lower.empty() || droppedRequestHeader(lower)) continue;
    if (!isToken(name)) {
      return previewFail(PreviewFailure::kBadRequest,
                         fmt::format("invalid header field name \"{}\"", name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return previewFail(PreviewFailure::kBadRequest,
                         fmt::format("invalid header field value for \"{}\"", name));
    }
    std::string canon = canonicalHeaderKey(name);
    auto it = std::find_if(send.begin(), send.end(), [&](const auto& h) { return h.first == canon; });
    if (it != send.end()) {
      it->second = value;
    } else {
      send.emplace_back(canon, value);
    }
  }
  send.emplace_back("Accept-Encoding", "identity");
  return send;
}

// Those headers in curl's list, with curl's own defaults that the device did not ask for
// removed.
curl_slist* curlHeaderList(const std::vector<std::pair<std::string, std::string>>& send) {
  curl_slist* list = nullptr;
  bool hasAccept = false, hasContentType = false;
  for (const auto& [name, value] : send) {
    hasAccept = hasAccept || name == "Accept";
    hasContentType = hasContentType || name == "Content-Type";
    // "Name;" is curl's form for a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  return curl_slist_append(list, "Expect:");
}

// The address as given (no proxy, no redirects), the time limit, the callbacks, method and body.
void setPreviewOptions(CURL* curl, const std::string& target, const PreviewRequest& req,
                       curl_slist* headers, ExchangeState& st, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(base::Timing().previewTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || req.hasBody) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.hasBody || bodyMethod) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
  }
}

// Why a transfer failed: a body past the cap, a server that never answered, or a read that broke.
PreviewError transferFailure(const base::ContextPtr& ctx, const PreviewRequest& req,
                             const ExchangeState& st, CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    auto err = ctx ? ctx->Err() : std::nullopt;
    text = err ? err->Message() : "context canceled";
  }
  if (st.tooLarge) return {PreviewFailure::kBodyTooLarge, texts::kPreviewBodyTooLarge};
  if (!st.headerDone) {
    return {PreviewFailure::kUnreachable,
            fmt::format(texts::kPreviewRefused, req.port, text)};
  }
  return {PreviewFailure::kBodyRead, text};
}

// The local server's answer for the device: fields of one name joined, the transport's own
// dropped, a redirect to the previewed port made relative.
PreviewResponse previewResponse(int status, ExchangeState& st, int port) {
  PreviewResponse resp;
  resp.status = status;
  resp.body = std::move(st.body);
  for (const auto& [name, value] : st.headers) {
    std::string lower = base::ToLowerASCII(name);
    if (droppedResponseHeader(lower)) continue;
    std::string canon = canonicalHeaderKey(name);
    auto [it, fresh] = resp.headers.emplace(canon, value);
    if (!fresh) it->second += ", " + value;
  }
  if (auto it = resp.headers.find("Location"); it != resp.headers.end()) {
    it->second = rewritePreviewLocation(it->second, port);
  }
  return resp;
}

}  // namespace

std::expected<PreviewResponse, PreviewError> previewExchange(const base::ContextPtr& ctx,
                                                             const PreviewRequest& req) {
  auto path = requestPath(req.path);
  if (!path) return previewFail(PreviewFailure::kBadRequest, path.error().Message());
  const std::string target = fmt::format("http://127.0.0.1:{}{}", req.port, *path);
  auto send = outgoingHeaders(req);
  if (!send) return std::unexpected(send.error());

  initCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return previewFail(PreviewFailure::kUnreachable, "curl_easy_init failed");
  struct Cleanup {
    CURL* c;
    curl_slist* h = nullptr;
    ~Cleanup() {
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    }
  } cleanup{curl};
  cleanup.h = curlHeaderList(*send);

  ExchangeState st;
  st.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  setPreviewOptions(curl, target, req, cleanup.h, st, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) return std::unexpected(transferFailure(ctx, req, st, rc, errbuf));
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return previewResponse(static_cast<int>(code), st, req.port);
}

}  // namespace quorvane::server
