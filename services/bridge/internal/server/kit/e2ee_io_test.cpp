// Encrypted request bodies and replies of authenticated requests, read and written in process.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/kit/body.h"
#include "server/kit/reply.h"
#include "server/testing/reply_recorder_testing.h"
#include "e2ee/envelope.h"
#include "httpx/request.h"
#include "server/server.h"

namespace quorvane::server {
namespace {

using Reply = testutil::ReplyRecorder;

const std::string kKey(32, '\x07');
const std::string kAAD = "dev-1|1700000000000|POST|/api/v1/sessions";


// A body of `size` bytes that starts with `head` and goes on with blanks, made as it is read.
class LongBody : public httpx::BodySource {
 public:
  LongBody(std::string head, size_t size) : head_(std::move(head)), size_(size) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, size_ - at_);
    for (size_t i = 0; i < n; ++i, ++at_) buf[i] = at_ < head_.size() ? head_[at_] : ' ';
    return n;
  }
  size_t consumed() const { return at_; }

 private:
  std::string head_;
  size_t size_;
  size_t at_ = 0;
};

httpx::Request authed(std::string body, size_t size = 0, bool withKey = true) {
  httpx::Request r;
  r.method = "POST";
  r.path = "/api/v1/sessions";
  r.ctx = base::Context::Background();
  if (size == 0) size = body.size();
  r.SetBody(std::make_shared<LongBody>(std::move(body), size));
  if (withKey) {
    r.SetValue(static_cast<int>(CtxKey::kSharedKey), kKey);
    r.SetValue(static_cast<int>(CtxKey::kAAD), kAAD);
  }
  r.SetValue(static_cast<int>(CtxKey::kDeviceID), std::string("dev-1"));
  return r;
}

std::string sealed(std::string_view plain, std::string_view aad = kAAD) {
  return e2ee::EncodeEnvelope(*e2ee::Encrypt(kKey, plain, aad));
}

std::string errorOf(const base::Result<base::Json>& r) { return r ? "" : r.error().Message(); }

TEST(EncryptedBody, ReadsWithinSixteenMebibytes) {
  constexpr size_t kLimit = 16 * 1024 * 1024;
  auto r = authed(sealed(R"({"title":"a"})"));
  auto body = readEncryptedJSON(r);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((*body)["title"], "a");

  // An envelope whose end lies past the limit is cut and does not parse.
  const std::string padded = std::string(kLimit - 10, ' ') + sealed("{}");
  auto cut = authed(padded);
  EXPECT_EQ(errorOf(readEncryptedJSON(cut)), "invalid encrypted envelope");

  // A complete envelope followed by more than the limit of further bytes: read, the rest left.
  auto longTail = authed(sealed(R"({"ok":1})"), kLimit + 4096);
  auto tail = readEncryptedJSON(longTail);
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ((*tail)["ok"], 1);
}

TEST(EncryptedBody, RefusalsByCause) {
  auto noKey = authed(sealed("{}"), 0, false);
  EXPECT_EQ(errorOf(readEncryptedJSON(noKey)), "e2ee decrypt failed");
  auto otherRoute = authed(sealed("{}", "dev-1|1700000000000|POST|/api/v1/other"));
  EXPECT_EQ(errorOf(readEncryptedJSON(otherRoute)), "e2ee decrypt failed");
  auto empty = authed("");
  EXPECT_EQ(errorOf(readEncryptedJSON(empty)), "invalid encrypted envelope");
  // What is inside is the JSON reader's to judge.
  auto notJSON = authed(sealed("{nope"));
  auto err = errorOf(readEncryptedJSON(notJSON));
  EXPECT_FALSE(err.empty());
  EXPECT_NE(err, "e2ee decrypt failed");
}

TEST(EncryptedReply, SealedWithTheRequestsKeyAndAAD) {
  auto r = authed("");
  Reply w;
  base::Json value = base::Json::object();
  value["html"] = "<b>&</b>";
  writeEncryptedJSON(w, r, 201, value);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_EQ(w.body.back(), '\n');
  auto env = e2ee::ParseEnvelope(w.body);
  ASSERT_TRUE(env);
  EXPECT_EQ(*e2ee::Decrypt(kKey, *env, kAAD), R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})");

  auto frame = sealEventFrame(r, R"({"type":"delta"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->find('\n'), std::string::npos);
  EXPECT_EQ(*e2ee::Decrypt(kKey, *e2ee::ParseEnvelope(*frame), kAAD), R"({"type":"delta"})");

  // Without a key in the request there is no encrypted answer.
  auto noKey = authed("", 0, false);
  Reply refused;
  writeEncryptedJSON(refused, noKey, 200, value);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"error\":\"encrypt failed\"}\n");
  EXPECT_FALSE(sealEventFrame(noKey, "{}"));
}

}  // namespace
}  // namespace quorvane::server
