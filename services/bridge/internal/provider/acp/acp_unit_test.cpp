// The pure parts of the agent client: configuration options, update events, the choice of a
// permission option and its reply, line decoding and the error tests of the recovery.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "provider/acp/acp_client.h"
#include "provider/rpc/stdio_rpc.h"

namespace quorvane::provider {
namespace {

using Map = std::map<std::string, std::string>;

base::Json parse(std::string_view text) {
  auto parsed = base::ParseJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : base::Json();
}

// ---- configuration options ----

TEST(AcpConfig, ParseTakesModelEffortAndEveryModelSpelling) {
  struct Case {
    const char* name;
    const char* result;
    std::string model;
    std::string effort;
    Map map;
  } cases[] = {
      {"ids, a group and an array value",
       R"({"configOptions":[
            {"id":"model","currentValue":"m1","options":[
              {"value":"m1","name":"Model One"},
              {"group":"g","name":"Grouped","options":[
                {"value":"[\"provider\",\"Model-B\"]","name":"Bee"}]}]},
            {"id":"thought_level","currentValue":"high"}]})",
       "m1", "high",
       {{"m1", "m1"},
        {"model one", "m1"},
        {R"(["provider","Model-B"])", R"(["provider","Model-B"])"},
        {"bee", R"(["provider","Model-B"])"},
        {"model-b", R"(["provider","Model-B"])"}}},
      {"by category; reasoning_effort; a later option wins",
       R"({"configOptions":[
            {"id":"x","category":"model","currentValue":"old"},
            {"id":"reasoning_effort","currentValue":"low"},
            {"id":"y","category":"thought_level","currentValue":"max"},
            {"id":"model","currentValue":"new","options":[{"value":"new"}]},
            {"id":"mode","category":"other","currentValue":"ignored"}]})",
       "new", "max", {{"new", "new"}}},
      {"a later entry overwrites a spelling",
       R"({"configOptions":[{"id":"model","options":[
            {"value":"a","name":"Fast"},{"value":"b","name":"FAST"},
            {"value":"[\"p\",\"fast\"]"}]}]})",
       "", "",
       {{"a", "a"},
        {"b", "b"},
        {"fast", R"(["p","fast"])"},
        {R"(["p","fast"])", R"(["p","fast"])"}}},
      {"values that are not arrays of text map only to themselves",
       R"({"configOptions":[{"id":"model","options":[
            {"value":"[not json"},{"value":"[1,\"x\"]"},{"value":"[\"p\",\"\"]"},
            {"value":"[]"},{"value":"[\"p\",3]"}]}]})",
       "", "",
       {{"[not json", "[not json"},
        {R"([1,"x"])", R"([1,"x"])"},
        {R"(["p",""])", R"(["p",""])"},
        {"[]", "[]"},
        {R"(["p",3])", R"(["p",3])"}}},
      {"bad shapes are skipped",
       R"({"configOptions":[7,"model",{"id":"model","currentValue":5,"options":[
            "m",{"value":3,"name":"Three"},{"value":"","name":"Empty"},{"value":"v","name":9},
            {"options":"nope"}]},
            {"id":"thought_level","currentValue":["high"]}]})",
       "", "", {{"v", "v"}}},
      {"options not an array", R"({"configOptions":[{"id":"model","options":{"value":"m"}}]})",
       "", "", {}},
      {"configOptions not an array", R"({"configOptions":{"id":"model"}})", "", "", {}},
      {"not an object", R"([{"configOptions":[]}])", "", "", {}},
      {"null", "null", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ACPConfigState state = parseACPConfigState(parse(c.result));
    EXPECT_EQ(state.model, c.model);
    EXPECT_EQ(state.effort, c.effort);
    EXPECT_EQ(state.modelValueMap, c.map);
  }
}

TEST(AcpConfig, CollectAddsToWhatTheMapHolds) {
  Map map{{"keep", "k"}, {"fast", "old"}};
  collectACPModelValues(parse(R"([{"value":"new","name":"Fast"}])"), map);
  EXPECT_EQ(map, (Map{{"keep", "k"}, {"fast", "new"}, {"new", "new"}}));
  collectACPModelValues(parse(R"({"value":"x"})"), map);
  EXPECT_EQ(map.size(), 3u);
}

TEST(AcpConfig, ResolveMapsAsGivenThenLowerCasedElseKeepsTheModel) {
  ACPLoadedSession session;
  session.modelValueMap = {{"m1", "m1"},
                           {"model one", "m1"},
                           {"Exact", "exact-value"},
                           {"model-b", R"(["provider","model-b"])"}};
  ACPLoadedSession empty;
  struct Case {
    const ACPLoadedSession* session;
    const char* model;
    std::string want;
  } cases[] = {
      {&session, "m1", "m1"},
      {&session, "  Model One ", "m1"},
      {&session, "MODEL-B", R"(["provider","model-b"])"},
      {&session, "Exact", "exact-value"},
      {&session, "EXACT", "EXACT"},  // only the lower-cased form is tried after the exact one
      {&session, " Other-Model ", "Other-Model"},
      {&session, "   ", ""},
      {&empty, " Model One ", "Model One"},
      {nullptr, " m1 ", "m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(resolveACPModelValue(c.session, c.model), c.want);
  }
}

// ---- updates ----

struct Recorded {
  std::vector<StreamEvent> events;
};

// Feeds the updates to a fresh turn; gives its events.
std::vector<StreamEvent> feed(ACPTurnState& turn, const std::vector<std::string>& updates) {
  auto got = std::make_shared<Recorded>();
  turn.emit = [got](const StreamEvent& ev) { got->events.push_back(ev); };
  for (const auto& u : updates) handleACPUpdate(parse(u), turn);
  return got->events;
}

std::string tool(const char* id, const char* kind, const char* title) {
  base::Json update = {{"sessionUpdate", "tool_call_update"}, {"title", title}};
  if (id != nullptr) update["toolCallId"] = id;
  if (kind != nullptr) update["kind"] = kind;
  return base::EncodeJson(base::Json{{"sessionId", "s"}, {"update", update}});
}

std::string describe(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.type + ":" + e.text + ":" + e.toolName + ";";
  return out;
}

TEST(AcpUpdate, ToolEventsAreShownOncePerIdAndPerRepeatedLine) {
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    std::string want;
  } cases[] = {
      {"one id, three updates",
       {tool("t1", "read", "Read a"), tool("t1", "read", "Read a (done)"),
        tool("t1", "read", "Read a")},
       "tool:Read a:read;"},
      {"no ids, same line twice",
       {tool(nullptr, "edit", "Edit b"), tool(nullptr, "edit", "Edit b")},
       "tool:Edit b:edit;"},
      {"no ids, another line between",
       {tool(nullptr, "edit", "Edit b"), tool(nullptr, "read", "Read c"),
        tool(nullptr, "edit", "Edit b")},
       "tool:Edit b:edit;tool:Read c:read;tool:Edit b:edit;"},
      {"a new id repeating the last line",
       {tool("t1", "read", "Read a"), tool("t2", "read", "Read a")}, "tool:Read a:read;"},
      {"a seen id does not move the last line",
       {tool("t1", "read", "Read a"), tool(nullptr, "edit", "Edit b"), tool("t1", "read", "Read a"),
        tool(nullptr, "edit", "Edit b"), tool("t3", "read", "Read a")},
       "tool:Read a:read;tool:Edit b:edit;tool:Read a:read;"},
      {"same title, other kind", {tool(nullptr, "read", "x"), tool(nullptr, "edit", "x")},
       "tool:x:read;tool:x:edit;"},
      {"kind defaults to tool",
       {tool(nullptr, nullptr, "Run ls"), tool(nullptr, "", "Run ls"),
        tool(nullptr, "", "Run pwd")},
       "tool:Run ls:tool;tool:Run pwd:tool;"},
      {"a Windows path written as a URL path",
       {tool("t1", "read", "  File /C:/repo/app.py ")}, "tool:File C:/repo/app.py:read;"},
      {"titles that give no event",
       {R"({"update":{"sessionUpdate":"tool_call","kind":"read"}})",
        R"({"update":{"sessionUpdate":"tool_call","title":null}})",
        R"({"update":{"sessionUpdate":"tool_call","title":"   "}})"},
       ""},
      {"a title that is not text", {R"({"update":{"sessionUpdate":"tool_call","title":42}})"},
       "tool:42:tool;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ACPTurnState turn;
    const auto events = feed(turn, c.updates);
    EXPECT_EQ(describe(events), c.want);
    base::MutexLock lock(turn.mu);
    // Every tool call reached the agent's tools, shown or not.
    EXPECT_TRUE(turn.touched);
    EXPECT_EQ(turn.answer, "");
  }
}

TEST(AcpUpdate, ChunksBecomeDeltasThoughtsAndTheAnswer) {
  ACPTurnState turn;
  const auto events = feed(
      turn,
      {
          R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}}})",
          R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"iVBOR","mimeType":"image/png"}}})",
          R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}})",
          R"({"update":{"sessionUpdate":"agent_message_chunk","content":"lo"}})",
          R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}})",
          R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":""}}})",
          R"({"update":{"sessionUpdate":"agent_thought_chunk"}})",
          R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo \n"}}})",
          // Nothing for these.
          R"({"update":{"sessionUpdate":"plan","entries":[]}})",
          R"({"update":{"sessionUpdate":7,"content":{"text":"x"}}})",
          R"({"update":{"content":{"text":"x"}}})",
          R"({"update":"agent_message_chunk"})",
          R"({"sessionId":"s"})",
          R"(["update"])",
      });
  EXPECT_EQ(describe(events),
            "delta:Hel:;thought:hmm:;status:正在深度推理...:;status:正在深度推理...:;"
            "delta:lo \n:;");
  base::MutexLock lock(turn.mu);
  EXPECT_EQ(turn.answer, "Hello \n");
  EXPECT_TRUE(turn.touched);  // the thoughts reached the user
}

TEST(AcpUpdate, NormalizeToolTitle) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"File /C:/x", "File C:/x"},
      {" File /D:/work/notes.txt\n", "File D:/work/notes.txt"},
      {"File /C:", "File /C:"},  // too short to be a path
      {"File /usr/lib", "File /usr/lib"},
      {"File /ab:c", "File /ab:c"},
      {"Read /C:/x", "Read /C:/x"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeACPToolTitle(c.in), c.want) << c.in;
}

// ---- permission requests ----

TEST(AcpPermission, ChoosesAllowOnceFirstAndTheFirstRejectOrDeny) {
  struct Case {
    const char* options;
    std::string allow;
    std::string reject;
  } cases[] = {
      {R"([{"optionId":"a1","kind":"allow_always"},{"optionId":"a2","kind":"allow_once"},
           {"optionId":"r1","kind":"reject_once"},{"optionId":"r2","kind":"reject_always"}])",
       "a2", "r1"},
      {R"([{"optionId":"a1","kind":"allow_always"},{"optionId":"r2","kind":"reject_always"}])",
       "a1", "r2"},
      {R"([{"optionId":"d1","kind":"Deny"},{"optionId":"a1","kind":"ALLOW_ONCE"}])", "a1", "d1"},
      // An option without id is never chosen by its kind.
      {R"([{"optionId":"","kind":"allow_once"},{"kind":"reject_once"},
           {"optionId":"a3","kind":"allow_always"}])",
       "a3", ""},
      // No allow kind: the first option, whatever it is.
      {R"([{"optionId":"r1","kind":"reject_once"},{"optionId":"o2","kind":"other"}])", "r1", "r1"},
      {R"([{"kind":"other"},{"optionId":"o2","kind":"other"}])", "", ""},
      {R"(["a",{"optionId":"o1","kind":"other"}])", "o1", ""},
      {R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"a2","kind":"allow_always"}])",
       "a1", ""},
      {"[]", "", ""},
      {R"({"optionId":"a1","kind":"allow_once"})", "", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const ACPPermissionChoice choice = chooseACPPermissionOptions(parse(c.options));
    EXPECT_EQ(choice.allow, c.allow);
    EXPECT_EQ(choice.reject, c.reject);
  }
}

TEST(AcpPermission, ReplyIsSelectedWithTheOptionOrCancelled) {
  struct Case {
    base::Json id;
    std::string option;
    std::string want;
  } cases[] = {
      {7, "a2",
       R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"a2","outcome":"selected"}}})"},
      {"req-1", "",
       R"({"id":"req-1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"},
      {0, "r1",
       R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"r1","outcome":"selected"}}})"},
  };
  for (const auto& c : cases) {
    const base::Json reply = acpPermissionReply(c.id, c.option);
    EXPECT_EQ(base::EncodeJson(base::SortKeys(reply)), c.want);
    EXPECT_EQ(encodeRpcLine(reply), c.want + "\n");
  }
}

// ---- lines ----

TEST(AcpRpcLine, DecodeKeepsIdsAsSentAndRejectsWrongTypes) {
  struct Case {
    const char* line;
    bool ok;
    base::Json id = nullptr;
    std::string method = "";
    bool error = false;
    int64_t code = 0;
    std::string message = "";
  } cases[] = {
      {R"({"id":0,"jsonrpc":"2.0","result":{}})", true, 0},
      {R"({"id":"r-7","jsonrpc":"2.0","method":"fs/read_text_file","params":{"path":"/x"}})",
       true, "r-7", "fs/read_text_file"},
      {R"({"error":{"code":-32601,"message":"Method not found"},"id":3})", true, 3, "", true,
       -32601, "Method not found"},
      {R"({"error":{},"id":4})", true, 4, "", true},
      {R"({"error":null,"id":5,"method":null,"result":null})", true, 5},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s"}})", true,
       nullptr, "session/update"},
      {R"({"id":null,"method":"session/update"})", true, nullptr, "session/update"},
      {R"({})", true},
      {R"({"id":1,"method":5})", false},
      {R"({"id":1,"error":"boom"})", false},
      {R"({"id":1,"error":{"code":"-32601","message":"x"}})", false},
      {R"({"id":1,"error":{"code":1.5}})", false},
      {R"({"id":1,"error":{"code":1,"message":["x"]}})", false},
      {"Agent v2.1 starting on stdio", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {R"({"id":1,"result":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto msg = decodeRpcLine(c.line);
    ASSERT_EQ(msg.has_value(), c.ok);
    if (!msg) continue;
    EXPECT_EQ(msg->id, c.id);
    EXPECT_EQ(msg->hasId(), !c.id.is_null());
    EXPECT_EQ(msg->method, c.method);
    ASSERT_EQ(msg->error.has_value(), c.error);
    if (msg->error) {
      EXPECT_EQ(msg->error->code, c.code);
      EXPECT_EQ(msg->error->message, c.message);
    }
  }
  const auto full = decodeRpcLine(R"({"id":9,"params":{"a":[1]},"result":{"b":true}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(base::EncodeJson(full->params), R"({"a":[1]})");
  EXPECT_EQ(base::EncodeJson(full->result), R"({"b":true})");
}

TEST(AcpRpcLine, EncodeSortsKeysAtEveryDepth) {
  base::Json msg = base::Json::object();
  msg["params"] = {{"sessionId", "s"}, {"cwd", "/w"}, {"mcpServers", base::Json::array()}};
  msg["method"] = "session/new";
  msg["jsonrpc"] = "2.0";
  msg["id"] = 12;
  EXPECT_EQ(encodeRpcLine(msg),
            R"({"id":12,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w","mcpServers":[],"sessionId":"s"}})"
            "\n");
}

// ---- error tests of the recovery ----

TEST(AcpErrors, TellUnsupportedLostAndNotFoundApart) {
  struct Case {
    const char* text;
    bool unsupported;
    bool transport;
    bool notFound;
  } cases[] = {
      {"acp error (-32601): method not supported", true, false, false},
      {"acp error (-32601): Method not found", true, false, true},
      {"session/resume is Not Supported", true, false, false},
      {"Unknown method: session/resume", true, false, false},
      {"acp connection closed", false, true, false},
      {"ACP STDIN CLOSED", false, true, false},
      {"write |1: broken pipe", false, true, false},
      {"The pipe has been ended.", false, true, false},
      {"acp error (-32000): Trajectory not found", false, false, true},
      {"acp error (-32000): NOT_FOUND", false, false, true},
      {"context deadline exceeded", false, false, false},
      {"acp error (-32603): internal error", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const base::Error err(c.text);
    EXPECT_EQ(isACPMethodUnsupported(err), c.unsupported);
    EXPECT_EQ(isACPTransportClosed(err), c.transport);
    EXPECT_EQ(isTrajectoryNotFound(err), c.notFound);
  }
}

}  // namespace
}  // namespace quorvane::provider
