#include "httpx/server.h"

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "httpx/router.h"
#include "httpx/httpx_testing.h"

namespace quorvane::httpx {
namespace {

using namespace std::chrono_literals;
using testing::CurlResult;
using testing::BlockedInSyscall;
using testing::Eventually;
using testing::RawClient;
using testing::RunCurl;
using testing::TempFile;
using testing::TestServer;
using testing::ThreadID;
using SteadyClock = std::chrono::steady_clock;

// One reply taken apart from raw bytes; `rest` holds what follows it.
struct Reply {
  int status = 0;
  Headers header;
  std::string body;
  std::string rest;
  bool complete = false;
};

Reply parseReply(std::string_view raw, bool headRequest = false) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || raw.substr(0, 9).find("HTTP/1.") != 0) return r;
  std::string_view head = raw.substr(0, end);
  std::string_view rest = raw.substr(end + 4);
  size_t eol = head.find("\r\n");
  r.status = std::stoi(std::string(head.substr(9, 3)));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.header.Add(line.substr(0, colon), value);
  }
  if (headRequest || r.status == 204 || r.status == 304 || r.status < 200) {
    r.complete = true;
  } else if (r.header.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      size_t le = rest.find("\r\n");
      if (le == std::string_view::npos) return r;
      size_t n = std::stoul(std::string(rest.substr(0, le)), nullptr, 16);
      if (rest.size() < le + 2 + n + 2) return r;
      r.body.append(rest.substr(le + 2, n));
      rest.remove_prefix(le + 2 + n + 2);
      if (n == 0) break;
    }
    r.complete = true;
  } else if (r.header.Has("Content-Length")) {
    size_t n = std::stoul(r.header.Get("Content-Length"));
    if (rest.size() < n) return r;
    r.body = std::string(rest.substr(0, n));
    rest.remove_prefix(n);
    r.complete = true;
  } else {
    r.body = std::string(rest);
    rest = {};
    r.complete = true;
  }
  r.rest = std::string(rest);
  return r;
}

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

ServerOptions quickOptions() {
  ServerOptions o;
  o.readHeaderTimeout = 2s;
  o.idleTimeout = 2s;
  o.writeStallTimeout = 2s;
  return o;
}

TEST(Server, KeepAliveReusesTheConnection) {
  std::mutex mu;  // guards peers
  std::vector<std::string> peers;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          peers.push_back(r.remoteAddr);
        }
        (void)w.Write("ok");
      },
      quickOptions());
  struct Case {
    std::vector<std::string> flags;
    std::string out;  // body and new connections per transfer
    bool sameConn;
  };
  const Case cases[] = {
      {{}, "ok1\nok0\n", true},
      {{"-H", "Connection: close"}, "ok1\nok1\n", false},
      {{"-0"}, "ok1\nok1\n", false},                           // HTTP/1.0 closes by default
      {{"-0", "-H", "Connection: keep-alive"}, "ok1\nok0\n", true},  // unless asked
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      peers.clear();
    }
    std::vector<std::string> args{"-sS", "-w", "%{num_connects}\n"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(srv.URL("/a"));
    args.push_back(srv.URL("/b"));
    auto res = RunCurl(args);
    EXPECT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.out, c.out) << c.flags.size();
    std::lock_guard lock(mu);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0] == peers[1], c.sameConn) << peers[0] << " " << peers[1];
  }
  EXPECT_TRUE(Eventually("no open connection",
      [&] { return srv.server().ActiveConnections() == 0; }));
}

TEST(Server, RequestBodies) {
  TempFile file(300 * 1024);
  std::atomic<int64_t> seenLength{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        seenLength = r.contentLength;
        auto body = r.ReadBody(1 << 20);
        if (!body) return WriteTextError(w, 500, body.error().Message());
        (void)w.Write(*body);  // echo
      },
      quickOptions());
  struct Case {
    std::vector<std::string> flags;
    int64_t contentLength;
  };
  const Case cases[] = {
      {{}, 300 * 1024},
      {{"-H", "Transfer-Encoding: chunked"}, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-sS", "--data-binary", "@" + file.path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(srv.URL("/echo"));
    auto res = RunCurl(args);
    EXPECT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.out.size(), file.content.size());
    EXPECT_TRUE(res.out == file.content);
    EXPECT_EQ(seenLength.load(), c.contentLength);
  }
}

TEST(Server, BodyOverTheHandlersLimit) {
  TempFile file(200 * 1024);
  std::mutex mu;  // guards errors
  std::vector<base::Error> errors;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody(64 * 1024);
        if (body) return (void)w.Write("accepted");
        {
          std::lock_guard lock(mu);
          errors.push_back(body.error());
        }
        WriteTextError(w, 413, body.error().Message());
      },
      quickOptions());
  for (bool chunked : {false, true}) {
    {
      std::lock_guard lock(mu);
      errors.clear();
    }
    std::vector<std::string> args{"-sS", "-w", "%{http_code}", "--data-binary", "@" + file.path};
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(srv.URL("/upload"));
    auto res = RunCurl(args);
    EXPECT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.out, "http: request body too large\n413") << "chunked=" << chunked;
    std::lock_guard lock(mu);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Kind(), base::ErrorKind::kTooLarge);
  }

  // The unread rest of a refused body is read away (up to 256 KiB) so that the connection
  // serves the next request; a longer rest closes it.
  struct Case {
    bool chunked;
    size_t size;
    bool reused;
  };
  const Case cases[] = {{false, 100 * 1024, true}, {true, 100 * 1024, true}, {false, 400 * 1024, false}};
  for (const auto& c : cases) {
    std::string body(c.size, 'u');
    std::string req = "POST /upload HTTP/1.1\r\nHost: t\r\n";
    if (c.chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t off = 0; off < body.size(); off += 10000) {
        std::string_view piece = std::string_view(body).substr(off, 10000);
        req += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      req += "0\r\n\r\n";
    } else {
      req += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    }
    req += get("/next", "Connection: close\r\n");
    RawClient client(srv.port());
    client.conn().SetWriteDeadline(SteadyClock::now() + 2s);
    (void)client.conn().Write(req);  // the server may stop reading part way
    bool closed = false;
    std::string raw = client.ReadAll(3s, &closed);
    EXPECT_TRUE(closed);
    Reply first = parseReply(raw);
    EXPECT_EQ(first.status, 413) << raw.substr(0, 200);
    Reply second = parseReply(first.rest);
    if (c.reused) {
      EXPECT_EQ(second.status, 200) << c.size;
      EXPECT_EQ(second.body, "accepted");
    } else {
      EXPECT_EQ(first.rest, "") << c.size;
    }
  }
}

TEST(Server, ExpectContinue) {
  TempFile file(1536 * 1024);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        size_t limit = r.path == "/small" ? 1024 : 4 << 20;
        auto body = r.ReadBody(limit);
        if (!body) return WriteTextError(w, 413, body.error().Message());
        (void)w.Write(*body == file.content ? "intact" : "damaged");
      },
      quickOptions());
  struct Case {
    std::string path;
    std::string out;
  };
  // curl waits 8 s for "100 Continue" before it sends anyway; the replies must come at once.
  const Case cases[] = {
      {"/big", "intact 200"},
      {"/small", "http: request body too large\n 413"},  // refused without asking for the body
  };
  for (const auto& c : cases) {
    auto start = SteadyClock::now();
    auto res = RunCurl({"-sS", "-H", "Expect: 100-continue", "--expect100-timeout", "8", "-w",
                        " %{http_code}", "--data-binary", "@" + file.path, srv.URL(c.path)});
    EXPECT_EQ(res.exitCode, 0) << res.err;
    EXPECT_EQ(res.out, c.out);
    EXPECT_LT(SteadyClock::now() - start, 4s) << c.path;
  }
}

TEST(Server, ReplyFraming) {
  const std::string big(10 * 1024, 'b');
  Router router;
  router.Handle("GET /small", [](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  router.Handle("GET /empty", [](ResponseWriter&, Request&) {});
  router.Handle("GET /big", [&](ResponseWriter& w, Request&) { (void)w.Write(big); });
  router.Handle("GET /flushed", [](ResponseWriter& w, Request&) {
    (void)w.Write("a");
    (void)w.Flush();
    (void)w.Write("b");
  });
  router.Handle("GET /typed", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  });
  router.Handle("GET /declared", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    for (char c : big) (void)w.Write(std::string_view(&c, 1));
    EXPECT_FALSE(w.Write("x"));  // more than declared
  });
  router.Handle("GET /nocontent", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "3");
    w.WriteHeader(204);
    EXPECT_FALSE(w.Write("abc"));
  });
  router.Handle("GET /notmodified", [](ResponseWriter& w, Request&) { w.WriteHeader(304); });
  router.Handle("GET /injected", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Name", "a\r\nSet-Cookie: stolen=1");
    w.WriteHeader(201);
    w.Header().Set("X-Late", "ignored");  // after the status: no effect
  });
  TestServer srv([&](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); }, quickOptions());

  struct Case {
    std::string path;
    std::string proto;
    int status;
    std::string contentLength;  // "" = absent
    bool chunked;
    std::string contentType;
    std::string body;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"/small", "1.1", 200, "5", false, plain, "hello"},
      {"/empty", "1.1", 200, "0", false, "", ""},
      {"/big", "1.1", 200, "", true, plain, big},
      {"/flushed", "1.1", 200, "", true, plain, "ab"},
      {"/typed", "1.1", 200, "2", false, "application/json", "{}"},
      {"/declared", "1.1", 200, std::to_string(big.size()), false, plain, big},
      {"/nocontent", "1.1", 204, "", false, "", ""},
      {"/notmodified", "1.1", 304, "", false, "", ""},
      {"/big", "1.0", 200, "", false, plain, big},  // HTTP/1.0: up to the close
      {"/missing", "1.1", 404, "19", false, plain, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    RawClient client(srv.port());
    client.Send(fmt::format("GET {} HTTP/{}\r\nHost: t\r\nConnection: close\r\n\r\n", c.path,
                            c.proto));
    bool closed = false;
    std::string raw = client.ReadAll(3s, &closed);
    EXPECT_TRUE(closed) << c.path;
    Reply r = parseReply(raw);
    ASSERT_TRUE(r.complete) << c.path << ": " << raw;
    EXPECT_EQ(raw.substr(0, 8), "HTTP/" + c.proto) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header.Get("Content-Length"), c.contentLength) << c.path;
    EXPECT_EQ(r.header.Get("Transfer-Encoding") == "chunked", c.chunked) << c.path;
    EXPECT_EQ(r.header.Get("Content-Type"), c.contentType) << c.path;
    EXPECT_TRUE(r.body == c.body) << c.path << ": " << r.body.size();
    EXPECT_TRUE(r.rest.empty()) << c.path;
    EXPECT_FALSE(r.header.Get("Date").empty()) << c.path;
  }

  RawClient client(srv.port());
  client.Send(get("/injected", "Connection: close\r\n"));
  std::string raw = client.ReadAll(3s);
  Reply r = parseReply(raw);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header.Get("X-Name"), "a  Set-Cookie: stolen=1");
  EXPECT_FALSE(r.header.Has("Set-Cookie")) << raw;
  EXPECT_FALSE(r.header.Has("X-Late"));
}

TEST(Server, HeadRepliesHaveNoBody) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        (void)w.Write("hello");
        if (r.path == "/stream") (void)w.Flush();
      },
      quickOptions());
  // Pipelined: each reply to HEAD must end at its head, or the next reply would be garbled.
  RawClient client(srv.port());
  client.Send("HEAD /fixed HTTP/1.1\r\nHost: t\r\n\r\n"
              "HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n" +
              get("/fixed", "Connection: close\r\n"));
  std::string raw = client.ReadAll(3s);
  Reply fixed = parseReply(raw, true);
  ASSERT_TRUE(fixed.complete) << raw;
  EXPECT_EQ(fixed.header.Get("Content-Length"), "5");
  Reply stream = parseReply(fixed.rest, true);
  ASSERT_TRUE(stream.complete) << raw;
  EXPECT_FALSE(stream.header.Has("Content-Length"));
  EXPECT_FALSE(stream.header.Has("Transfer-Encoding"));
  Reply last = parseReply(stream.rest);
  ASSERT_TRUE(last.complete) << raw;
  EXPECT_EQ(last.body, "hello");
  EXPECT_TRUE(last.rest.empty());

  auto res = RunCurl({"-sS", "-I", srv.URL("/fixed")});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_NE(res.out.find("Content-Length: 5"), std::string::npos) << res.out;
}

TEST(Server, FlushedFramesArriveWhileTheHandlerRuns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Type", "text/event-stream");
        (void)w.Write("data: 1\n\n");
        (void)w.Flush();
        released.wait_for(5s);
        (void)w.Write("data: 2\n\n");
        finished = true;
      },
      quickOptions());
  RawClient client(srv.port());
  client.Send(get("/events", "Connection: close\r\n"));
  std::string first = client.ReadUntil("data: 1\n\n", 3s);
  EXPECT_NE(first.find("data: 1\n\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_FALSE(finished.load());
  release.set_value();
  Reply r = parseReply(client.ReadAll(3s));
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/event-stream");
}

TEST(Server, ClientGoneEndsTheRequest) {
  struct Outcome {
    std::atomic<bool> done{false};
    std::atomic<bool> canceled{false};
    std::atomic<bool> writeFailedClosed{false};
  };
  Outcome waiting, writing;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        (void)w.Flush();
        if (r.path == "/wait") {
          waiting.canceled = r.ctx->WaitFor(5s);
          waiting.done = true;
          return;
        }
        auto until = SteadyClock::now() + 5s;
        while (SteadyClock::now() < until) {
          auto st = w.Write("data: tick\n\n");
          if (st) st = w.Flush();
          if (!st) {
            writing.writeFailedClosed = st.error().Is(base::ErrorKind::kClosed);
            break;
          }
          std::this_thread::sleep_for(10ms);
        }
        writing.canceled = r.ctx->Done();
        writing.done = true;
      },
      quickOptions());
  const std::pair<const char*, Outcome*> cases[] = {{"/wait", &waiting}, {"/write", &writing}};
  for (auto [path, outcome] : cases) {
    RawClient client(srv.port());
    client.Send(get(path));
    std::string head = client.ReadUntil("\r\n\r\n", 3s);
    ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
    client.Close();
    EXPECT_TRUE(Eventually("the request to end", [&] { return outcome->done.load(); }, 2s)) << path;
    EXPECT_TRUE(outcome->canceled.load()) << path;
  }
  EXPECT_TRUE(writing.writeFailedClosed.load());
}

TEST(Server, SlowClientsAreCutOff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle, header;
    std::string send;
  };
  const Case cases[] = {
      {"idle before the first byte", 200ms, 10s, ""},
      {"header never completed", 10s, 200ms, "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"idle after a reply", 200ms, 10s, get("/")},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.idleTimeout = c.idle;
    o.readHeaderTimeout = c.header;
    TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
    RawClient client(srv.port());
    auto start = SteadyClock::now();
    if (!c.send.empty()) client.Send(c.send);
    bool closed = false;
    std::string got = client.ReadAll(3s, &closed);
    auto took = SteadyClock::now() - start;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 2s) << c.name;
    if (c.send.empty() || c.send.back() != '\n' || c.send.find("\r\n\r\n") == std::string::npos) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(parseReply(got).body, "ok") << c.name;
    }
  }

  // A client that stops reading cannot hold a writing handler past the stall limit.
  ServerOptions o = quickOptions();
  o.writeStallTimeout = 200ms;
  std::promise<base::Error> failed;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        std::string piece(64 * 1024, 'x');
        for (int i = 0; i < 16 * 1024; ++i) {
          if (auto st = w.Write(piece); !st) return failed.set_value(st.error());
        }
        failed.set_value(base::Error("every write succeeded"));
      },
      o);
  RawClient client(srv.port());
  client.Send(get("/flood"));
  auto result = failed.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().Kind(), base::ErrorKind::kTimeout);
}

TEST(Server, ConnectionCap) {
  ServerOptions o = quickOptions();
  o.maxConnections = 2;
  o.idleTimeout = 10s;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("served"); }, o);
  auto a = std::make_unique<RawClient>(srv.port());
  RawClient b(srv.port());
  ASSERT_TRUE(Eventually("two open connections",
      [&] { return srv.server().ActiveConnections() == 2; }));

  auto res = RunCurl({"-sS", "-i", srv.URL("/")});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  Reply r = parseReply(res.out);
  EXPECT_EQ(r.status, 503) << res.out;
  EXPECT_EQ(r.body, "Service Unavailable\n");
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_EQ(srv.server().ActiveConnections(), 2u);

  a.reset();
  ASSERT_TRUE(Eventually("one open connection",
      [&] { return srv.server().ActiveConnections() == 1; }));
  res = RunCurl({"-sS", srv.URL("/")});
  EXPECT_EQ(res.out, "served");
}

TEST(Server, MalformedRequestsGet400) {
  ServerOptions o = quickOptions();
  o.maxHeaderBytes = 1024;
  std::atomic<int> calls{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        auto body = r.ReadBody(1024);
        if (!body) return WriteTextError(w, 400, body.error().Message());
        (void)w.Write("ok");
      },
      o);
  struct Case {
    std::string request;
    std::string reply;  // start of the reply
    bool reachesHandler;
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
      {get("/a%zz"), "HTTP/1.1 400 Bad Request\r\n", false},
      {get("relative"), "HTTP/1.1 400 Bad Request\r\n", false},
      {get("/x", "Content-Length: abc\r\n"), "HTTP/1.1 400 Bad Request\r\n", false},
      {get("/x", "X-Big: " + std::string(2000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n", true},
  };
  for (const auto& c : cases) {
    calls = 0;
    RawClient client(srv.port());
    client.Send(c.request);
    bool closed = false;
    std::string got = client.ReadAll(3s, &closed);
    EXPECT_EQ(got.substr(0, c.reply.size()), c.reply) << c.request.substr(0, 40);
    EXPECT_TRUE(closed) << c.request.substr(0, 40);
    EXPECT_EQ(calls.load(), c.reachesHandler ? 1 : 0);
  }
}

TEST(Server, ShutdownEndsBlockedHandlersAndJoins) {
  std::atomic<bool> entered{false}, returned{false}, canceled{false};
  TestServer srv(
      [&](ResponseWriter&, Request& r) {
        entered = true;
        canceled = r.ctx->WaitFor(10s);
        std::this_thread::sleep_for(50ms);  // work after the cancel is still waited for
        returned = true;
      },
      quickOptions());
  RawClient busy(srv.port());
  busy.Send(get("/block"));
  RawClient idle(srv.port());
  ASSERT_TRUE(Eventually("the handler to be entered", [&] { return entered.load(); }));
  ASSERT_TRUE(Eventually("two open connections",
      [&] { return srv.server().ActiveConnections() == 2; }));

  auto start = SteadyClock::now();
  auto served = srv.Stop();
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(canceled.load());
  EXPECT_EQ(srv.server().ActiveConnections(), 0u);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Kind(), base::ErrorKind::kClosed);
  EXPECT_EQ(served.error().Message(), "http: Server closed");
  bool closed = false;
  idle.ReadAll(1s, &closed);
  EXPECT_TRUE(closed);

  // A stopped server takes no more work.
  auto l = ListenTCP("127.0.0.1", 0, IPFamily::kIPv4);
  ASSERT_TRUE(l);
  EXPECT_FALSE(srv.server().Serve(**l));
}

// The drain before an exit: a stream that ends only once its request is cancelled (as a run's
// stream writes its final event after the shutdown has ended the run) gets its last frame,
// the reply's end and the close out; a connection waiting for a request closes at once; a
// client that stopped reading holds the drain no longer than its limit.
TEST(Server, DrainLetsRepliesEndWithinItsLimit) {
  struct Case {
    const char* name;
    bool stalledClient;
    std::chrono::milliseconds limit;
    size_t cut;
  };
  const Case cases[] = {
      {"every client reads", false, 3000ms, 0},
      {"one client stopped reading", true, 500ms, 1},
  };
  for (const auto& c : cases) {
    std::atomic<int> floodThread{0};
    std::promise<base::Error> floodFailed;
    ServerOptions o = quickOptions();
    o.writeStallTimeout = 30s;  // only the drain's limit ends the stalled write
    o.idleTimeout = 30s;
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          if (r.path == "/flood") {
            floodThread = ThreadID();
            std::string piece(64 * 1024, 'x');
            for (int i = 0; i < 16 * 1024; ++i) {
              if (auto st = w.Write(piece); !st) return floodFailed.set_value(st.error());
            }
            return floodFailed.set_value(base::Error("every write succeeded"));
          }
          w.Header().Set("Content-Type", "text/event-stream");
          (void)w.Write("data: 1\n\n");
          (void)w.Flush();
          (void)r.ctx->WaitFor(10s);
          std::this_thread::sleep_for(100ms);  // the last frame comes well after the cancel
          (void)w.Write("data: last\n\n");
        },
        o);
    RawClient stream(srv.port());
    stream.Send(get("/events"));
    ASSERT_NE(stream.ReadUntil("data: 1\n\n", 3s).find("data: 1\n\n"), std::string::npos) << c.name;
    RawClient idle(srv.port());
    std::optional<RawClient> stalled;
    if (c.stalledClient) {
      stalled.emplace(srv.port());
      stalled->Send(get("/flood"));
      ASSERT_TRUE(Eventually("the flood's write to wait for the client", [&] {
        return floodThread.load() != 0 && BlockedInSyscall(floodThread.load(), SYS_ppoll);
      }, 10s)) << c.name;
    }
    ASSERT_TRUE(Eventually("every connection open", [&] {
      return srv.server().ActiveConnections() == (c.stalledClient ? 3u : 2u);
    })) << c.name;

    const auto start = SteadyClock::now();
    EXPECT_EQ(srv.server().Drain(c.limit), c.cut) << c.name;
    const auto took = SteadyClock::now() - start;
    if (c.stalledClient) {
      EXPECT_GE(took, c.limit - 50ms) << c.name;
      EXPECT_LT(took, c.limit + 2s) << c.name;
      auto failed = floodFailed.get_future();
      ASSERT_EQ(failed.wait_for(5s), std::future_status::ready) << c.name;
      EXPECT_EQ(failed.get().Kind(), base::ErrorKind::kClosed) << c.name;
    } else {
      EXPECT_LT(took, c.limit - 500ms) << c.name;
    }
    bool closed = false;
    Reply r = parseReply(stream.ReadAll(3s, &closed));
    EXPECT_TRUE(r.complete) << c.name;
    EXPECT_EQ(r.body, "data: 1\n\ndata: last\n\n") << c.name;
    EXPECT_TRUE(closed) << c.name;
    closed = false;
    EXPECT_EQ(idle.ReadAll(1s, &closed), "") << c.name;
    EXPECT_TRUE(closed) << c.name;
    auto served = srv.Stop();
    ASSERT_FALSE(served) << c.name;
    EXPECT_EQ(served.error().Kind(), base::ErrorKind::kClosed) << c.name;
  }
}

TEST(Server, ServesConnectionsHandedToIt) {
  auto l = ListenTCP("127.0.0.1", 0, IPFamily::kIPv4);
  ASSERT_TRUE(l);
  Server server([](ResponseWriter& w, Request& r) {
    (void)w.Write(r.ConnAttribute("mark") + " " + r.remoteAddr + " " + r.host);
  });
  RawClient client((*l)->Port());
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn);
  auto info = std::make_shared<ConnInfo>();
  info->remoteAddr = "stream-7";
  info->attributes["mark"] = "tunnel";
  server.ServeConn(std::move(*conn), info);
  client.Send(get("/", "Connection: close\r\n"));
  Reply r = parseReply(client.ReadAll(3s));
  EXPECT_EQ(r.body, "tunnel stream-7 test");
  server.Shutdown();
}


// ---- Misbehaving clients ----

// Threads of this process, as /proc tells.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Server, WaitingConnectionsTakeNoThread) {
  ServerOptions o = quickOptions();
  o.idleTimeout = 10s;
  o.readHeaderTimeout = 10s;
  o.maxConnectionsPerAddress = 1000;  // all come from 127.0.0.1
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write("ok " + r.path); }, o);
  ASSERT_EQ(RunCurl({"-sS", srv.URL("/warm")}).out, "ok /warm");
  const int before = threadCount();

  // Half send part of a head, half wait after a reply (keep-alive).
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawClient>(srv.port());
    if (i % 2 == 0) {
      c->Send("GET /slow HTTP/1.1\r\nHo");
    } else {
      c->Send(get("/kept"));
      ASSERT_NE(c->ReadUntil("ok /kept", 3s).find("ok /kept"), std::string::npos) << i;
    }
    clients.push_back(std::move(c));
  }
  ASSERT_TRUE(Eventually("200 open connections",
      [&] { return srv.server().ActiveConnections() == 200; }));
  // A few pooled request threads at most, not one per connection (those that waited a moment
  // for a next request end soon after).
  EXPECT_TRUE(Eventually("the pooled threads to end",
      [&] { return threadCount() <= before + 6; }, 2s))
      << "before: " << before << ", now: " << threadCount();
  EXPECT_EQ(RunCurl({"-sS", srv.URL("/other")}).out, "ok /other");

  // The waiting ones are served when their requests come, however they arrive: the rest of a
  // head, a request after a pause, a head in pieces.
  for (size_t i = 0; i < clients.size(); ++i) {
    auto& c = *clients[i];
    if (i % 2 == 0) {
      c.Send("st: t\r\n\r\n");
      EXPECT_NE(c.ReadUntil("ok /slow", 3s).find("ok /slow"), std::string::npos) << i;
    } else if (i % 4 == 1) {
      c.Send(get("/again"));
      EXPECT_NE(c.ReadUntil("ok /again", 3s).find("ok /again"), std::string::npos) << i;
    } else {
      c.Send("GET /pie");
      std::this_thread::sleep_for(1ms);
      c.Send("ces HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_NE(c.ReadUntil("ok /pieces", 3s).find("ok /pieces"), std::string::npos) << i;
    }
  }
  EXPECT_TRUE(Eventually("the pooled threads to end",
      [&] { return threadCount() <= before + 6; }, 2s))
      << "before: " << before << ", now: " << threadCount();
  auto start = SteadyClock::now();
  EXPECT_FALSE(srv.Stop());
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_EQ(srv.server().ActiveConnections(), 0u);
}

// A connection whose peer address the test chooses, for streams the server may wait on without
// a thread or not.
class Relabeled final : public Conn {
 public:
  Relabeled(std::unique_ptr<Conn> inner, std::string remote, bool pollable)
      : inner_(std::move(inner)), remote_(std::move(remote)), pollable_(pollable) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Status Write(std::string_view data) override { return inner_->Write(data); }
  void SetReadDeadline(SteadyClock::time_point d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(SteadyClock::time_point d) override { inner_->SetWriteDeadline(d); }
  void Close() override { inner_->Close(); }
  void WatchClose(std::function<void()> fn) override { inner_->WatchClose(std::move(fn)); }
  void StopWatchClose() override { inner_->StopWatchClose(); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  int PollHandle() const override { return pollable_ ? inner_->PollHandle() : -1; }

 private:
  std::unique_ptr<Conn> inner_;
  std::string remote_;
  bool pollable_;
};

TEST(Server, ConnectionsPerAddressAndTunnelAreCapped) {
  auto l = ListenTCP("127.0.0.1", 0, IPFamily::kIPv4);
  ASSERT_TRUE(l);
  ServerOptions o = quickOptions();
  o.idleTimeout = 10s;
  o.maxConnectionsPerAddress = 2;
  o.maxConnectionsPerTunnel = 2;
  Server server([](ResponseWriter& w, Request& r) { (void)w.Write("served " + r.remoteAddr); }, o);
  auto tunnel = std::make_shared<ConnInfo>();
  tunnel->remoteAddr = "198.51.100.7:443";
  auto otherTunnel = std::make_shared<ConnInfo>(*tunnel);  // the same relay, another tunnel

  for (bool pollable : {true, false}) {
    // One client connection served as coming from `remote` (or through `info`).
    auto open = [&](const std::string& remote, std::shared_ptr<const ConnInfo> info) {
      auto client = std::make_unique<RawClient>((*l)->Port());
      auto conn = (*l)->Accept();
      EXPECT_TRUE(conn);
      server.ServeConn(std::make_unique<Relabeled>(std::move(*conn), remote, pollable), info);
      return client;
    };
    auto ask = [](RawClient& c) {
      c.Send(get("/", "Connection: close\r\n"));
      bool closed = false;
      std::string raw = c.ReadAll(3s, &closed);
      EXPECT_TRUE(closed);
      return parseReply(raw);
    };
    struct Case {
      std::string remote;
      std::shared_ptr<const ConnInfo> info;
      std::string other;  // another client's address
      std::shared_ptr<const ConnInfo> otherInfo;
    };
    const Case cases[] = {
        {"10.0.0.5:40000", nullptr, "10.0.0.6:40000", nullptr},  // ports do not matter
        {"[fd00::5]:40000", nullptr, "[fd00::6]:40000", nullptr},
        {"", tunnel, "", otherTunnel},  // a tunnel's streams count together
    };
    for (const auto& c : cases) {
      const std::string name = (c.info ? "tunnel" : c.remote) + (pollable ? "" : " (thread)");
      auto a = open(c.remote, c.info);
      auto b = open(c.remote.empty() ? "" : c.remote.substr(0, c.remote.size() - 1) + "1", c.info);
      auto over = open(c.remote, c.info);
      Reply refused = ask(*over);
      EXPECT_EQ(refused.status, 429) << name;
      EXPECT_EQ(refused.body, c.info ? "too many connections through this tunnel\n"
                                     : "too many connections from this address\n")
          << name;
      auto other = open(c.other, c.otherInfo);
      EXPECT_EQ(ask(*other).status, 200) << name;
      EXPECT_EQ(ask(*a).status, 200) << name;  // a slot is free again afterwards
      ASSERT_TRUE(Eventually("one open connection",
          [&] { return server.ActiveConnections() == 1; })) << name;
      auto again = open(c.remote, c.info);
      EXPECT_EQ(ask(*again).status, 200) << name;
      b.reset();
      ASSERT_TRUE(Eventually("no open connection",
          [&] { return server.ActiveConnections() == 0; })) << name;
    }
  }
  server.Shutdown();
}

TEST(Server, RequestBodiesHaveATimeLimit) {
  ServerOptions o = quickOptions();
  o.readBodyTimeout = 300ms;
  o.readBodyPerMiB = 1s;
  std::mutex mu;  // guards errors
  std::vector<base::Error> errors;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/ignore") return (void)w.Write("ignored");
        auto body = r.ReadBody(8 << 20);
        if (body) return (void)w.Write(fmt::format("read {}", body->size()));
        {
          std::lock_guard lock(mu);
          errors.push_back(body.error());
        }
        WriteTextError(w, 408, body.error().Message());
      },
      o);

  // Bodies that come in a byte now and then end at the limit; whatever the handler did with
  // them, the connection closes.
  struct Case {
    std::string path;
    std::string head;
    int status;
    std::chrono::milliseconds atLeast, atMost;
  };
  const Case cases[] = {
      {"/read", "Content-Length: 1000\r\n", 408, 250ms, 1500ms},
      {"/read", "Transfer-Encoding: chunked\r\n", 408, 250ms, 1500ms},
      // Unread: a rest too long to read away closes at once, a short one within the limit.
      {"/ignore", "Content-Length: 1000000\r\n", 200, 0ms, 250ms},
      {"/ignore", "Transfer-Encoding: chunked\r\n", 200, 250ms, 1500ms},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      errors.clear();
    }
    const bool chunked = c.head.find("chunked") != std::string::npos;
    RawClient client(srv.port());
    auto start = SteadyClock::now();
    client.Send("POST " + c.path + " HTTP/1.1\r\nHost: t\r\n" + c.head + "\r\n");
    std::string raw;
    bool closed = false;
    while (!closed && SteadyClock::now() - start < 3s) {
      client.conn().SetWriteDeadline(SteadyClock::now() + 1s);
      (void)client.conn().Write(chunked ? "1\r\nx\r\n" : "x");
      raw = client.ReadAll(50ms, &closed);
    }
    auto took = SteadyClock::now() - start;
    EXPECT_TRUE(closed) << c.path << " " << c.head;
    EXPECT_GE(took, c.atLeast) << c.path << " " << c.head;
    EXPECT_LE(took, c.atMost) << c.path << " " << c.head;
    EXPECT_EQ(parseReply(raw).status, c.status) << c.path << " " << c.head << raw;
    if (c.status == 408) {
      std::lock_guard lock(mu);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].Kind(), base::ErrorKind::kTimeout);
    }
  }

  // A large body at any real rate gets the time it needs: 300 ms plus a second per MiB.
  TempFile file(3 << 20);
  auto res = RunCurl(
      {"-sS", "--limit-rate", "4M", "--data-binary", "@" + file.path, srv.URL("/read")});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.out, fmt::format("read {}", file.content.size()));
}

TEST(Server, OnlyChunkedAloneFramesABody) {
  std::atomic<int> calls{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        auto body = r.ReadBody(1024);
        (void)w.Write(body ? r.path + " body " + *body : body.error().Message());
      },
      quickOptions());
  const std::string next = get("/smuggled");
  struct Case {
    std::string fields;
    std::string body;
    int status;  // 200: served, the next request too
  };
  const Case cases[] = {
      {"Transfer-Encoding: xchunked\r\n", next, 400},
      {"Transfer-Encoding: chunked, gzip\r\n", next, 400},
      {"Transfer-Encoding: chunked,\r\nTransfer-Encoding: identity\r\n", next, 400},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + next, 501},
      {"Transfer-Encoding: chunked , chunked\r\n", "0\r\n\r\n" + next, 400},
      {"Content-Length: 1\r\nContent-Length: 1\r\n", "a" + next, 400},
      {"Content-Length: 1, 1\r\n", "a" + next, 400},
      {"Transfer-Encoding: Chunked\r\n", "1\r\na\r\n0\r\n\r\n" + next, 200},
      // Empty list elements do not count.
      {"Transfer-Encoding: chunked,\r\n", "1\r\na\r\n0\r\n\r\n" + next, 200},
      {"Content-Length: 1\r\n", "a" + next, 200},
  };
  for (const auto& c : cases) {
    calls = 0;
    RawClient client(srv.port());
    client.Send("POST /x HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n" + c.body);
    std::string raw =
        c.status == 200 ? client.ReadUntil("/smuggled body ", 3s) : client.ReadAll(3s);
    Reply first = parseReply(raw);
    EXPECT_EQ(first.status, c.status) << c.fields << raw;
    if (c.status == 200) {
      EXPECT_EQ(first.body, "/x body a") << c.fields;
      EXPECT_EQ(parseReply(first.rest).status, 200) << c.fields;
      EXPECT_EQ(calls.load(), 2) << c.fields;
    } else {
      EXPECT_EQ(first.rest, "") << c.fields;
      EXPECT_EQ(calls.load(), 0) << c.fields;
    }
  }
  // HTTP/1.0 knows no transfer codings.
  RawClient client(srv.port());
  client.Send("POST /x HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(parseReply(client.ReadAll(3s)).status, 400);
}

}  // namespace
}  // namespace quorvane::httpx
