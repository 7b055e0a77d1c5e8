#include "provider/rpc/fast_json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::provider {
namespace {

// The fast reader must give exactly the tree of the parser of record (same types, same key
// order, same values) or decline the text.
void expectSameAsRecord(const std::string& text) {
  SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
  auto record = base::ParseJson(text);
  base::Json fast;
  if (!FastParseJson(text, fast)) return;  // declined: the caller falls back
  ASSERT_TRUE(record.has_value()) << "taken by the fast reader, refused by the parser of record";
  EXPECT_EQ(fast, *record);
  EXPECT_EQ(fast.dump(), record->dump());
  EXPECT_EQ(fast.type(), record->type());
  if (record->is_object()) {
    auto a = fast.begin();
    for (auto b = record->begin(); b != record->end(); ++b, ++a) EXPECT_EQ(a.key(), b.key());
  }
  nlohmann::json plain;
  ASSERT_TRUE(FastParseJson(text, plain));
  EXPECT_EQ(plain.dump(), nlohmann::json::parse(text).dump());
}

TEST(FastParseJson, GivesTheTreeOfTheParserOfRecord) {
  const std::vector<std::string> cases = {
      R"({"method":"item/agentMessage/delta","params":{"threadId":"t","delta":"chunk 1 "}})",
      R"({"id":7,"result":{"thread":{"id":"0000-1"}}})",
      R"({"id":-3,"error":{"code":-32600,"message":"bad"}})",
      R"({"b":1,"a":2,"b":3})",  // a repeated key: first place, last value
      R"({"n":[0,-0,1.5,-2.25e-3,1e300,18446744073709551615,9223372036854775807,-9223372036854775808]})",
      R"({"s":"\u00e9\ud83d\ude00\n\t\"\\\/","e":"","z":null,"t":true,"f":false})",
      R"([1,[2,[3,{}]],[]])",
      R"("just text")",
      "  {\"spaced\" : [ 1 , 2 ] }  \n",
      "42",
  };
  for (const auto& text : cases) {
    expectSameAsRecord(text);
    // Only a text that may hold "-0" is left to the parser of record.
    base::Json out;
    if (text.find("-0") == std::string::npos) EXPECT_TRUE(FastParseJson(text, out)) << text;
  }
}

TEST(FastParseJson, DeclinesWhatItCannotGiveExactly) {
  // Each is either refused by both or left to the parser of record.
  const std::vector<std::string> declined = {
      "",
      "{",
      R"({"a":1,})",
      "{\"bad\":\"\xff\xfe\"}",               // invalid UTF-8
      R"({"big":123456789012345678901234567890})",  // past 64 bits
      std::string(600, '[') + std::string(600, ']'),  // past the depth bound
      "{\"long\":\"" + std::string(kFastJsonMaxLine, 'x') + "\"}",
  };
  for (const auto& text : declined) {
    base::Json out = "untouched";
    EXPECT_FALSE(FastParseJson(text, out)) << text.substr(0, 40);
    EXPECT_EQ(out, "untouched");
  }
}

// Random documents of every kind of value, nested, with repeated keys: both readers agree.
TEST(FastParseJson, AgreesWithTheParserOfRecordOnRandomDocuments) {
  std::mt19937 rng(12345);
  const std::vector<std::string> atoms = {
      "0", "-0", "7", "-12", "3.5", "1e-7", "-0.0", "1E+2", "true", "false", "null",
      R"("")", R"("x")", R"("\u0041\u00ff")", R"("tab\there")", "4294967296", "-4294967296",
  };
  const std::vector<std::string> keys = {"a", "b", "id", "text", "\\u00e9", "a"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int pick = depth > 4 ? 0 : static_cast<int>(rng() % 4);
    if (pick <= 1) return atoms[rng() % atoms.size()];
    std::string out;
    const int n = static_cast<int>(rng() % 5);
    if (pick == 2) {
      out = "[";
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + value(depth + 1);
      return out + "]";
    }
    out = "{";
    for (int i = 0; i < n; ++i) {
      out += (i ? ",\"" : "\"") + keys[rng() % keys.size()] + "\":" + value(depth + 1);
    }
    return out + "}";
  };
  for (int i = 0; i < 2000; ++i) expectSameAsRecord(value(0));
}

}  // namespace
}  // namespace quorvane::provider
