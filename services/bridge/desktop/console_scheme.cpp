#include "desktop/console_scheme.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include "base/context.h"
#include "base/log.h"
#include "base/timing.h"
#include "desktop/page_rules.h"
#include "desktop/ui_thread.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "server/server.h"
#include "webui/embedded.h"
#include "webui/file_types.h"
#include "webui/served.h"

namespace quorvane::desktop {

namespace {

// Finishes `req` with `body` (copied), of `type` and, when it has one, its cache policy; on the
// GTK loop.
void finishWithBytes(WebKitURISchemeRequest* req, int status, const webui::FileType& type,
                     std::string_view body) {
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  const std::string contentType(type.contentType);
  webkit_uri_scheme_response_set_content_type(resp, contentType.c_str());
  // The headers as the server writes them, so that the page reads the same from either.
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  if (!type.cacheControl.empty()) {
    soup_message_headers_append(headers, "Cache-Control", std::string(type.cacheControl).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// The page's request body, read on the worker thread.
class StreamBody : public httpx::BodySource {
 public:
  explicit StreamBody(GInputStream* stream) : stream_(stream) {}
  ~StreamBody() override {
    if (stream_ != nullptr) g_object_unref(stream_);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (stream_ == nullptr) return size_t{0};
    GError* err = nullptr;
    gssize got = g_input_stream_read(stream_, buf, n, nullptr, &err);
    if (got < 0) {
      std::string msg = err != nullptr ? err->message : "read failed";
      g_clear_error(&err);
      return base::Fail("read request body: " + msg);
    }
    return static_cast<size_t>(got);
  }

 private:
  GInputStream* stream_;
};

// The reply of one forwarded request. The status and headers go to the page once the handler
// writes them; the body follows through a pipe that the page reads as it arrives. When the page
// drops the request (its end of the pipe closes), the request's context is cancelled.
class PipeWriter : public httpx::ResponseWriter {
 public:
  PipeWriter(WebKitURISchemeRequest* req, base::CancelFunc cancel) : req_(req), cancel_(std::move(cancel)) {
    g_object_ref(req_);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      readFd_ = fds[0];
      writeFd_ = fds[1];
    }
    if (pipe2(stopFds_, O_CLOEXEC) != 0) stopFds_[0] = stopFds_[1] = -1;
  }

  ~PipeWriter() override {
    WriteHeader(200);  // a handler that wrote nothing still answers
    if (writeFd_ >= 0) ::close(writeFd_);
    if (stopFds_[1] >= 0) {
      char c = 0;
      (void)!::write(stopFds_[1], &c, 1);
    }
    if (watcher_.joinable()) watcher_.join();
    for (int fd : stopFds_) {
      if (fd >= 0) ::close(fd);
    }
    if (req_ != nullptr) {
      WebKitURISchemeRequest* req = req_;
      PostToUI([req] { g_object_unref(req); });
    }
  }

  httpx::Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    if (readFd_ < 0) return;
    int rfd = readFd_;
    readFd_ = -1;
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string contentType;
    for (const auto& [name, value] : header_.All()) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) contentType = value;
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    WebKitURISchemeRequest* req = req_;
    g_object_ref(req);
    PostToUI([req, rfd, status, headers, contentType] {
      GInputStream* stream = g_unix_input_stream_new(rfd, TRUE);
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, -1);
      webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
      if (!contentType.empty()) webkit_uri_scheme_response_set_content_type(resp, contentType.c_str());
      webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
      webkit_uri_scheme_request_finish_with_response(req, resp);
      g_object_unref(resp);
      g_object_unref(stream);
      g_object_unref(req);
    });
    startWatcher();
  }

  base::Status Write(std::string_view data) override {
    WriteHeader(200);
    if (failed_) return base::Fail("the page dropped the request", base::ErrorKind::kClosed);
    auto deadline = base::SteadyClock::now() + base::Timing().httpWriteStall;
    while (!data.empty()) {
      ssize_t n = ::write(writeFd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        deadline = base::SteadyClock::now() + base::Timing().httpWriteStall;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now());
        if (left.count() <= 0) return fail("write to the page: time limit passed");
        pollfd p{writeFd_, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      return fail("the page dropped the request");
    }
    return {};
  }

  base::Status Flush() override {
    WriteHeader(200);
    if (failed_) return base::Fail("the page dropped the request", base::ErrorKind::kClosed);
    return {};
  }

  int Status() const override { return status_; }

 private:
  base::Status fail(std::string message) {
    failed_ = true;
    cancel_();
    return base::Fail(std::move(message), base::ErrorKind::kClosed);
  }

  // Watches the write end: it reports an error once the page has closed the read end, which
  // cancels the request even while the handler writes nothing.
  void startWatcher() {
    if (writeFd_ < 0) return;
    int flags = fcntl(writeFd_, F_GETFL);
    if (flags >= 0) (void)fcntl(writeFd_, F_SETFL, flags | O_NONBLOCK);
    int wfd = writeFd_, stop = stopFds_[0];
    watcher_ = std::thread([wfd, stop, cancel = cancel_] {
      for (;;) {
        pollfd p[2] = {{wfd, 0, 0}, {stop, POLLIN, 0}};
        int n = ::poll(p, stop >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p[1].revents != 0)) return;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          cancel();
          return;
        }
      }
    });
  }

  WebKitURISchemeRequest* req_;
  base::CancelFunc cancel_;
  httpx::Headers header_;
  int status_ = 0;
  bool failed_ = false;
  int readFd_ = -1, writeFd_ = -1;
  int stopFds_[2] = {-1, -1};
  std::thread watcher_;
};

// Hands one page request to the server on a task of the shell.
void forwardToServer(WebKitURISchemeRequest* req, const std::shared_ptr<server::Server>& srv) {
  auto r = std::make_shared<httpx::Request>();
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r->method = method != nullptr ? method : "GET";
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_ENCODED, nullptr);
  if (uri != nullptr) {
    r->rawPath = g_uri_get_path(uri);
    const char* query = g_uri_get_query(uri);
    r->rawQuery = query != nullptr ? query : "";
    g_uri_unref(uri);
  }
  if (r->rawPath.empty()) r->rawPath = "/";
  auto decoded = httpx::PathUnescape(r->rawPath);
  r->path = decoded ? *decoded : r->rawPath;
  r->target = r->rawQuery.empty() ? r->rawPath : r->rawPath + "?" + r->rawQuery;
  r->proto = "HTTP/1.1";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
          static_cast<httpx::Headers*>(data)->Add(name, value);
        },
        &r->header);
  }
  // A loopback request with the console token: the console gate lets it through.
  r->host = "127.0.0.1";
  r->header.Set("Host", "127.0.0.1");
  r->header.Set("X-Quorvane-Local-Token", srv->LocalToken());
  r->remoteAddr = "127.0.0.1:0";
  auto info = std::make_shared<httpx::ConnInfo>();
  info->remoteAddr = "127.0.0.1:0";
  info->localAddr = "127.0.0.1:0";
  r->conn = info;
  std::string length = r->header.Get("Content-Length");
  r->contentLength = length.empty() ? -1 : std::atoll(length.c_str());
  r->SetBody(std::make_shared<StreamBody>(webkit_uri_scheme_request_get_http_body(req)));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  r->ctx = ctx;
  auto writer = std::make_shared<PipeWriter>(req, cancel);
  const bool started = ShellTasks().Go([srv, r, writer, cancel = cancel]() mutable {
    srv->ServeHTTP(*writer, *r);
    cancel();
    writer.reset();  // closes the body: the page sees its end
  });
  if (!started) {  // the shell is shutting down
    cancel();
    writer->WriteHeader(503);
  }
}

void onRequest(WebKitURISchemeRequest* req, gpointer data) {
  auto& srv = *static_cast<std::shared_ptr<server::Server>*>(data);
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  std::string method = m != nullptr ? m : "GET";
  if (method == "GET" || method == "HEAD") {
    std::string name = path == "/" ? "index.html" : path.substr(1);
    if (auto file = webui::ServedFile(name)) {
      finishWithBytes(req, 200, webui::FileTypeOf(name), file->bytes);
      return;
    }
  }
  if (IsServerPath(path)) {
    forwardToServer(req, srv);
    return;
  }
  finishWithBytes(req, 404, {"text/plain; charset=utf-8", ""}, "404 page not found\n");
}

}  // namespace

void RegisterConsoleScheme(WebKitWebContext* context, std::shared_ptr<server::Server> srv) {
  std::string scheme(kConsoleScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  auto* held = new std::shared_ptr<server::Server>(std::move(srv));
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), onRequest, held,
      [](gpointer data) { delete static_cast<std::shared_ptr<server::Server>*>(data); });
}

}  // namespace quorvane::desktop
