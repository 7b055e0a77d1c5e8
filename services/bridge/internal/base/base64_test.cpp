#include "base/base64.h"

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
