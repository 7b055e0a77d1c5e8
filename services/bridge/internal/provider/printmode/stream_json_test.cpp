#include "provider/printmode/stream_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvane::provider {
namespace {

struct Replay {
  std::vector<std::string> events;  // "type:text", tools as "tool:text|name"
  PrintTurnState state;
};

Replay replay(StreamDialect dialect, const std::vector<std::string>& lines,
              std::string resumeId = "") {
  Replay r;
  r.state.sessionId = std::move(resumeId);
  EventCallback emit = [&r](const StreamEvent& e) {
    std::string s = e.type + ":" + (e.type == "session" ? e.remoteSessionId : e.text);
    if (e.type == "tool") s += "|" + e.toolName;
    r.events.push_back(s);
  };
  for (const auto& line : lines) parseStreamJsonLine(dialect, line, r.state, emit);
  return r;
}

std::string textDelta(const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":)" +
         nlohmann::json(text).dump() + "}}}";
}
std::string assistant(const std::string& blocks) {
  return R"({"type":"assistant","message":{"content":[)" + blocks + "]}}";
}
std::string textBlock(const std::string& text) {
  return R"({"type":"text","text":)" + nlohmann::json(text).dump() + "}";
}

using V = std::vector<std::string>;

TEST(StreamJson, AnswerFromDeltasMessagesAndResults) {
  struct Case {
    const char* name;
    V lines;
    V events;
    std::string answer;
  } cases[] = {
      {"partial deltas, then the full message, give the text once",
       {textDelta("Hel"), textDelta("lo"), assistant(textBlock("Hello"))},
       {"delta:Hel", "delta:lo"},
       "Hello"},
      {"two messages without deltas are separated by a blank line",
       {assistant(textBlock("A")), assistant(textBlock("B"))},
       {"delta:A", "delta:\n\n", "delta:B"},
       "A\n\nB"},
      {"no separator after a line feed",
       {assistant(textBlock("A\n")), assistant(textBlock("B"))},
       {"delta:A\n", "delta:B"},
       "A\nB"},
      {"the streamed flag ends with its message, also one without content",
       {textDelta("A"), R"({"type":"assistant"})", assistant(textBlock("B"))},
       {"delta:A", "delta:\n\n", "delta:B"},
       "A\n\nB"},
      {"a result after an answer changes nothing",
       {textDelta("A"), R"({"type":"result","result":"X"})"},
       {"delta:A"},
       "A"},
      {"a result alone is the answer", {R"({"type":"result","result":"X"})"}, {"delta:X"}, "X"},
      {"a blank result is no answer", {R"({"type":"result","result":"  "})"}, {}, ""},
      {"tool uses, named or not",
       {assistant(
           R"({"type":"tool_use","name":"Bash"},{"type":"tool_use"},{"type":"tool_use","name":7})")},
       {"tool:调用工具 Bash|Bash", "tool:调用工具 |", "tool:调用工具 |"},
       ""},
      {"lines that are not objects, and fields of other types, are skipped",
       {"not json", "[1,2]", "", R"({"type":"stream_event","event":"x"})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":5}}})",
        R"({"type":"assistant","message":{"content":"text"}})", R"({"type":7,"result":"X"})",
        R"({"type":"result","is_error":"yes","result":"Y"})"},
       {"delta:Y"},
       "Y"},
  };
  for (const auto& c : cases) {
    for (StreamDialect d : {StreamDialect::kClaude, StreamDialect::kWorkBuddy}) {
      SCOPED_TRACE(std::string(c.name) +
                   (d == StreamDialect::kClaude ? " (claude)" : " (workbuddy)"));
      Replay r = replay(d, c.lines);
      EXPECT_EQ(r.events, c.events);
      EXPECT_EQ(r.state.answer, c.answer);
      EXPECT_TRUE(r.state.reportedError.empty());
    }
  }
}

TEST(StreamJson, DialectsDifferInSessionsThinkingAndErrors) {
  const V lines = {
      R"({"type":"system","session_id":"s1"})",
      R"({"type":"stream_event","session_id":"s1","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}}})",
      R"({"type":"stream_event","session_id":" ","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}}})",
      R"({"type":"assistant","session_id":"s2","message":{"content":[{"type":"thinking","thinking":"deep"}]}})",
  };
  Replay claude = replay(StreamDialect::kClaude, lines, "s1");
  EXPECT_EQ(claude.events, (V{"session:s1", "session:s1", "status:Claude 正在深度推理...",
                              "thought:hmm", "session:s2"}));
  EXPECT_EQ(claude.state.sessionId, "s2");
  Replay wb = replay(StreamDialect::kWorkBuddy, lines, "s1");
  EXPECT_EQ(wb.events, (V{"thought:hmm", "session:s2", "thought:deep"}));
  EXPECT_EQ(wb.state.sessionId, "s2");

  struct ErrCase {
    const char* line;
    std::string claude, workbuddy;
  } errors[] = {
      {R"({"type":"result","is_error":true,"result":"boom","error":"other"})", "boom", "boom"},
      {R"({"type":"result","is_error":true,"result":" ","error":" err "})", " err ", " err "},
      {R"({"type":"result","is_error":true,"errors":[5,"  ","  quota exceeded "]})",
       "quota exceeded", "quota exceeded"},
      // A failure without any text is still a failure.
      {R"({"type":"result","is_error":true,"errors":[" "]})", std::string(kUntoldAgentError),
       std::string(kUntoldAgentError)},
      {R"({"type":"result","subtype":"error_max_turns","is_error":true})",
       std::string(kUntoldAgentError) + " (error_max_turns)",
       std::string(kUntoldAgentError) + " (error_max_turns)"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.line);
    Replay c = replay(StreamDialect::kClaude, {e.line});
    Replay w = replay(StreamDialect::kWorkBuddy, {e.line});
    EXPECT_EQ(c.state.reportedError, e.claude);
    EXPECT_EQ(w.state.reportedError, e.workbuddy);
    EXPECT_TRUE(c.events.empty());
    EXPECT_TRUE(c.state.answer.empty());
  }

  // WorkBuddy keeps a log-in refusal out of the answer; Claude Code shows it.
  const V login = {assistant(textBlock("Authentication required: run /login"))};
  Replay wl = replay(StreamDialect::kWorkBuddy, login);
  EXPECT_TRUE(wl.events.empty());
  EXPECT_EQ(wl.state.answer, "");
  EXPECT_EQ(wl.state.reportedError, "Authentication required: run /login");
  Replay cl = replay(StreamDialect::kClaude, login);
  EXPECT_EQ(cl.state.answer, "Authentication required: run /login");
  // A later failed result without text keeps the error already reported.
  Replay wlr =
      replay(StreamDialect::kWorkBuddy, {login[0], R"({"type":"result","is_error":true})"});
  EXPECT_EQ(wlr.state.reportedError, "Authentication required: run /login");
}

TEST(StreamJson, InvalidUtf8CostsOnlyTheBadBytes) {
  Replay r = replay(StreamDialect::kClaude, {textDelta("ok"),
                                             "{\"type\":\"result\",\"result\":\"a\xff"
                                             "b\"}"});
  EXPECT_EQ(r.state.answer, "ok");
  Replay alone = replay(StreamDialect::kClaude, {"{\"type\":\"result\",\"result\":\"a\xff"
                                                 "b\"}"});
  EXPECT_EQ(alone.state.answer,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(StreamJson, FirstNonEmptySkipsBlanksAndOtherTypes) {
  const nlohmann::json obj = {{"a", "   "}, {"b", 3}, {"c", " word "}};
  EXPECT_EQ(firstNonEmpty(obj, {"a", "b", "c"}), " word ");
  EXPECT_EQ(firstNonEmpty(obj, {"a", "b", "zz"}), "");
  EXPECT_EQ(firstNonEmpty(nlohmann::json::array(), {"a"}), "");
}

}  // namespace
}  // namespace quorvane::provider
