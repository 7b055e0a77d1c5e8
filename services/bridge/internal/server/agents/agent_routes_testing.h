#pragma once
// What the agent-route and install-flow tests share: console requests served in process, a
// runtime folder of the test's own inside the isolated home, and the install stream's events.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "procutil/process.h"
#include "procutil/runtime_dir.h"
#include "server/testing/session_testing.h"

namespace quorvane::server::agenttest {

class AgentRoutesFixture : public sessiontest::SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    // The runtime folder must lie where no other user can write: inside the isolated home.
    const std::string home = std::getenv("HOME");
    runtime_ = home + "/rt-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(runtime_);
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    auto set = procutil::SetRuntimeDir(runtime_);
    ASSERT_TRUE(set) << set.error().Message();
    runtime_ = *set;
  }
  void TearDown() override {
    SessionsFixture::TearDown();
    (void)procutil::SetRuntimeDir("");  // back to the default for the tests after this one
    std::filesystem::remove_all(runtime_);
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
    base::Json json() const { return base::ParseJson(body).value_or(base::Json()); }
    std::string error() const { return json().value("error", ""); }
  };

  httpx::Request Local(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    httpx::Request r =
        sessiontest::BareRequest(method, target, "127.0.0.1:7890", "127.0.0.1:5000");
    r.header.Set("X-Quorvane-Local-Token", srv_->LocalToken());
    r.contentLength = static_cast<int64_t>(body.size());
    r.SetBody(std::make_shared<sessiontest::StringBody>(body));
    return r;
  }
  Answer Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = Local(method, target, body);
    sessiontest::Recorder w;
    srv_->ServeHTTP(w, r);
    return {w.Status(), w.Body(), w.Header().Get("Content-Type")};
  }

  // An executable script at `path` (folders made).
  static void WriteScript(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
    procutil::RefreshProcessPath();
  }

  std::string runtime_;
};

// The "data:" events of a plain event stream.
inline std::vector<base::Json> Events(const std::string& sse) {
  std::vector<base::Json> out;
  size_t at = 0;
  while ((at = sse.find("data: ", at)) != std::string::npos) {
    const size_t end = sse.find("\n\n", at);
    if (end == std::string::npos) break;
    auto doc = base::ParseJson(sse.substr(at + 6, end - at - 6));
    EXPECT_TRUE(doc) << sse.substr(at, end - at);
    if (doc) out.push_back(*doc);
    at = end;
  }
  return out;
}

// The texts of the events of one type.
inline std::vector<std::string> Texts(const std::vector<base::Json>& events,
                                      const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.value("type", "") == type) out.push_back(e.value("text", ""));
  }
  return out;
}

}  // namespace quorvane::server::agenttest
