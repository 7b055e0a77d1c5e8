#pragma once
// The runtime installers' tests: a loopback HTTP server serving fixed files, and small helpers
// around the machine's tar, zip and sha256sum.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane::httpx {
class Server;
class Listener;
}  // namespace quorvane::httpx

namespace quorvane::provider::testing {

// Serves fixed replies by path on 127.0.0.1; any other path is 404.
class ReplyServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool chunked = false;        // no stated length: the body goes out in flushed pieces
    int64_t statedLength = -1;   // a length other than the body's (a reply that breaks off)
  };
  ReplyServer();
  ~ReplyServer();
  void Set(const std::string& path, Reply reply);
  void Remove(const std::string& path);
  // How many requests asked for `path`.
  int Hits(const std::string& path) const;
  // "http://127.0.0.1:<port>"
  std::string Base() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<httpx::Listener> listener_;
  std::unique_ptr<std::thread> thread_;
  int port_ = 0;
};

// Runs a bash script (no outside text in it but the test's own) and gives its standard output;
// a failure fails the test.
std::string Sh(const std::string& script);
// The SHA-256 of a file as sha256sum prints it.
std::string Sha256File(const std::string& path);
// A base address nothing listens on.
std::string DeadBase();

}  // namespace quorvane::provider::testing
