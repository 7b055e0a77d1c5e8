#include "base/base64.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.h"

namespace quorvane::base {
namespace {

struct Vector {
  std::string data, std, url;
};

// RFC 4648 section 10, plus bytes that differ between the alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\x00\x00", 2), "AAA=", "AAA"},
};

TEST(Base64Test, Vectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(EncodeBase64Std(v.data), v.std);
    EXPECT_EQ(EncodeBase64URL(v.data), v.url);
    auto s = DecodeBase64Std(v.std);
    ASSERT_TRUE(s) << v.std << ": " << s.error().Message();
    EXPECT_EQ(*s, v.data);
    auto u = DecodeBase64URL(v.url);
    ASSERT_TRUE(u) << v.url << ": " << u.error().Message();
    EXPECT_EQ(*u, v.data);
  }
}

TEST(Base64Test, RoundTripAllLengths) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(DecodeBase64Std(EncodeBase64Std(data)).value(), data);
    EXPECT_EQ(DecodeBase64URL(EncodeBase64URL(data)).value(), data);
    data += static_cast<char>(i * 37);
  }
}

TEST(Base64Test, URLRefuses) {
  const char* cases[] = {
      "Zg==",    // padding
      "Zm8=",    // padding
      "Zg=",     // padding
      "Z",       // impossible length
      "Zm9vY",   // impossible length
      "Zh",      // non-zero trailing bits
      "Zm9",     // non-zero trailing bits
      "+/+/",    // std alphabet
      "Zm 9v",   // white space
      "Zm9v\n",  // white space
      "Zm9v!",   // bad char
      "=",
  };
  for (const char* text : cases) EXPECT_FALSE(DecodeBase64URL(text)) << text;
  EXPECT_EQ(DecodeBase64URL("Zm9v!").error().Message(), "illegal base64 data at input byte 4");
}

TEST(Base64Test, StdRefuses) {
  const char* cases[] = {
      "Zg",        // missing padding
      "Zm8",       // missing padding
      "Zg=",       // short padding
      "Zm8==",     // too much padding
      "Zg===",     // too much padding
      "====",      //
      "A===",      //
      "Zm9v====",  //
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Z=g=",      // padding in the middle
      "Zg==Zg==",  // padding in the middle
      "-_-_",      // url alphabet
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Zm9vY",     // impossible length
  };
  for (const char* text : cases) EXPECT_FALSE(DecodeBase64Std(text)) << text;
}

// The plain reading of the format, one character at a time, to hold the group codec against.
std::string referenceURL(std::string_view data) {
  static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kURL[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kURL[(acc << (6 - bits)) & 63];
  return out;
}

// Lengths at every group and block boundary near 0 and near 64 KiB, where the whole-group
// loops hand over to the tail.
std::vector<size_t> boundaryLengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 20; ++n) out.push_back(n);
  for (size_t n = 65536 - 8; n <= 65536 + 8; ++n) out.push_back(n);
  return out;
}

TEST(Base64Test, GroupCodecAtBoundariesInPlaceAndIntoExactBuffers) {
  const std::string data = *RandomBytes(65536 + 8);
  for (size_t n : boundaryLengths()) {
    const std::string_view in(data.data(), n);
    const std::string want = referenceURL(in);
    ASSERT_EQ(Base64URLEncodedSize(n), want.size()) << n;
    ASSERT_EQ(EncodeBase64URL(in), want) << n;
    // In place: the bytes at the end of the output range, as the envelope writer places them.
    std::vector<char> room(want.size());
    std::copy(in.begin(), in.end(), room.end() - static_cast<std::ptrdiff_t>(n));
    EncodeBase64URLInto({room.data() + room.size() - n, n}, room.data());
    ASSERT_EQ(std::string(room.begin(), room.end()), want) << n;
    // Decoding writes exactly the decoded size (a vector of that size: the sanitizer sees any
    // byte past it).
    ASSERT_EQ(Base64URLDecodedSize(want.size()), n) << n;
    std::vector<char> back(n);
    ASSERT_TRUE(DecodeBase64URLInto(want, back.data())) << n;
    ASSERT_EQ(std::string_view(back.data(), n), in) << n;
    ASSERT_EQ(DecodeBase64URL(want).value(), in) << n;
  }
}

TEST(Base64Test, GroupDecoderReportsTheFirstFaultLikeAByteReader) {
  const std::string text = EncodeBase64URL(*RandomBytes(65536 + 1));  // ends in a 3-char group
  ASSERT_EQ(text.size() % 4, 3u);
  // A bad character anywhere is reported at its own position, even behind a later fault.
  for (size_t at : {size_t{0}, size_t{5}, text.size() / 2, text.size() - 4, text.size() - 1}) {
    std::string bad = text;
    bad[at] = '+';
    bad[text.size() - 1] = bad[at];
    auto out = DecodeBase64URL(bad);
    ASSERT_FALSE(out) << at;
    EXPECT_EQ(out.error().Message(), "illegal base64 data at input byte " + std::to_string(at));
    std::vector<char> room(Base64URLDecodedSize(bad.size()));
    EXPECT_FALSE(DecodeBase64URLInto(bad, room.data())) << at;
  }
  // Non-zero trailing bits in a 2- and a 3-character tail, after whole groups.
  for (std::string_view tail : {"Zh", "Zm9"}) {
    const std::string bad = text.substr(0, 4 * 10) + std::string(tail);
    auto out = DecodeBase64URL(bad);
    ASSERT_FALSE(out) << tail;
    EXPECT_EQ(out.error().Message(),
              "illegal base64 data at input byte " + std::to_string(bad.size() - 1));
  }
  EXPECT_FALSE(DecodeBase64URL(text.substr(0, 4 * 10 + 1)));
  EXPECT_TRUE(IsBase64URLAlphabet(text));
  EXPECT_FALSE(IsBase64URLAlphabet(text + "="));
  EXPECT_TRUE(IsBase64URLAlphabet(""));
}

TEST(Base64Test, Hex) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode("foobar"), "666f6f626172");
}

TEST(IdsTest, Random) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
  auto h = RandomHex(16);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 32u);
  EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(PrefixedId("s_", 1734240000000000000), "s_1734240000000000000");
  EXPECT_EQ(PrefixedId("t-", -5), "t--5");
}

}  // namespace
}  // namespace quorvane::base
