#include "security/request_signature.h"

#include <string>

#include <gtest/gtest.h>

#include "e2ee/keys.h"

namespace quorvane::security {
namespace {

const std::string kKey(32, '\x42');

TEST(RequestSignature, SigningTextAndAAD) {
  EXPECT_EQ(SigningText("GET", "/api/v1/sessions", "", "1700000000000", "n0nce-01"),
            "GET\n/api/v1/sessions\n1700000000000\nn0nce-01");
  EXPECT_EQ(SigningText("GET", "/a b", "x=%20&y=1", "+17", "nonce-xy"), "GET\n/a b?x=%20&y=1\n+17\nnonce-xy");
  EXPECT_EQ(SigningText("GET", "/a", "x=1", "1", "n", false), "GET\n/a\n1\nn");
  // The query never takes part in the associated data.
  EXPECT_EQ(RequestAAD("dev-1", "1700000000000", "POST", "/api/v1/sessions"),
            "dev-1|1700000000000|POST|/api/v1/sessions");
  auto h = TrimSignedHeaders(" dev ", "\t1 ", " nonce\r", " sig ", " 2 ");
  EXPECT_EQ(h.device + h.ts + h.nonce + h.sig + h.sigVer, "dev1noncesig2");
}

TEST(RequestSignature, QueryCoverageByVersion) {
  const std::string ts = "1700000000000", nonce = "nonce-123";
  const std::string full = e2ee::ComputeProof(kKey, SigningText("GET", "/api/v1/x", "a=1", ts, nonce));
  const std::string pathOnly =
      e2ee::ComputeProof(kKey, SigningText("GET", "/api/v1/x", "a=1", ts, nonce, false));
  struct Case {
    const char* name;
    std::string query, sig, sigVer;
    bool ok;
  };
  const Case cases[] = {
      {"full, v2", "a=1", full, "2", true},
      {"full, old", "a=1", full, "", true},
      {"path only, old", "a=1", pathOnly, "", true},
      {"path only, v1", "a=1", pathOnly, "1", true},
      {"path only, v2", "a=1", pathOnly, "2", false},
      {"other query", "a=2", full, "", false},
      {"no query, any version", "", pathOnly, "2", true},
      {"no query, old", "", pathOnly, "", true},
      {"padded", "a=1", full + "=", "2", false},
      {"empty", "a=1", "", "", false},
  };
  for (const auto& c : cases) {
    SignedHeaders h{"dev", ts, nonce, c.sig, c.sigVer};
    EXPECT_EQ(VerifyRequestSignature(kKey, "GET", "/api/v1/x", c.query, h), c.ok) << c.name;
  }
  SignedHeaders h{"dev", ts, nonce, full, "2"};
  EXPECT_FALSE(VerifyRequestSignature(kKey, "POST", "/api/v1/x", "a=1", h));
  EXPECT_FALSE(VerifyRequestSignature(std::string(32, '\x43'), "GET", "/api/v1/x", "a=1", h));
}

TEST(RequestSignature, NoPathOnlyFormForADeviceThatSignsVersion2) {
  const std::string ts = "1700000000000", nonce = "nonce-123";
  const std::string full = e2ee::ComputeProof(kKey, SigningText("DELETE", "/api/v1/q", "qid=7", ts, nonce));
  const std::string pathOnly =
      e2ee::ComputeProof(kKey, SigningText("DELETE", "/api/v1/q", "qid=7", ts, nonce, false));
  struct Case {
    const char* name;
    std::string query, sig, sigVer;
    bool ok;
  };
  // A version 2 request over the path alone, its version header dropped and a query added.
  const Case cases[] = {
      {"query added, no version", "qid=7", pathOnly, "", false},
      {"query added, v1", "qid=7", pathOnly, "1", false},
      {"query added, v2", "qid=7", pathOnly, "2", false},
      {"full, no version", "qid=7", full, "", true},
      {"full, v2", "qid=7", full, "2", true},
      {"no query", "", pathOnly, "", true},
  };
  for (const auto& c : cases) {
    SignedHeaders h{"dev", ts, nonce, c.sig, c.sigVer};
    EXPECT_EQ(VerifyRequestSignature(kKey, "DELETE", "/api/v1/q", c.query, h, false), c.ok)
        << c.name;
  }
}

}  // namespace
}  // namespace quorvane::security
