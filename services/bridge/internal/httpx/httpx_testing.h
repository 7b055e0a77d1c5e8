#pragma once
// Helpers of the httpx tests: a server on a loopback port, curl as a child process and a raw
// client that reads with time limits.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpx/conn.h"
#include "httpx/server.h"
#include "testing/wait.h"

namespace quorvane::httpx::testing {

using namespace std::chrono_literals;

// A Server serving a loopback listener on an ephemeral port from a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();

  Server& server() { return *server_; }
  int port() const { return port_; }
  std::string URL(std::string_view path) const;
  // Shuts the server down and gives what Serve returned.
  base::Status Stop();

 private:
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  std::thread serveThread_;
  base::Status served_;
  int port_ = 0;
  bool stopped_ = false;
};

struct CurlResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs /usr/bin/curl with `args` (no shell); kills it after `timeout`.
CurlResult RunCurl(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s);

// A plain TCP client speaking raw bytes.
class RawClient {
 public:
  explicit RawClient(int port);
  void Send(std::string_view data);
  // Reads until the peer closes or the timeout passes; `closed` tells which.
  std::string ReadAll(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Reads until `needle` has arrived (or the timeout passes) and gives all read so far.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  void Close() { conn_.reset(); }
  Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<Conn> conn_;
  std::string got_;
};

// A file of `size` pseudo-random bytes in the temporary folder, removed again at the end.
struct TempFile {
  explicit TempFile(size_t size);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path;
  std::string content;
};

// The kernel's id of the calling thread.
int ThreadID();

// Whether thread `tid` of this process is blocked in system call `nr` (SYS_ppoll, SYS_futex)
// at this moment, as /proc/self/task/<tid>/syscall tells. Lets a test act once another thread
// is known to wait instead of sleeping and hoping it does.
bool BlockedInSyscall(int tid, long nr);

using quorvane::testing::Eventually;

}  // namespace quorvane::httpx::testing
