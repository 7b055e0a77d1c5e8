#include "e2ee/keys.h"

#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace quorvane::e2ee {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string B64(std::string_view hex) { return base::EncodeBase64URL(Unhex(hex)); }

PrivateKey KeyFromHex(std::string_view hex) {
  auto key = ParsePrivateKey(B64(hex));
  EXPECT_TRUE(key.has_value()) << key.error().Message();
  return *key;
}

constexpr std::string_view kCode = "0123456789abcdef0123456789abcdef";

// RFC 7748 section 6.1 key pairs; the expected keys are HKDF-SHA256 (salt = the code's text, info
// "quorvane-e2ee-v1") of the RFC's shared secret 4a5d9d5b...161742, computed independently.
constexpr std::string_view kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

TEST(KeyAgreement, Rfc7748KeyPairsDeriveTheSameKeyOnBothSides) {
  const PrivateKey alice = KeyFromHex(kAlicePriv);
  const PrivateKey bob = KeyFromHex(kBobPriv);
  EXPECT_EQ(PublicKeyB64(alice), B64(kAlicePub));
  EXPECT_EQ(PublicKeyB64(bob), B64(kBobPub));
  EXPECT_EQ(PrivateKeyB64(alice), B64(kAlicePriv));

  auto fromAlice = DeriveSharedKey(alice, PublicKeyB64(bob), kCode);
  auto fromBob = DeriveSharedKey(bob, PublicKeyB64(alice), kCode);
  ASSERT_TRUE(fromAlice.has_value()) << fromAlice.error().Message();
  ASSERT_TRUE(fromBob.has_value()) << fromBob.error().Message();
  EXPECT_EQ(*fromAlice, Unhex("d98d8c34c1c2e5cdabb348a0dffffbd2b006f8a8a9b4568060376f87739c6a89"));
  EXPECT_EQ(*fromBob, *fromAlice);

  // Another pairing code is another key.
  auto other = DeriveSharedKey(alice, PublicKeyB64(bob), "ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, Unhex("5dff1c870105e8d67f394a3ab0b6f8dece1e038750ba96ab0cb1fdb2bc983ca9"));
}

TEST(KeyAgreement, Rfc7748ScalarMultiplicationVectors) {
  // Section 5.2: scalar, u-coordinate (the second has the top bit set, which must be ignored);
  // expected = HKDF of the RFC's output under kCode.
  struct Case {
    std::string_view scalar, u, want;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "f3a4529c6bd0e11416f51031a75692eff76a059dc4d044b210f2e8ea1e0505a6"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "40e3c6f25b322abf0d792a81ae37831d514a06c226d0b3558593fea49f05088c"},
  };
  for (const Case& c : cases) {
    auto got = DeriveSharedKey(KeyFromHex(c.scalar), B64(c.u), kCode);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(base::HexEncode(*got), c.want) << c.scalar;
  }
}

TEST(KeyAgreement, GeneratedKeysAgreeAndRoundTripThroughText) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(PrivateKeyB64(*a), PrivateKeyB64(*b));
  EXPECT_EQ(PublicKeyB64(*a).size(), 43u);

  auto reparsed = ParsePrivateKey(PrivateKeyB64(*a));
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(PublicKeyB64(*reparsed), PublicKeyB64(*a));

  auto ab = DeriveSharedKey(*a, PublicKeyB64(*b), kCode);
  auto ba = DeriveSharedKey(*b, PublicKeyB64(*a), kCode);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(ab->size(), kKeySize);
  EXPECT_EQ(*ab, *ba);
}

TEST(KeyAgreement, ParsePrivateKeyRefusesEverythingButUnpadded32Bytes) {
  const std::string good = B64(kAlicePriv);
  const std::string cases[] = {
      "",
      good + "=",                              // padded
      B64(std::string(kAlicePriv.substr(2))),  // 31 bytes
      B64(std::string(kAlicePriv) + "00"),     // 33 bytes
      "+" + good.substr(1),                    // standard alphabet
      "/" + good.substr(1),
  };
  for (const std::string& text : cases) {
    auto key = ParsePrivateKey(text);
    ASSERT_FALSE(key.has_value()) << text;
    if (!text.empty()) {
      EXPECT_EQ(key.error().Message().find(text), std::string::npos) << "key text in error";
    }
  }
}

TEST(KeyAgreement, BadPeerKeysFailWithTheirOwnMessages) {
  const PrivateKey alice = KeyFromHex(kAlicePriv);
  const std::string bob = B64(kBobPub);
  struct Case {
    std::string peer;
    std::string_view prefix;
  };
  const Case cases[] = {
      {bob + "=", "invalid peer pubkey: "},
      {"not*base64", "invalid peer pubkey: "},
      {B64(std::string(kBobPub.substr(2))), "parse peer pubkey: "},  // 31 bytes
      {B64(std::string(kBobPub) + "01"), "parse peer pubkey: "},     // 33 bytes
  };
  for (const Case& c : cases) {
    auto got = DeriveSharedKey(alice, c.peer, kCode);
    ASSERT_FALSE(got.has_value()) << c.peer;
    const std::string& msg = got.error().Message();
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), c.prefix.size()) << "cause missing: " << msg;
  }

  // Low-order points (zero and one) give an all-zero secret: refused by the X25519 step.
  for (std::string_view point : {"0000000000000000000000000000000000000000000000000000000000000000",
                                 "0100000000000000000000000000000000000000000000000000000000000000"}) {
    auto got = DeriveSharedKey(alice, B64(point), kCode);
    ASSERT_FALSE(got.has_value()) << point;
    EXPECT_EQ(got.error().Message().find("peer pubkey"), std::string::npos)
        << got.error().Message();
  }
}

TEST(Proofs, Rfc4231HmacSha256Vectors) {
  struct Case {
    std::string key, data;
    std::string_view want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    const std::string proof = ComputeProof(c.key, c.data);
    EXPECT_EQ(proof, B64(c.want)) << c.want;
    EXPECT_EQ(proof.size(), 43u);
    EXPECT_TRUE(VerifyProof(c.key, c.data, proof));
  }
}

// Each thread reuses one MAC context: a call with an empty key right after one with a key must
// still use the empty key, on this thread and on a fresh one.
TEST(Proofs, EmptyKeyAfterAKeyOnTheSameThread) {
  const std::string want = B64("3d8dd3c9f2611db52270ac25befbd7686f4f49799e96fbbec68b686c3864ced8");
  EXPECT_EQ(ComputeProof("Jefe", "pair:x").size(), 43u);
  EXPECT_EQ(ComputeProof("", "pair:x"), want);
  std::string other;
  std::thread([&] { other = ComputeProof("", "pair:x"); }).join();
  EXPECT_EQ(other, want);
  EXPECT_EQ(ComputeProof("", ""),
            B64("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(Proofs, VerifyComparesTheTextExactly) {
  const std::string key(32, 'k');
  const std::string text = "pair:dev-1:" + std::string(kCode);
  const std::string proof = ComputeProof(key, text);
  std::string flipped = proof;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  EXPECT_TRUE(VerifyProof(key, text, proof));
  EXPECT_FALSE(VerifyProof(key, text, proof + "="));  // right bytes, padded text
  EXPECT_FALSE(VerifyProof(key, text, flipped));
  EXPECT_FALSE(VerifyProof(key, text, proof.substr(0, 42)));
  EXPECT_FALSE(VerifyProof(key, text, ""));
  EXPECT_FALSE(VerifyProof(std::string(32, 'x'), text, proof));
  EXPECT_FALSE(VerifyProof(key, text + " ", proof));
}

TEST(Proofs, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("xbc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

}  // namespace
}  // namespace quorvane::e2ee
