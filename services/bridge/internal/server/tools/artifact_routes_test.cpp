#include "server/tools/artifact_routes.h"

#include <sys/stat.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/base64.h"
#include "security/replay_guard.h"
#include "server/gate/authenticate.h"
#include "server/testing/session_testing.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;
using sessiontest::Recorder;
using sessiontest::TestDevice;

// Counts the reads of a request body.
class CountingBody : public httpx::BodySource {
 public:
  CountingBody(std::shared_ptr<httpx::BodySource> inner, std::atomic<int>& reads)
      : inner_(std::move(inner)), reads_(reads) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++reads_;
    return inner_->Read(buf, n);
  }

 private:
  std::shared_ptr<httpx::BodySource> inner_;
  std::atomic<int>& reads_;
};

class ArtifactRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    brain_ = root_ + "/brain";
    session_ = brain_ + "/c1";
    fs::create_directories(session_ + "/docs");
    auto auth = security::NewAuthManager(root_ + "/data");
    ASSERT_TRUE(auth.has_value());
    auth_ = *auth;
    device_ = TestDevice::Pair(*auth_);
    AddArtifactRoutes(table_, brain_);
  }

  void write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(session_ + "/" + rel).parent_path());
    std::ofstream(session_ + "/" + rel, std::ios::binary) << data;
  }

  struct Out {
    int status = 0;
    base::Json json;
    int bodyReads = 0;
  };
  // A signed request through the table's signed rows, as the entry serves it.
  Out call(const std::string& id, const std::optional<base::Json>& body) {
    auto c = device_.Request("POST", "/api/v1/sessions/" + id + "/artifact", body);
    std::atomic<int> reads{0};
    c.req.SetBody(std::make_shared<CountingBody>(
        std::make_shared<sessiontest::StringBody>(readAll(c.req)), reads));
    EXPECT_TRUE(authenticateDevice(c.req, auth_.get(), replay_).has_value());
    Recorder w;
    table_.ServeSigned(w, c.req);
    Out out;
    out.status = w.Status();
    out.json = device_.OpenBody(w.Body(), c.aad);  // errors are sealed too
    out.bodyReads = reads.load();
    return out;
  }
  Out read(const std::string& path, std::optional<int64_t> offset = std::nullopt,
           std::optional<int64_t> limit = std::nullopt, const std::string& id = "agy_c1") {
    base::Json body = base::Json::object();
    body["path"] = path;
    if (offset) body["offset"] = *offset;
    if (limit) body["limit"] = *limit;
    return call(id, body);
  }
  static std::string readAll(httpx::Request& r) {
    std::string all;
    char buf[4096];
    for (;;) {
      auto n = r.ReadSome(buf, sizeof buf);
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
    return all;
  }
  static std::string bytes(const Out& o) {
    auto data = base::DecodeBase64Std(o.json.value("dataB64", ""));
    EXPECT_TRUE(data.has_value());
    return data ? *data : "";
  }

  testing::TempDir tmp_{"qv-artifact"};
  std::string root_, brain_, session_;
  std::shared_ptr<security::AuthManager> auth_;
  TestDevice device_;
  security::ReplayGuard replay_;
  RouteTable table_;
};

TEST_F(ArtifactRoutesTest, RefusalsAreSealedWithTheirStatus) {
  write("docs/plan.md", "plan");
  std::ofstream(root_ + "/secret.txt") << "secret";
  fs::create_symlink(root_ + "/secret.txt", session_ + "/docs/leak.md");
  fs::create_symlink("../../secret.txt", session_ + "/rel_leak.md");

  // Another source's id is refused before the body is read.
  for (std::string id : {"cdx_abc", "agy", "AGY_c1"}) {
    Out o = read("docs/plan.md", std::nullopt, std::nullopt, id);
    EXPECT_EQ(o.status, 404) << id;
    EXPECT_EQ(o.json.value("error", ""), "artifacts only available for Antigravity sessions");
    EXPECT_EQ(o.bodyReads, 0) << id;
  }
  struct Case {
    std::string id;
    std::optional<base::Json> body;
    int status;
    std::string error;
  } cases[] = {
      {"agy_", base::Json{{"path", "docs/plan.md"}}, 400, "invalid session id"},
      {"agy_..", base::Json{{"path", "docs/plan.md"}}, 400, "invalid session id"},
      {"agy_c1\\..", base::Json{{"path", "docs/plan.md"}}, 400, "invalid session id"},
      {"agy_c1", std::nullopt, 400, "path required"},
      {"agy_c1", base::Json{{"path", ""}}, 400, "path required"},
      {"agy_c1", base::Json{{"offset", 3}}, 400, "path required"},
      {"agy_c1", base::Json{{"path", "docs/plan.md"}, {"offset", "3"}}, 400, "path required"},
      {"agy_c1", base::Json::array({"docs/plan.md"}), 400, "path required"},
      {"agy_c1", base::Json{{"path", "../c2/x.md"}}, 403, "invalid artifact path"},
      {"agy_c1", base::Json{{"path", "docs/../../../secret.txt"}}, 403, "invalid artifact path"},
      {"agy_c1", base::Json{{"path", "C:\\Windows\\win.ini"}}, 403, "invalid artifact path"},
      {"agy_c1", base::Json{{"path", "d:/x.md"}}, 403, "invalid artifact path"},
      {"agy_c1", base::Json{{"path", "\\\\host\\share\\x.md"}}, 403, "invalid artifact path"},
      {"agy_c1", base::Json{{"path", std::string("docs/plan.md\0x", 14)}}, 403,
       "invalid artifact path"},
      {"agy_c1", base::Json{{"path", "docs/leak.md"}}, 403, "artifact outside session dir"},
      {"agy_c1", base::Json{{"path", "rel_leak.md"}}, 403, "artifact outside session dir"},
      {"agy_c1", base::Json{{"path", "/etc/passwd"}}, 404, "artifact not found"},
      {"agy_c1", base::Json{{"path", "docs/none.md"}}, 404, "artifact not found"},
      {"agy_c9", base::Json{{"path", "docs/plan.md"}}, 404, "artifact not found"},
      {"agy_c1", base::Json{{"path", "docs"}}, 400, "not a file"},
  };
  for (const auto& c : cases) {
    Out o = call(c.id, c.body);
    EXPECT_EQ(o.status, c.status) << c.id << " " << (c.body ? c.body->dump() : "<no body>");
    EXPECT_EQ(o.json.value("error", ""), c.error)
        << c.id << " " << (c.body ? c.body->dump() : "<no body>");
  }
}

// A FIFO in the session folder is refused at once; nothing waits for a writer.
TEST_F(ArtifactRoutesTest, FifoIsNotAFileAndDoesNotHang) {
  const std::string fifo = session_ + "/stream.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return read("stream.md"); });
  // The tests' common deadline: a read that waits for a writer waits for ever, a busy machine
  // only takes its time.
  if (pending.wait_for(testing::kWaitDeadline) != std::future_status::ready) {
    // Release the blocked open so that the test ends, then fail.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the read blocked on a FIFO";
  }
  Out o = pending.get();
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.json.value("error", ""), "not a file");
}

TEST_F(ArtifactRoutesTest, ChunksLimitsOffsetsAndEOF) {
  std::string big(1'200'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  write("media/clip.mp4", big);
  write("small.txt", "0123456789abc");

  struct LimitCase {
    std::optional<int64_t> limit;
    int64_t read;
  } limits[] = {
      {std::nullopt, 524'288}, {0, 524'288},         {-1, 524'288},
      {1'048'577, 524'288},    {1'048'576, 1'048'576}, {7, 7},
  };
  for (const auto& c : limits) {
    Out o = read("media\\clip.mp4", 0, c.limit);
    ASSERT_EQ(o.status, 200) << o.json.dump();
    EXPECT_EQ(o.json["read"], c.read) << c.limit.value_or(-99);
    EXPECT_EQ(bytes(o), big.substr(0, static_cast<size_t>(c.read)));
  }

  // The client's loop: advance by `read` until `eof`; every byte comes once.
  const std::string mid = big.substr(0, 50'000);
  write("mid.log", mid);
  std::string got;
  int64_t offset = 0;
  for (int i = 0; i < 10; ++i) {
    Out o = read("mid.log", offset, 16'384);
    ASSERT_EQ(o.status, 200);
    got += bytes(o);
    offset += o.json["read"].get<int64_t>();
    if (o.json["eof"].get<bool>()) break;
  }
  EXPECT_EQ(got, mid);

  Out first = read("/media//clip.mp4", 1'000'000, 200'000);
  EXPECT_EQ(first.json.dump(),
            base::Json({{"name", "clip.mp4"}, {"path", "/media//clip.mp4"}, {"size", 1'200'000},
                        {"offset", 1'000'000}, {"read", 200'000}, {"eof", true},
                        {"dataB64", base::EncodeBase64Std(big.substr(1'000'000))}})
                .dump());

  struct OffsetCase {
    int64_t offset, limit;
    std::string data;
    bool eof;
  } offsets[] = {
      {0, 13, "0123456789abc", true},  {0, 12, "0123456789ab", false},
      {10, 100, "abc", true},          {13, 10, "", true},
      {500, 10, "", true},             {int64_t{1} << 40, 10, "", true},
      {-5, 10, "0123456789", false},   {-5, 100, "0123456789abc", false},
      {-5, 0, "0123456789abc", false},
  };
  for (const auto& c : offsets) {
    Out o = read("small.txt", c.offset, c.limit);
    ASSERT_EQ(o.status, 200) << c.offset;
    EXPECT_EQ(bytes(o), c.data) << c.offset << "/" << c.limit;
    EXPECT_EQ(o.json["eof"], c.eof) << c.offset << "/" << c.limit;
    EXPECT_EQ(o.json["offset"], c.offset);
    EXPECT_EQ(o.json["size"], 13);
  }
  EXPECT_EQ(read("small.txt", 13).json["dataB64"], "");
  Out far = read("small.txt", INT64_MAX);
  // Whether the file system takes that position or not, nothing is read and nothing fails.
  if (far.status == 400) {
    EXPECT_EQ(far.json.value("error", ""), "invalid offset");
  } else {
    EXPECT_EQ(far.status, 200);
    EXPECT_EQ(far.json["read"], 0);
    EXPECT_EQ(far.json["eof"], true);
  }
  // Files that the scan leaves out can still be read by their path.
  write("scratch/.hidden.bin", "h");
  EXPECT_EQ(bytes(read("scratch/.hidden.bin")), "h");
}

}  // namespace
}  // namespace quorvane::server
