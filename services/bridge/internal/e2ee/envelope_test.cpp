#include "e2ee/envelope.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/ids.h"
#include "e2ee/keys.h"

namespace quorvane::e2ee {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}
std::string Hex(std::string_view raw) { return base::HexEncode(raw); }

const std::string kKey = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
constexpr std::string_view kAAD = "dev-1|1734240000000|POST|/api/v1/sessions";

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
TEST(Vectors, Rfc5869Hkdf) {
  std::string seq(80, '\0'), salt2(80, '\0'), info2(80, '\0');
  for (int i = 0; i < 80; ++i) {
    seq[i] = static_cast<char>(i);
    salt2[i] = static_cast<char>(0x60 + i);
    info2[i] = static_cast<char>(0xb0 + i);
  }
  struct Case {
    std::string ikm, salt, info;
    size_t length;
    std::string_view okm;
  };
  const Case cases[] = {
      {std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {seq, salt2, info2, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = HKDFSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().Message();
    EXPECT_EQ(Hex(*okm), c.okm);
  }
}

// The published AES-GCM test vectors (McGrew and Viega), AES-256 cases 13, 14 and 16 (the last
// with associated data).
TEST(Vectors, AesGcmWithAndWithoutAssociatedData) {
  struct Case {
    std::string_view key, nonce, plain, aad, cipherAndTag;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto sealed = SealGCM(Unhex(c.key), Unhex(c.nonce), Unhex(c.plain), Unhex(c.aad));
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(Hex(*sealed), c.cipherAndTag);
    auto opened = OpenGCM(Unhex(c.key), Unhex(c.nonce), *sealed, Unhex(c.aad));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(Hex(*opened), c.plain);
    auto wrongAAD = OpenGCM(Unhex(c.key), Unhex(c.nonce), *sealed, Unhex(c.aad) + "x");
    ASSERT_FALSE(wrongAAD);
    EXPECT_EQ(wrongAAD.error().Message(), "message authentication failed");
  }
}

TEST(Envelope, SealsWithAFreshNonceAndOpensUnderTheSameAAD) {
  const std::string plain = R"({"prompt":"hello"})";
  auto a = Encrypt(kKey, plain, kAAD);
  auto b = Encrypt(kKey, plain, kAAD);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->V, 1);
  EXPECT_EQ(a->N.size(), 16u);
  EXPECT_EQ(base::DecodeBase64URL(a->C)->size(), plain.size() + kTagSize);
  EXPECT_NE(a->N, b->N);
  EXPECT_NE(a->C, b->C);
  EXPECT_EQ(EncodeEnvelope(*a), R"({"v":1,"n":")" + a->N + R"(","c":")" + a->C + R"("})");
  auto opened = Decrypt(kKey, *a, kAAD);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);

  auto empty = Encrypt(kKey, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*Decrypt(kKey, *empty, ""), "");
}

TEST(Envelope, EveryChangeIsRefused) {
  auto env = Encrypt(kKey, "payload", kAAD);
  ASSERT_TRUE(env);
  auto flip = [](const std::string& b64, size_t at) {
    std::string raw = *base::DecodeBase64URL(b64);
    raw[at] = static_cast<char>(raw[at] ^ 0x01);
    return base::EncodeBase64URL(raw);
  };
  const size_t tagAt = base::DecodeBase64URL(env->C)->size() - 1;
  struct Case {
    const char* name;
    Envelope env;
    std::string key;
    std::string aad;
    std::string_view error;
  };
  const Case cases[] = {
      {"nonce", {1, flip(env->N, 0), env->C}, kKey, std::string(kAAD), "message authentication failed"},
      {"ciphertext", {1, env->N, flip(env->C, 0)}, kKey, std::string(kAAD), "message authentication failed"},
      {"tag", {1, env->N, flip(env->C, tagAt)}, kKey, std::string(kAAD), "message authentication failed"},
      {"aad path", *env, kKey, "dev-1|1734240000000|POST|/api/v1/sessions/x", "message authentication failed"},
      {"aad device", *env, kKey, "dev-2|1734240000000|POST|/api/v1/sessions", "message authentication failed"},
      {"key", *env, std::string(32, 'k'), std::string(kAAD), "message authentication failed"},
      {"cut below tag", {1, env->N, base::EncodeBase64URL("short")}, kKey, std::string(kAAD),
       "message authentication failed"},
      {"version 2", {2, env->N, env->C}, kKey, std::string(kAAD), "unsupported envelope version"},
      {"version 0", {0, env->N, env->C}, kKey, std::string(kAAD), "unsupported envelope version"},
      {"16-byte nonce", {1, base::EncodeBase64URL(std::string(16, 'n')), env->C}, kKey,
       std::string(kAAD), "invalid nonce length"},
      {"padded nonce", {1, env->N + "==", env->C}, kKey, std::string(kAAD),
       "illegal base64 data at input byte 16"},
      {"no key", *env, "", std::string(kAAD), "aes-256-gcm: invalid key size 0"},
  };
  for (const auto& c : cases) {
    auto out = Decrypt(c.key, c.env, c.aad);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Message(), c.error) << c.name;
  }
  EXPECT_FALSE(Encrypt("short key", "x", ""));
}

TEST(Envelope, ParsingTakesTheFirstValueAndIgnoresTheRest) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Envelope want;
  };
  const Case cases[] = {
      {"plain", R"({"v":1,"n":"AA","c":"BB"})", true, {1, "AA", "BB"}},
      {"plain, then more", R"({"v":1,"n":"AA","c":"BB"}{"v":2})", true, {1, "AA", "BB"}},
      {"escape in a text", R"({"v":1,"n":"A\u0042","c":"BB"})", true, {1, "AB", "BB"}},
      {"other order", R"({"c":"BB","n":"AA","v":1})", true, {1, "AA", "BB"}},
      {"more keys after c", R"({"v":1,"n":"AA","c":"BB","x":1})", true, {1, "AA", "BB"}},
      {"unclosed after c", R"({"v":1,"n":"AA","c":"BB",)", false, {}},
      {"trailing text", "{\"v\":1,\"n\":\"AA\",\"c\":\"BB\"}\n garbage {", true, {1, "AA", "BB"}},
      {"unknown keys, nested", R"({"x":{"v":9,"n":[1,{"c":2}]},"v":1,"c":"BB","y":[[[]]]})", true,
       {1, "", "BB"}},
      {"null values and later duplicates", R"({"v":null,"n":"A","n":"B","c":null})", true,
       {0, "B", ""}},
      {"top-level null", "null", true, {}},
      {"empty", "", false, {}},
      {"cut short", R"({"v":1,"n":"AA","c":"B)", false, {}},
      {"array", R"([{"v":1}])", false, {}},
      {"bare string", R"("v")", false, {}},
      {"bare number", "1", false, {}},
      {"v as text", R"({"v":"1"})", false, {}},
      {"v as fraction", R"({"v":1.0})", false, {}},
      {"v beyond 64 bits", R"({"v":18446744073709551615})", false, {}},
      {"n as number", R"({"n":5})", false, {}},
      {"c as object", R"({"c":{}})", false, {}},
  };
  for (const auto& c : cases) {
    auto env = ParseEnvelope(c.text);
    ASSERT_EQ(env.has_value(), c.ok) << c.name;
    // The usual layout is read directly; a leading blank sends the same text through the
    // general reader, which must agree.
    auto general = ParseEnvelope(" " + c.text);
    ASSERT_EQ(general.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*general, *env) << c.name;
    }
    if (c.ok) {
      EXPECT_EQ(*env, c.want) << c.name;
    } else {
      EXPECT_EQ(env.error().Message(), "invalid encrypted envelope") << c.name;
    }
  }
}

TEST(Envelope, BodyReaderSeparatesEnvelopeCipherAndContentErrors) {
  auto seal = [](std::string_view plain, std::string_view aad = kAAD) {
    return EncodeEnvelope(*Encrypt(kKey, plain, aad));
  };
  auto ok = OpenJSONBody(kKey, kAAD, seal(R"({"a":[1,2]})") + "\n\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)["a"][1], 2);
  // Content of the wrong shape is the caller's to judge: it comes back as it is.
  auto array = OpenJSONBody(kKey, kAAD, seal("[1]"));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->is_array());
  EXPECT_TRUE(OpenJSONBody(kKey, kAAD, seal("null"))->is_null());

  struct Case {
    const char* name;
    std::string body;
    std::string_view error;
  };
  const std::string sealed = seal("{}");
  const Case cases[] = {
      {"not json", "hello", "invalid encrypted envelope"},
      {"version 2", R"({"v":2,"n":"AAAAAAAAAAAAAAAA","c":"AAAAAAAAAAAAAAAAAAAAAA"})", "e2ee decrypt failed"},
      {"no version", sealed.substr(0, 1) + sealed.substr(7), "e2ee decrypt failed"},
      {"other path", seal("{}", "dev-1|1734240000000|POST|/api/v1/other"), "e2ee decrypt failed"},
  };
  for (const auto& c : cases) {
    auto out = OpenJSONBody(kKey, kAAD, c.body);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Message(), c.error) << c.name;
  }
  auto notJSON = OpenJSONBody(kKey, kAAD, seal("{oops"));
  ASSERT_FALSE(notJSON);
  EXPECT_NE(notJSON.error().Message(), "e2ee decrypt failed");
}

// Plaintext sizes where the ciphertext text crosses a base64 group (the tag adds 16 bytes), near
// 0 and near 64 KiB.
std::vector<size_t> boundarySizes() {
  std::vector<size_t> out = {0, 1, 2, 3, 4, 5};
  for (size_t n = 65536 - 3; n <= 65536 + 3; ++n) out.push_back(n);
  return out;
}

TEST(EnvelopeText, OneBufferSealOpensLikeTheTwoStepPathAtGroupBoundaries) {
  const std::string data = *base::RandomBytes(65536 + 3);
  for (size_t n : boundarySizes()) {
    const std::string_view plain(data.data(), n);
    auto text = SealToText(kKey, plain, kAAD, "data: ", "\n\n");
    ASSERT_TRUE(text) << n;
    ASSERT_EQ(text->size(), 6 + SealedTextSize(n) + 2) << n;
    ASSERT_TRUE(text->starts_with("data: ") && text->ends_with("\n\n")) << n;
    const std::string_view json(text->data() + 6, text->size() - 8);
    auto env = ParseEnvelope(json);
    ASSERT_TRUE(env) << n;
    EXPECT_EQ(EncodeEnvelope(*env), json) << n;
    EXPECT_EQ(env->N.size(), 16u) << n;
    EXPECT_EQ(Decrypt(kKey, *env, kAAD).value(), plain) << n;
    EXPECT_EQ(OpenText(kKey, json, kAAD).value(), plain) << n;
    EXPECT_EQ(OpenText(kKey, EncodeEnvelope(*Encrypt(kKey, plain, kAAD)), kAAD).value(), plain) << n;
  }
  EXPECT_EQ(SealToText("short key", "x", kAAD).error().Message(), "aes-256-gcm: invalid key size 9");
}

// The sealer in pieces makes an envelope of the one-buffer form, whatever the pieces' sizes: the
// base64 groups straddle them, the tag and the last bytes end it.
TEST(EnvelopeText, PieceByPieceSealOpensLikeTheOneBufferSeal) {
  const std::string data = *base::RandomBytes(40000);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{16384}, size_t{40000}}) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{16385}, size_t{40000}}) {
      const std::string_view plain(data.data(), n);
      TextSealer sealer;
      std::string text = "data: ";
      ASSERT_TRUE(sealer.Begin(kKey, kAAD, text));
      for (size_t at = 0; at < n; at += piece) {
        ASSERT_TRUE(sealer.Update(plain.substr(at, piece), text));
      }
      ASSERT_TRUE(sealer.Finish(text));
      ASSERT_EQ(text.size(), 6 + SealedTextSize(n)) << n << "/" << piece;
      const std::string_view json = std::string_view(text).substr(6);
      auto env = ParseEnvelope(json);
      ASSERT_TRUE(env) << n << "/" << piece;
      EXPECT_EQ(EncodeEnvelope(*env), json);
      EXPECT_EQ(OpenText(kKey, json, kAAD).value(), plain) << n << "/" << piece;
      EXPECT_FALSE(OpenText(kKey, json, "other aad")) << n << "/" << piece;
      EXPECT_FALSE(sealer.Update("more", text)) << "one envelope per sealer";
    }
  }
  TextSealer badKey;
  std::string out;
  EXPECT_EQ(badKey.Begin("short key", kAAD, out).error().Message(), "aes-256-gcm: invalid key size 9");
  EXPECT_FALSE(badKey.Update("x", out));
  EXPECT_TRUE(out.empty());
}

TEST(EnvelopeText, OpeningTheTextFailsAsParseThenDecryptDo) {
  const std::string good = *SealToText(kKey, R"({"a":1})", kAAD);
  auto env = *ParseEnvelope(good);
  auto withC = [&env](std::string c) { return EncodeEnvelope({1, env.N, std::move(c)}); };
  std::string flippedTag = env.C;
  flippedTag[flippedTag.size() - 2] = flippedTag[flippedTag.size() - 2] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      good,
      good + "\n trailing",
      withC(flippedTag),
      withC(env.C + "A"),                                  // impossible length
      withC(env.C.substr(0, 10)),                          // shorter than the tag
      EncodeEnvelope({1, env.N + "==", env.C}),            // padded nonce (general path)
      EncodeEnvelope({1, base::EncodeBase64URL(std::string(16, 'n')), env.C}),
      R"({"v":1,"n":")" + env.N + R"(","c":"\u0041)" + env.C.substr(1) + R"("})",  // an escape
      R"({"v":2,"n":")" + env.N + R"(","c":")" + env.C + R"("})",
      "not json",
  };
  for (const auto& text : cases) {
    auto parsed = ParseEnvelope(text);
    auto want = parsed ? Decrypt(kKey, *parsed, kAAD) : base::Result<std::string>(std::unexpected(parsed.error()));
    auto got = OpenText(kKey, text, kAAD);
    ASSERT_EQ(got.has_value(), want.has_value()) << text.substr(0, 60);
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message()) << text.substr(0, 60);
    }
  }
}

TEST(EnvelopeText, InPlaceOpenWithABadTagLeavesNothingReadable) {
  const std::string nonce(kNonceSize, '\x07');
  const std::string plain(65536 + 1, 'p');
  const std::string sealed = *SealGCM(kKey, nonce, plain, kAAD);
  struct Case {
    const char* name;
    size_t flipAt;
    std::string_view aad;
  };
  const Case cases[] = {
      {"tag", sealed.size() - 1, kAAD},
      {"ciphertext", 3, kAAD},
      {"aad", std::string::npos, "other"},
  };
  for (const auto& c : cases) {
    std::string buf = sealed;
    if (c.flipAt != std::string::npos) buf[c.flipAt] = static_cast<char>(buf[c.flipAt] ^ 0x20);
    auto st = OpenGCMInPlace(kKey, nonce, buf, c.aad);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "message authentication failed") << c.name;
    EXPECT_EQ(buf.size(), sealed.size()) << c.name;
    EXPECT_EQ(std::count(buf.begin(), buf.end(), '\0'), static_cast<std::ptrdiff_t>(buf.size())) << c.name;
  }
  std::string buf = sealed;
  ASSERT_TRUE(OpenGCMInPlace(kKey, nonce, buf, kAAD));
  EXPECT_EQ(buf, plain);
  std::string wrongNonce = sealed;
  EXPECT_FALSE(OpenGCMInPlace(kKey, "short", wrongNonce, kAAD));
  EXPECT_EQ(std::count(wrongNonce.begin(), wrongNonce.end(), '\0'),
            static_cast<std::ptrdiff_t>(wrongNonce.size()));
}

// Each thread's reused cipher context: after a failed open on a thread, that thread's next
// seal and open give exactly the published results; threads do not disturb one another.
TEST(EnvelopeText, PerThreadContextIsCleanAfterAFailure) {
  const std::string key(32, '\0'), nonce(12, '\0'), plain(16, '\0');
  const std::string want = "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919";
  auto work = [&](int rounds, std::vector<std::string>* faults) {
    for (int i = 0; i < rounds; ++i) {
      std::string broken = *SealGCM(key, nonce, plain, "");
      broken[0] ^= 1;
      if (OpenGCMInPlace(key, nonce, broken, "")) faults->push_back("forged open succeeded");
      auto sealed = SealGCM(key, nonce, plain, "");
      if (!sealed || Hex(*sealed) != want) faults->push_back("seal after failure: " + Hex(sealed.value_or("")));
      auto opened = OpenGCM(key, nonce, *sealed, "");
      if (!opened || *opened != plain) faults->push_back("open after failure");
      auto text = SealToText(kKey, std::string(static_cast<size_t>(i) * 97, 'x'), kAAD);
      if (!text || OpenText(kKey, *text, kAAD).value_or("?") != std::string(static_cast<size_t>(i) * 97, 'x')) {
        faults->push_back("envelope round trip");
      }
    }
  };
  std::vector<std::vector<std::string>> faults(4);
  std::vector<std::thread> threads;
  for (auto& f : faults) threads.emplace_back(work, 50, &f);
  for (auto& t : threads) t.join();
  std::vector<std::string> mine;
  work(5, &mine);
  for (const auto& f : faults) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_TRUE(mine.empty()) << mine.front();
}

}  // namespace
}  // namespace quorvane::e2ee
