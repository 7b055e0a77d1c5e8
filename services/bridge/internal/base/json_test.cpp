#include "base/json.h"
#include "base/strings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane::base {
namespace {

struct EncodeCase {
  const char* name;
  Json value;
  const char* compact;
};

TEST(JsonTest, EncodeCompact) {
  const EncodeCase cases[] = {
      {"null", Json(), "null"},
      {"html escaped", Json("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"invalid utf8 replaced", Json(std::string("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\""},
      {"utf8 kept", Json("h\xC3\xA9llo \xE4\xB8\xAD"), "\"h\xC3\xA9llo \xE4\xB8\xAD\""},
      {"control escaped", Json("a\n\t\x01"), R"("a\n\t\u0001")"},
      {"key order kept", Json{{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z":1,"a":2,"m":3})"},
      {"escaped key", Json{{"<k>", "&"}}, R"({"\u003ck\u003e":"\u0026"})"},
      {"array", Json::array({1, "two", true, nullptr, 1.5}), R"([1,"two",true,null,1.5])"},
      {"empty object", Json::object(), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJson(c.value), c.compact) << c.name;
  }
}

TEST(JsonTest, InvalidUTF8ReplacedLikeValidUTF8) {
  const char* cases[] = {"\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8",
                         ("\xE4\xB8" "a"), "\xF0\x9F\x98", "\xC0\xAF", "\xFF\xFE", "a\xF5\x80z"};
  for (const char* c : cases) {
    EXPECT_EQ(EncodeJson(Json(std::string(c))), "\"" + ValidUTF8(c) + "\"");
  }
}

TEST(JsonTest, EncodeIndented) {
  Json v = {{"b", 1}, {"a", Json::array({1, 2})}, {"c", {{"d", "<"}}}, {"e", Json::object()}};
  EXPECT_EQ(EncodeJsonIndented(v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": \"\\u003c\"\n"
            "  },\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(EncodeJsonIndented(Json(5)), "5");
}

TEST(JsonTest, ParseValid) {
  auto r = ParseJson(R"({"b":1,"a":[true,null],"s":"\u003c"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->begin().key(), "b");  // order kept
  EXPECT_EQ((*r)["s"], "<");
  EXPECT_EQ(EncodeJson(*r), R"({"b":1,"a":[true,null],"s":"\u003c"})");
}

TEST(JsonTest, ParseInvalid) {
  const char* cases[] = {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1}x", "'a'"};
  for (const char* text : cases) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message().rfind("invalid JSON at byte ", 0), 0u) << r.error().Message();
    EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalid);
  }
  auto r = ParseJson("[1,]");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("byte 4"), std::string::npos) << r.error().Message();
}

TEST(JsonTest, ParseRefusesDeepNesting) {
  std::string deep(100000, '[');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("nesting"), std::string::npos);
  // Brackets inside strings do not count.
  std::string text = "[\"" + std::string(2000, '[') + "\\\"\"]";
  EXPECT_TRUE(ParseJson(text));
  EXPECT_TRUE(ParseJson(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonTest, SortKeysRecursive) {
  Json v = {{"b", {{"y", 1}, {"x", 2}}}, {"a", Json::array({{{"d", 1}, {"c", 2}}})}, {"B", 0}};
  EXPECT_EQ(EncodeJson(SortKeys(v)), R"({"B":0,"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
  // Byte order: multi-byte UTF-8 sorts after ASCII.
  Json u = {{"\xC3\xA9", 1}, {"z", 2}};
  EXPECT_EQ(SortKeys(u).begin().key(), "z");
  EXPECT_EQ(SortKeys(Json(3)), Json(3));
}

TEST(JsonTest, Readers) {
  Json obj = {{"s", "text"}, {"i", 42},      {"neg", -7},   {"f", 1.5},   {"f0", 9000.0},
              {"b", true},   {"n", nullptr}, {"big", 18446744073709551615ull}};
  EXPECT_EQ(JsonString(obj, "s").value(), "text");
  EXPECT_EQ(JsonString(obj, "missing").value(), "");
  EXPECT_EQ(JsonString(obj, "n").value(), "");
  EXPECT_EQ(JsonString(obj, "i").error().Message(), "json: key \"i\" is not a string");

  EXPECT_EQ(JsonInt(obj, "i").value(), 42);
  EXPECT_EQ(JsonInt(obj, "neg").value(), -7);
  EXPECT_EQ(JsonInt(obj, "missing").value(), 0);
  EXPECT_EQ(JsonInt(obj, "n").value(), 0);
  EXPECT_EQ(JsonInt(obj, "s").error().Message(), "json: key \"s\" is not a number");
  EXPECT_FALSE(JsonInt(obj, "f"));
  EXPECT_FALSE(JsonInt(obj, "f0"));
  EXPECT_FALSE(JsonInt(obj, "big"));
  EXPECT_EQ(JsonInt(ParseJson(R"({"x":9000})").value(), "x").value(), 9000);
  EXPECT_FALSE(JsonInt(ParseJson(R"({"x":9000.0})").value(), "x"));

  EXPECT_TRUE(JsonBool(obj, "b").value());
  EXPECT_FALSE(JsonBool(obj, "missing").value());
  EXPECT_FALSE(JsonBool(obj, "n").value());
  EXPECT_EQ(JsonBool(obj, "i").error().Message(), "json: key \"i\" is not a boolean");

  EXPECT_TRUE(JsonHas(obj, "s"));
  EXPECT_FALSE(JsonHas(obj, "n"));
  EXPECT_FALSE(JsonHas(obj, "missing"));

  // Not an object: readers give the default.
  for (const Json& other : {Json::array({1}), Json("s"), Json(), Json(3)}) {
    EXPECT_EQ(JsonString(other, "s").value(), "");
    EXPECT_EQ(JsonInt(other, "i").value(), 0);
    EXPECT_FALSE(JsonBool(other, "b").value());
    EXPECT_FALSE(JsonHas(other, "s"));
  }
}

}  // namespace
}  // namespace quorvane::base
