#pragma once
// The Go test relay (tests/peers/relay) as a child process, and a small HTTP client for its
// endpoints and for requests through it.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "child_testing.h"

namespace quorvane::testing {

struct HttpReply {
  int status = 0;  // 0 when no answer arrived
  std::string head;
  std::string body;
  std::string error;
};

// One request with "Connection: close", read to the end within `timeout`.
HttpReply HttpRequest(const std::string& hostPort, const std::string& method,
                      const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

class TestRelay {
 public:
  struct Options {
    std::string secret = "test-secret";
    std::string mode = "ok";
    std::string listen = "127.0.0.1:0";
    std::string tlsHosts;  // TLS with a fresh CA when not empty
    std::string caOut;
  };
  static std::unique_ptr<TestRelay> Start(Options opts);
  static std::unique_ptr<TestRelay> Start() { return Start(Options{}); }

  const std::string& addr() const { return addr_; }  // "127.0.0.1:port"
  int port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const { return scheme + "://" + addr_; }

  // Requests to the relay's plain listener: its /_test/ endpoints and, without TLS, /r/.
  HttpReply Get(const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {});
  HttpReply Post(const std::string& target);
  // The upgrade attempts seen, complete up to this call: every connection that reached the
  // relay's listener before it has been recorded or has closed.
  base::Json Attempts();
  base::Json Tunnel(const std::string& node);
  // Waits until the relay holds a tunnel for the node (or not).
  bool WaitTunnel(const std::string& node, bool connected,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until at least n upgrade attempts were seen.
  bool WaitAttempts(size_t n, std::chrono::milliseconds timeout);

  void Stop(int sig);  // sends the signal and waits for the exit
  std::string Stderr() { return child_->Stderr(); }

 private:
  std::unique_ptr<Child> child_;
  std::string addr_;
  std::string
      control_;  // where the /_test/ endpoints are served: addr_, or a plain listener for TLS
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace quorvane::testing
