#include "httpx/httpx_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

extern char** environ;

namespace quorvane::httpx::testing {

TestServer::TestServer(Handler handler, ServerOptions options)
    : server_(std::make_unique<Server>(std::move(handler), options)) {
  auto l = ListenTCP("127.0.0.1", 0, IPFamily::kIPv4);
  if (!l) {
    ADD_FAILURE() << l.error().Message();
    return;
  }
  listener_ = std::move(*l);
  port_ = listener_->Port();
  serveThread_ = std::thread([this] { served_ = server_->Serve(*listener_); });
}

TestServer::~TestServer() { (void)Stop(); }

std::string TestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

base::Status TestServer::Stop() {
  if (!stopped_) {
    stopped_ = true;
    server_->Shutdown();
    if (serveThread_.joinable()) serveThread_.join();
  }
  return served_;
}

CurlResult RunCurl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  CurlResult res;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<std::string> argv{"/usr/bin/curl", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/usr/bin/curl", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start curl: " << rc;
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return res;
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "curl did not finish in time";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

RawClient::RawClient(int port) {
  auto c = DialTCP("127.0.0.1", port, 2s);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return;
  }
  conn_ = std::move(*c);
}

void RawClient::Send(std::string_view data) {
  ASSERT_TRUE(conn_);
  conn_->SetWriteDeadline(SteadyClock::now() + 2s);
  auto st = conn_->Write(data);
  ASSERT_TRUE(st) << st.error().Message();
}

std::string RawClient::ReadAll(std::chrono::milliseconds timeout, bool* closed) {
  if (closed) *closed = false;
  if (!conn_) return got_;
  conn_->SetReadDeadline(SteadyClock::now() + timeout);
  char buf[65536];
  for (;;) {
    auto n = conn_->Read(buf, sizeof buf);
    if (!n) {
      // A reset counts as closed too.
      if (closed) *closed = !n.error().Is(base::ErrorKind::kTimeout);
      break;
    }
    if (*n == 0) {
      if (closed) *closed = true;
      break;
    }
    got_.append(buf, *n);
  }
  return got_;
}

std::string RawClient::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  if (!conn_) return got_;
  auto until = SteadyClock::now() + timeout;
  conn_->SetReadDeadline(until);
  char buf[65536];
  while (got_.find(needle) == std::string::npos) {
    auto n = conn_->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    got_.append(buf, *n);
  }
  return got_;
}

int ThreadID() { return static_cast<int>(::gettid()); }

bool BlockedInSyscall(int tid, long nr) {
  // The file holds the number of the system call the thread sleeps in, or "running".
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return static_cast<bool>(in >> current) && current == nr;
}

TempFile::TempFile(size_t size) : content(size, '\0') {
  std::mt19937 rng(static_cast<unsigned>(size));
  for (auto& c : content) c = static_cast<char>(rng());
  const char* dir = std::getenv("TMPDIR");
  path = std::string(dir && *dir ? dir : "/tmp") + "/httpx_test_XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

TempFile::~TempFile() { ::unlink(path.c_str()); }

}  // namespace quorvane::httpx::testing
