#include "test_relay_testing.h"

#include <csignal>
#include <thread>

#include "httpx/conn.h"

#ifndef QV_TEST_RELAY_BINARY
#error "QV_TEST_RELAY_BINARY must name the Go test relay"
#endif

namespace quorvane::testing {

using namespace std::chrono_literals;

HttpReply HttpRequest(const std::string& hostPort, const std::string& method,
                      const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::chrono::milliseconds timeout) {
  HttpReply out;
  auto colon = hostPort.rfind(':');
  auto conn =
      httpx::DialTCP(hostPort.substr(0, colon), std::stoi(hostPort.substr(colon + 1)), timeout);
  if (!conn) {
    out.error = conn.error().Message();
    return out;
  }
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  req += "\r\n";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  (*conn)->SetWriteDeadline(deadline);
  (*conn)->SetReadDeadline(deadline);
  if (auto st = (*conn)->Write(req); !st) {
    out.error = st.error().Message();
    return out;
  }
  std::string all;
  char buf[65536];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n) {
      out.error = n.error().Message();
      break;
    }
    if (*n == 0) break;
    all.append(buf, *n);
  }
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (out.error.empty()) out.error = "no complete answer";
    return out;
  }
  out.head = all.substr(0, end);
  out.body = all.substr(end + 4);
  if (out.head.size() > 12) out.status = std::atoi(out.head.substr(9, 3).c_str());
  // Chunked bodies are de-chunked (the Go relay chunks answers of unknown length).
  if (out.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string plain;
    size_t pos = 0;
    while (pos < out.body.size()) {
      size_t eol = out.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t len = std::stoul(out.body.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      plain += out.body.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    out.body = plain;
  }
  return out;
}

std::unique_ptr<TestRelay> TestRelay::Start(Options opts) {
  std::vector<std::string> argv = {QV_TEST_RELAY_BINARY, "-listen", opts.listen, "-secret",
                                   opts.secret,          "-mode",   opts.mode};
  if (!opts.tlsHosts.empty()) {
    argv.insert(argv.end(), {"-tls-hosts", opts.tlsHosts, "-ca-out", opts.caOut});
  }
  auto r = std::unique_ptr<TestRelay>(new TestRelay);
  r->tls_ = !opts.tlsHosts.empty();
  r->child_ = Child::Start(argv, {});
  const std::string last = r->tls_ ? "CONTROL " : "LISTEN ";
  if (!r->child_ || !r->child_->WaitForStdout(last, 10s) || !r->child_->WaitForStdout("\n", 10s)) {
    return nullptr;
  }
  auto line = [&](const std::string& key) -> std::string {
    for (int i = 0; i < 500; ++i) {
      std::string out = r->child_->Stdout();
      auto at = out.find(key);
      if (at != std::string::npos) {
        auto eol = out.find('\n', at);
        if (eol != std::string::npos) return out.substr(at + key.size(), eol - at - key.size());
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  };
  r->addr_ = line("LISTEN ");
  r->control_ = r->tls_ ? line("CONTROL ") : r->addr_;
  if (r->addr_.empty() || r->control_.empty()) return nullptr;
  r->port_ = std::stoi(r->addr_.substr(r->addr_.rfind(':') + 1));
  return r;
}

HttpReply TestRelay::Get(const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  return HttpRequest(control_, "GET", target, headers, 60s);
}

HttpReply TestRelay::Post(const std::string& target) {
  return HttpRequest(control_, "POST", target);
}

base::Json TestRelay::Attempts() {
  auto r = Get("/_test/attempts");
  return base::ParseJson(r.body).value_or(base::Json::array());
}

base::Json TestRelay::Tunnel(const std::string& node) {
  auto r = Get("/_test/tunnel?node=" + node);
  return base::ParseJson(r.body).value_or(base::Json::object());
}

bool TestRelay::WaitTunnel(const std::string& node, bool connected,
                           std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto t = Tunnel(node);
    if (t.is_object() && t.value("connected", !connected) == connected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool TestRelay::WaitAttempts(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Attempts().size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void TestRelay::Stop(int sig) {
  child_->Signal(sig);
  child_->Wait(5s);
}

}  // namespace quorvane::testing
