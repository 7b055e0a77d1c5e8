#include "httpx/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpx/httpx_testing.h"

extern char** environ;

namespace quorvane::httpx {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// A handler that answers by path; the stalling paths wait until the client goes away.
void serve(ResponseWriter& w, Request& r) {
  if (r.path == "/echo") {
    auto body = r.ReadBody(1 << 20);
    w.Header().Set("X-First", "1");
    w.Header().Add("X-Second", "two");
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    (void)w.Write(r.method + "|" + (body ? *body : "?") + "|" + r.header.Get("X-Token") + "|" +
                  r.header.Get("Expect") + "|" + r.header.Get("Content-Type") + "|" +
                  std::to_string(r.contentLength));
  } else if (r.path == "/chunked") {
    for (int i = 0; i < 5; ++i) {
      (void)w.Write("piece" + std::to_string(i) + ";");
      (void)w.Flush();
    }
  } else if (r.path == "/big") {
    w.Header().Set("Content-Length", std::to_string(100'000));
    (void)w.Write(std::string(100'000, 'x'));
  } else if (r.path == "/empty") {
    w.WriteHeader(204);
  } else if (r.path == "/stall-head") {
    r.ctx->WaitFor(10s);
  } else if (r.path == "/stall-body") {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("abc");
    (void)w.Flush();
    r.ctx->WaitFor(10s);
  } else if (r.path == "/to-http") {
    w.Header().Set("Location", "http://" + r.host + "/echo");
    w.WriteHeader(302);
  } else if (r.path == "/to") {
    w.Header().Set("Location", r.QueryValue("u"));
    w.Header().Set("X-Hop", "first");
    w.WriteHeader(302);
  } else {
    w.WriteHeader(404);
  }
}

ClientRequest get(std::string url) {
  ClientRequest req;
  req.url = std::move(url);
  return req;
}

TEST(Client, RequestAndReply) {
  TestServer srv(serve);
  ClientRequest req;
  req.method = "PUT";
  req.url = srv.URL("/echo");
  req.body = std::string(2000, 'b');  // large enough that curl would otherwise ask to continue
  req.headers = {{"X-Token", "t0k"}, {"Accept", "text/plain"}};
  auto res = Fetch(base::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "PUT|" + req.body + "|t0k|||2000");
  EXPECT_EQ(res->contentLength, static_cast<int64_t>(res->body.size()));
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->Header("x-second"), "two");
  EXPECT_EQ(res->Header("content-type"), "text/plain");
  EXPECT_EQ(res->Header("missing"), "");
  // Fields keep their order.
  size_t first = 0, second = 0;
  for (size_t i = 0; i < res->headers.size(); ++i) {
    if (res->headers[i].first == "X-First") first = i + 1;
    if (res->headers[i].first == "X-Second") second = i + 1;
  }
  EXPECT_TRUE(first > 0 && second > first);
  EXPECT_EQ(res->effectiveURL, req.url);
  EXPECT_GT(res->headersAfter.count(), 0);

  // An empty POST states its zero length; a caller's content type is sent as given.
  ClientRequest post;
  post.method = "POST";
  post.url = srv.URL("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  auto posted = Fetch(base::Context::Background(), post);
  ASSERT_TRUE(posted) << posted.error().Message();
  EXPECT_EQ(posted->body, "POST||||application/json|0");

  auto missing = Fetch(base::Context::Background(), get(srv.URL("/nothing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);  // any status is a reply
}

TEST(Client, UnstatedLengthAndStreaming) {
  TestServer srv(serve);
  auto res = Fetch(base::Context::Background(), get(srv.URL("/chunked")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->contentLength, -1);
  EXPECT_EQ(res->body, "piece0;piece1;piece2;piece3;piece4;");

  std::vector<std::string> events;
  std::string streamed;
  StreamHandlers h;
  h.onHead = [&](const ClientResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " +
                     std::to_string(head.contentLength));
    return base::Ok();
  };
  h.onBody = [&](std::string_view piece) {
    if (events.back() != "body") events.push_back("body");
    streamed += piece;
    return base::Ok();
  };
  auto head = Stream(base::Context::Background(), get(srv.URL("/chunked")), h);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 -1", "body"}));
  EXPECT_EQ(streamed, res->body);
  EXPECT_TRUE(head->body.empty());

  events.clear();
  auto big = Stream(base::Context::Background(), get(srv.URL("/big")), h);
  ASSERT_TRUE(big);
  EXPECT_EQ(events.front(), "head 200 100000");

  // A bodiless reply still gets its head, once.
  events.clear();
  auto empty = Stream(base::Context::Background(), get(srv.URL("/empty")), h);
  ASSERT_TRUE(empty);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("head 204 ", 0), 0u);

  // A handler's error ends the transfer and comes back unchanged.
  StreamHandlers failing;
  int pieces = 0;
  failing.onBody = [&](std::string_view) {
    ++pieces;
    return base::Status(base::Fail("disk full", base::ErrorKind::kTooLarge));
  };
  auto failed = Stream(base::Context::Background(), get(srv.URL("/chunked")), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(failed.error().Kind(), base::ErrorKind::kTooLarge);
  EXPECT_EQ(pieces, 1);
  StreamHandlers headFails;
  headFails.onHead = [](const ClientResponse&) { return base::Status(base::Fail("no thanks")); };
  auto refused = Stream(base::Context::Background(), get(srv.URL("/big")), headFails);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no thanks");
}

TEST(Client, BodyCap) {
  TestServer srv(serve);
  struct Case {
    size_t cap;
    size_t want;
    bool truncated;
  } cases[] = {{1000, 1000, true}, {100'000, 100'000, false}, {0, 0, true}, {99'999, 99'999, true}};
  for (const Case& c : cases) {
    auto res = Fetch(base::Context::Background(), get(srv.URL("/big")), c.cap);
    ASSERT_TRUE(res) << c.cap << ": " << res.error().Message();
    EXPECT_EQ(res->body.size(), c.want) << c.cap;
    EXPECT_EQ(res->truncated, c.truncated) << c.cap;
    EXPECT_EQ(res->contentLength, 100'000);
  }
}

TEST(Client, OwnTimeLimit) {
  TestServer srv(serve);
  for (const char* path : {"/stall-head", "/stall-body"}) {
    ClientRequest req = get(srv.URL(path));
    req.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto res = Fetch(base::Context::Background(), req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res) << path;
    EXPECT_EQ(res.error().Message(), "GET " + req.url + ": timed out after 0.3 s");
    EXPECT_EQ(res.error().Kind(), base::ErrorKind::kDeadlineExceeded);
    EXPECT_LT(took, 5s);
  }
}

TEST(Client, ContextEndsAStalledTransfer) {
  std::atomic<int> entered{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    (void)w.Write("x");
    (void)w.Flush();
    entered.fetch_add(1);
    r.ctx->WaitFor(20s);
  });
  // Cancelled from another thread while the transfer waits for more body.
  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto fut = std::async(std::launch::async, [&, ctx = ctx] {
      return Fetch(ctx, get(srv.URL("/")));
    });
    ASSERT_TRUE(testing::Eventually("the handler to be entered",
        [&] { return entered.load() == 1; }, 5s));
    auto start = std::chrono::steady_clock::now();
    cancel();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // not the poll's 1 s tick
    auto res = fut.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "context canceled");
    EXPECT_EQ(res.error().Kind(), base::ErrorKind::kCanceled);
  }
  // The context's own deadline.
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto res = Fetch(ctx, get(srv.URL("/")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "context deadline exceeded");
    cancel();
  }
  // Already ended: nothing is sent.
  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    int before = entered.load();
    auto res = Fetch(ctx, get(srv.URL("/")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "context canceled");
    EXPECT_EQ(entered.load(), before);
  }
}

TEST(Client, FailuresNameTheRequest) {
  // A port nobody listens on: bind one, note it, close it.
  int port = 0;
  {
    TestServer gone(serve);
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  ClientRequest req = get(url);
  req.headers = {{"Authorization", "Bearer very-secret-value"}};
  auto res = Fetch(base::Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("GET " + url + ": ", 0), 0u) << res.error().Message();
  EXPECT_EQ(res.error().Message().find("very-secret-value"), std::string::npos);

  // A line break in a field is refused before anything is sent, without the value.
  TestServer srv(serve);
  ClientRequest split = get(srv.URL("/echo"));
  split.headers = {{"X-Token", "secret\r\nX-Injected: 1"}};
  auto injected = Fetch(base::Context::Background(), split);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().Message(), "GET " + split.url + ": invalid header field \"X-Token\"");

  auto file = Fetch(base::Context::Background(), get("file:///etc/passwd"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message().rfind("GET file:///etc/passwd: ", 0), 0u);
}

// A request that must reach public addresses never connects to this machine, by address or by
// a name that resolves here; a proxy of the environment on this machine is still reached.
TEST(Client, PublicPeersOnlyNeverConnectsHere) {
  std::atomic<int> seen{0};
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++seen;
    w.WriteHeader(204);
  });
  const std::string port = std::to_string(srv.port());
  for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    ClientRequest req = get("http://" + host + ":" + port + "/x");
    req.publicPeersOnly = true;
    auto res = Fetch(base::Context::Background(), req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(base::ErrorKind::kInvalid));
    EXPECT_EQ(res.error().Message().rfind("GET " + req.url + ": refused to connect to the local "
                                          "or private address ", 0),
              0u)
        << res.error().Message();
  }
  EXPECT_EQ(seen.load(), 0);

  // Through a proxy on this machine: the request's own name is what is checked.
  ::setenv("http_proxy", ("http://127.0.0.1:" + port).c_str(), 1);
  ClientRequest local = get("http://localhost:" + port + "/x");
  local.publicPeersOnly = true;
  auto refused = Fetch(base::Context::Background(), local);
  ClientRequest outside = get("http://203.0.113.7/x");  // a public address, reached by the proxy
  outside.publicPeersOnly = true;
  auto proxied = Fetch(base::Context::Background(), outside);
  ::unsetenv("http_proxy");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kInvalid)) << refused.error().Message();
  ASSERT_TRUE(proxied) << proxied.error().Message();
  EXPECT_EQ(proxied->status, 204);
  EXPECT_EQ(seen.load(), 1);
}

TEST(Client, RedirectsOnlyWhenAskedAndOnlyToHttps) {
  TestServer srv(serve);
  ClientRequest req = get(srv.URL("/to-http"));
  auto kept = Fetch(base::Context::Background(), req);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->Header("Location"), srv.URL("/echo"));

  req.followRedirects = true;
  auto refused = Fetch(base::Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("GET " + req.url + ": ", 0), 0u);
}

// ---- HTTPS against a python3 server with a CA made for the test ----

struct Child {
  pid_t pid = -1;
  int out = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

// Starts argv with stdout on a pipe (stderr inherited).
bool spawn(const std::vector<std::string>& args, Child& child, bool captureOut) {
  int p[2] = {-1, -1};
  if (captureOut && ::pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (captureOut) posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!captureOut) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawnp(&child.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (captureOut) {
    ::close(p[1]);
    child.out = p[0];
  }
  return rc == 0;
}

bool run(const std::vector<std::string>& args) {
  Child c;
  if (!spawn(args, c, false)) return false;
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  c.pid = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

class ClientTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-client-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:localhost\n";
    ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"), "-out",
                     p("ca.pem"), "-days", "1", "-subj", "/CN=Quorvane Test CA"}));
    ASSERT_TRUE(run({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("srv.key"), "-out",
                     p("srv.csr"), "-subj", "/CN=localhost"}));
    ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey",
                     p("ca.key"), "-CAcreateserial", "-out", p("srv.pem"), "-days", "1",
                     "-extfile", p("ext.cnf")}));
    const std::string script = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"secure " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";
    ASSERT_TRUE(spawn({"python3", "-c", script, p("srv.pem"), p("srv.key")}, server_, true));
    std::string port = readLine(server_.out, 10s);
    ASSERT_FALSE(port.empty());
    base_ = "https://localhost:" + port;
    caFile_ = p("ca.pem");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  Child server_;
  std::string base_;
  std::string caFile_;
};

TEST_F(ClientTLS, CertificateCheckedAgainstTheConfiguredCA) {
  auto refused = Fetch(base::Context::Background(), get(base_ + "/a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("GET " + base_ + "/a: ", 0), 0u);

  ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  auto ok = Fetch(base::Context::Background(), get(base_ + "/a"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "secure /a");

  // The certificate names localhost only: the same server under another name is refused.
  auto wrongName = Fetch(base::Context::Background(),
                         get("https://127.0.0.1:" + base_.substr(base_.rfind(':') + 1) + "/a"));
  EXPECT_FALSE(wrongName);

  // A redirect to https is followed; the reply's fields are the last response's.
  TestServer plain(serve);
  ClientRequest req = get(plain.URL("/to?u=" + base_ + "/b"));
  req.followRedirects = true;
  auto followed = Fetch(base::Context::Background(), req);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->body, "secure /b");
  EXPECT_EQ(followed->effectiveURL, base_ + "/b");
  EXPECT_EQ(followed->Header("X-Hop"), "");
}

}  // namespace
}  // namespace quorvane::httpx
