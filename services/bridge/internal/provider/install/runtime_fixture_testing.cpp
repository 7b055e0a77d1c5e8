#include "provider/install/runtime_fixture_testing.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "httpx/conn.h"
#include "httpx/server.h"
#include "procutil/process.h"

namespace quorvane::provider::testing {

struct ReplyServer::State {
  base::Mutex mu;
  std::map<std::string, Reply> replies GUARDED_BY(mu);
  std::map<std::string, int> hits GUARDED_BY(mu);
};

ReplyServer::ReplyServer() : state_(std::make_shared<State>()) {
  auto state = state_;
  server_ = std::make_unique<httpx::Server>([state](httpx::ResponseWriter& w, httpx::Request& r) {
    Reply reply;
    bool found = false;
    {
      base::MutexLock lock(state->mu);
      ++state->hits[r.path];
      if (auto it = state->replies.find(r.path); it != state->replies.end()) {
        reply = it->second;
        found = true;
      }
    }
    if (!found) {
      httpx::WriteTextError(w, 404, "not found");
      return;
    }
    if (!reply.chunked) {
      int64_t len = reply.statedLength >= 0 ? reply.statedLength
                                            : static_cast<int64_t>(reply.body.size());
      w.Header().Set("Content-Length", std::to_string(len));
    }
    w.WriteHeader(reply.status);
    std::string_view body = reply.body;
    while (!body.empty()) {
      size_t n = std::min<size_t>(body.size(), 64 << 10);
      if (!w.Write(body.substr(0, n))) return;
      if (reply.chunked && !w.Flush()) return;
      body.remove_prefix(n);
    }
  });
  auto l = httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
  if (!l) {
    ADD_FAILURE() << l.error().Message();
    return;
  }
  listener_ = std::move(*l);
  port_ = listener_->Port();
  thread_ = std::make_unique<std::thread>([this] { (void)server_->Serve(*listener_); });
}

ReplyServer::~ReplyServer() {
  server_->Shutdown();
  if (thread_ && thread_->joinable()) thread_->join();
}

void ReplyServer::Set(const std::string& path, Reply reply) {
  base::MutexLock lock(state_->mu);
  state_->replies[path] = std::move(reply);
}

void ReplyServer::Remove(const std::string& path) {
  base::MutexLock lock(state_->mu);
  state_->replies.erase(path);
}

int ReplyServer::Hits(const std::string& path) const {
  base::MutexLock lock(state_->mu);
  auto it = state_->hits.find(path);
  return it == state_->hits.end() ? 0 : it->second;
}

std::string ReplyServer::Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Sh(const std::string& script) {
  procutil::Command cmd;
  cmd.program = "/bin/bash";
  cmd.args = {"-euo", "pipefail", "-c", script};
  procutil::RunResult run = procutil::Run(std::move(cmd));
  EXPECT_TRUE(run.status.has_value()) << script << "\n" << run.stderrText;
  return run.stdoutText;
}

std::string Sha256File(const std::string& path) {
  procutil::Command cmd;
  cmd.program = "sha256sum";
  cmd.args = {"--", path};
  procutil::RunResult run = procutil::Run(std::move(cmd));
  EXPECT_TRUE(run.status.has_value()) << run.stderrText;
  return run.stdoutText.substr(0, run.stdoutText.find(' '));
}

std::string DeadBase() {
  // Bind a port and let it go again: nothing listens there afterwards.
  auto l = httpx::ListenTCP("127.0.0.1", 0, httpx::IPFamily::kIPv4);
  if (!l) return "http://127.0.0.1:1";
  int port = (*l)->Port();
  (*l)->Close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace quorvane::provider::testing
