#include "discovery/json_scan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/json.h"
#include "discovery/dsh_parse.h"
#include "discovery/workbuddy_parse.h"

namespace quorvane::discovery {
namespace {

using namespace std::string_literals;

// Lines where a cheap look at the record could go wrong. Each must read exactly as the tree
// parser reads it: the same accept or refuse, the same top-level members.
const std::string kTrickyLines[] = {
    R"({"type":"assistant/message","time":1700000000500})",
    R"({"data":{"type":"session/title","title":"inner"},"type":"assistant/message"})",
    R"({"note":"\"type\":\"session/title\"","type":"tool/result","time":1700000001000})",
    R"({"type":"user\/message","time":1700000002000})",
    R"({"\u0074ype":"session/title","data":{"title":"escaped key"}})",
    R"({"type":"a\"b\\","id":"x\ud83d\ude00y","cwd":"\/w\tq"})",
    " \t{ \"time\" : 1700000003000 ,\r\n \"type\" : \"tool/call\" } \n",
    R"({"time":1,"type":"assistant/message","time":1700000004000})",
    R"({"type":"x","type":"session/title","data":{"title":"last wins"}})",
    R"({"type":"message","role":"assistant","timestamp":1700000005000,"content":[{"type":"text","text":"a}b]c"}]})",
    R"({"type":"message","role":" User ","timestamp":1700000006000,"content":"hi"})",
    R"({"type":"reasoning","providerData":{"model":"m-1","type":"x"},"timestamp":2})",
    R"({"type":"reasoning","providerData":{"model":5}})",
    R"({"type":"reasoning","providerData":[1]})",
    R"({"type":"reasoning","providerData":null,"sessionId":"s2","cwd":"/p"})",
    R"({"type":"reasoning","providerData":{"model":"m-2"},"providerData":{"x":1}})",
    R"({"type":"reasoning","providerData":{"model":"m-3","model":"m-4"},"timestamp":4})",
    R"({"type":"reasoning","providerData":{"a":{"model":"deep"},"b":[{"model":"m"}]}})",
    R"({"type":"reasoning","providerData":"m-5","x":{"providerData":{"model":"m-6"}}})",
    R"({"type":"session","id":"s1","cwd":"/home/u/p","createdAt":1700000007000,"delegationDepth":0})",
    R"({"type":"session","delegationDepth":1})",
    R"({"type":"tool/result","time":1.5})",
    R"({"type":"tool/result","time":"1700000008000"})",
    R"({"type":"tool/result","time":-0,"timestamp":9223372036854775808})",
    R"({"type":"tool/result","time":99999999999999999999,"timestamp":-9223372036854775808})",
    R"({"type":"tool/result","time":1e400})",
    R"({"type":"tool/result","x":1e-400,"time":5})",
    R"({"type":7,"time":5})",
    R"({"type":null,"id":null,"time":null,"timestamp":null})",
    "\xEF\xBB\xBF{\"type\":\"tool/call\",\"time\":6}",
    "{\"type\":\"tool/call\",\"time\":7}\0trailing"s,
    "{\"type\":\"tool/call\",\"time\":8\0}"s,
    "{\"type\":\"tool/call\",\"time\":8}\0"s + std::string(513, '['),
    "{\"type\":\"tool/call\",\"text\":\"caf\xC3\xA9 \xE6\x97\xA5\",\"time\":9}",
    "{\"type\":\"tool/call\",\"text\":\"\xED\xA0\x80\",\"time\":10}",
    "{\"type\":\"tool/call\",\"text\":\"tab\there\",\"time\":11}",
    R"({"type":"tool/call","text":"\ud800","time":12})",
    R"({"type":"tool/call","text":"\udc00\ud800","time":13})",
    R"({"type":"tool/call","text":"\x41","time":14})",
    R"({"type":"tool/call","time":15,})",
    R"({"type":"tool/call","time":16}})",
    R"({"type":"tool/call","time":17} x)",
    R"({"type":"tool/call","time":018})",
    R"({"type":"tool/call","n":[1,2,],"time":19})",
    R"({"type":"tool/call","n":[{"a":[]},{}],"b":true,"c":false,"time":20})",
    R"({"type":"tool/call","n":tru,"time":21})",
    R"({"type":"tool/call","n":{"a" 1},"time":22})",
    R"({"type":"tool/call","n":[1}],"time":23})",
    R"({"type":"tool/call")",
    R"(["type","tool/call"])",
    R"("type")",
    R"({})",
    "{\"type\":\"tool/call\",\"d\":" + std::string(511, '[') + std::string(511, ']') + "}",
    "{\"type\":\"tool/call\",\"d\":" + std::string(512, '[') + std::string(512, ']') + "}",
    R"({"type":"tool/call","time":-99999999999999999999})",
    R"({"type":"tool/call","time":18446744073709551615,"timestamp":-1})",
    R"({"type":"reasoning","providerData":{"model":-0},"time":-0.0,"timestamp":0})",
    R"({"type":"tool/call","id":"-0","time":0})",
    R"({"type":"tool/call","id":"a\u0000b","cwd":"\u00e9\uFFFF\"\b\f\n\r\t\/","time":24})",
    R"({"type":"tool/call","id":"\u00E9\u20ac\uD83D\uDE00","time":1E2})",
    R"({"type":"tool/call","cwd":"\udc00","time":25})",
    " \xEF\xBB\xBF{\"type\":\"tool/call\"}",
    "\xEF{\"type\":\"tool/call\"}",
    "{\"type\":\"tool/call\",\"text\":\"" + std::string(200 << 10, 'x') + "\",\"time\":26}",
    "{\"type\":\"tool/call\",\"text\":\"" + std::string(3 << 19, 'y') + "\",\"time\":27}",
    "{\"type\":\"tool/call\",\"text\":\"" + std::string(3 << 19, 'z') + "\",\"time\":28,}",
};

TEST(JsonScanTest, ReadsEveryTrickyLineAsTheTreeParserDoes) {
  static constexpr std::string_view kNames[] = {"type", "id", "cwd", "time", "timestamp"};
  for (const std::string& line : kTrickyLines) {
    SCOPED_TRACE(line);
    ScanValue v[std::size(kNames)];
    const bool scanned = ScanJsonObject(line, kNames, v);
    auto tree = base::ParseJson(line);
    ASSERT_EQ(scanned, tree.has_value() && tree->is_object());
    if (!scanned) continue;
    for (size_t i = 0; i < std::size(kNames); ++i) {
      SCOPED_TRACE(std::string(kNames[i]));
      std::string s;
      auto want = base::JsonString(*tree, kNames[i]);
      ASSERT_EQ(ScanString(v[i], &s), want.has_value());
      if (want) {
        EXPECT_EQ(s, *want);
      }
      int64_t n = 0;
      auto wantInt = base::JsonInt(*tree, kNames[i]);
      ASSERT_EQ(ScanInt(v[i], &n), wantInt.has_value());
      if (wantInt) {
        EXPECT_EQ(n, *wantInt);
      }
    }
  }
}

// A listing reads the lines without trees where it can; an opening parses every line whole.
// Both must arrive at the same session row, line by line, for both readers.
TEST(JsonScanTest, ListingsReadTheSameRowAsOpenings) {
  const std::string kUserFirst =
      R"({"type":"user/message","time":3,"data":{"content":[{"type":"text","text":"first"}]}})";
  const std::string kWbUserFirst =
      R"({"type":"message","role":"user","timestamp":3,"content":"first"})";
  for (bool userSeen : {false, true}) {
    for (const std::string& line : kTrickyLines) {
      SCOPED_TRACE(line);
      DshFileState dsh[2];
      WorkBuddyFileState wb[2];
      for (int want = 0; want < 2; ++want) {
        dsh[want].wantMessages = wb[want].wantMessages = want == 1;
        dsh[want].sessionId = wb[want].sessionId = "folder";
        if (userSeen) {
          parseDshLine(dsh[want], kUserFirst);
          parseWorkBuddyLine(wb[want], kWbUserFirst);
        }
        parseDshLine(dsh[want], line);
        parseWorkBuddyLine(wb[want], line);
      }
      EXPECT_EQ(dsh[0].skip, dsh[1].skip);
      EXPECT_EQ(dsh[0].sessionId, dsh[1].sessionId);
      EXPECT_EQ(dsh[0].workdir, dsh[1].workdir);
      EXPECT_EQ(dsh[0].title, dsh[1].title);
      EXPECT_EQ(dsh[0].firstUserLine, dsh[1].firstUserLine);
      EXPECT_EQ(dsh[0].model, dsh[1].model);
      EXPECT_TRUE(dsh[0].updatedAt == dsh[1].updatedAt);
      EXPECT_EQ(wb[0].sessionId, wb[1].sessionId);
      EXPECT_EQ(wb[0].workdir, wb[1].workdir);
      EXPECT_EQ(wb[0].title, wb[1].title);
      EXPECT_EQ(wb[0].firstUserLine, wb[1].firstUserLine);
      EXPECT_EQ(wb[0].model, wb[1].model);
      EXPECT_TRUE(wb[0].updatedAt == wb[1].updatedAt);
    }
  }
}

}  // namespace
}  // namespace quorvane::discovery
