#include "discovery/codex/codex_history.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace quorvane::discovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- record builders, in the shape the agent writes ----

std::string rec(const std::string& type, ordered_json payload,
                const std::string& ts = "2026-03-01T10:00:00.5+08:00") {
  ordered_json r;
  r["timestamp"] = ts;
  r["type"] = type;
  r["payload"] = std::move(payload);
  return r.dump();
}
std::string meta(const std::string& id, const std::string& cwd, ordered_json extra = {}) {
  ordered_json p = {{"id", id}, {"cwd", cwd}, {"source", "cli"}};
  if (extra.is_object()) p.update(extra);
  return rec("session_meta", p);
}
std::string turnContext(const std::string& model, const std::string& cwd = "") {
  return rec("turn_context", {{"model", model}, {"cwd", cwd}});
}
std::string message(const std::string& role, std::vector<std::string> parts,
                    const std::string& ts = "2026-03-01T10:00:00.5+08:00") {
  ordered_json content = ordered_json::array();
  for (auto& p : parts) content.push_back({{"type", "input_text"}, {"text", p}});
  return rec("response_item", {{"type", "message"}, {"role", role}, {"content", content}}, ts);
}
std::string user(const std::string& text) { return message("user", {text}); }
std::string answer(const std::string& text) { return message("assistant", {text}); }
std::string reasoning(const std::string& text) {
  return rec("response_item",
             {{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", text}}}}});
}
std::string call(const std::string& name, const std::string& args) {
  return rec("response_item", {{"type", "function_call"}, {"name", name}, {"arguments", args}});
}
std::string event(const std::string& type) { return rec("event_msg", {{"type", type}}); }
const std::string kEnvBlock = "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>";

class CodexHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path();
    root_ = home_ + "/.codex/sessions";
    fs::create_directories(root_);
  }

  // Writes a session file `age` old below the sessions folder (default: a dated folder).
  std::string write(const std::string& rel, const std::vector<std::string>& lines,
                    std::chrono::seconds age = 3600s, bool finalNewline = true) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < lines.size(); ++i) {
      out << lines[i];
      if (finalNewline || i + 1 < lines.size()) out << "\n";
    }
    out.close();
    setAge(path, age);
    return path;
  }
  static void setAge(const std::string& path, std::chrono::nanoseconds age) {
    setMtime(path, base::Now() - age);
  }
  static void setMtime(const std::string& path, base::TimePoint t) {
    const int64_t ns = base::UnixNanos(t);
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  void writeNames(const std::vector<std::pair<std::string, std::string>>& names) {
    std::ofstream out(home_ + "/.codex/session_index.jsonl");
    for (auto& [id, name] : names) out << ordered_json{{"id", id}, {"thread_name", name}}.dump() << "\n";
  }
  static std::vector<std::string> ids(const std::vector<SessionSummary>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.ID);
    return out;
  }
  CodexIndex index() { return CodexIndex(root_); }

  testing::TempDir tmp_{"codex_history"};
  std::string home_;
  std::string root_;
};

// ---- listing ----

TEST_F(CodexHistoryTest, ListGivesNewestFirstRowsFromTheFirstLines) {
  const std::string longPrompt = "Refactor the parser so that every record kind is handled";
  const std::string a = write("2026/03/01/rollout-a.jsonl",
                              {meta("a", "/home/u/proj-a"), turnContext("gpt-x"),
                               user(kEnvBlock), user(longPrompt), turnContext("gpt-y")},
                              100s);
  write("2026/03/02/rollout-b.jsonl", {meta("b", "/home/u/proj-b/"), user("short one")}, 50s);
  // Not session files: wrong case, and seven folders deep.
  write("2026/03/03/rollout-c.JSONL", {meta("c", "/x"), user("upper case")}, 10s);
  write("1/2/3/4/5/6/7/rollout-d.jsonl", {meta("d", "/x"), user("too deep")}, 10s);
  write("1/2/3/4/5/6/rollout-e.jsonl", {meta("e", "/x"), user("six deep")}, 20s);

  auto rows = index().List(0);
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"cdx_e", "cdx_b", "cdx_a"}));
  const SessionSummary& r = rows[2];
  EXPECT_EQ(r.ProviderID, "codex");
  EXPECT_EQ(r.Source, "local");
  EXPECT_EQ(r.RemoteSessionID, "a");
  EXPECT_EQ(r.Workdir, "/home/u/proj-a");
  EXPECT_EQ(r.ProjectName, "proj-a");
  // The system block is no title; the prompt is cut to 36 code points.
  EXPECT_EQ(r.Title, longPrompt.substr(0, 36) + "...");
  // The header read stops once id, title and model are known; opening reads every record.
  EXPECT_EQ(r.Model, "gpt-x");
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(r.UpdatedAt, base::ZonedTime(StatPath(a)->mtime));
  EXPECT_TRUE(r.UpdatedAt.local);
  EXPECT_EQ(rows[1].ProjectName, "proj-b");

  EXPECT_EQ(ids(index().List(1)), std::vector<std::string>{"cdx_e"});
  auto d = index().Load("a");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Model, "gpt-y");
}

TEST_F(CodexHistoryTest, HiddenAndRenamedSessions) {
  struct Case {
    std::string id;
    std::vector<std::string> lines;
    std::string name;   // in the session index; "" = none
    std::string title;  // "" = not listed
  };
  const std::string longName = "A name in the index that is much longer than thirty-six";
  const std::vector<Case> cases = {
      {"nick", {meta("nick", "/w", {{"agent_nickname", " helper "}}), user("p")}, "", ""},
      {"sub", {meta("sub", "/w", {{"source", {{"subagent", "review"}}}}), user("p")}, "", ""},
      {"textsrc", {meta("textsrc", "/w", {{"source", "{not an object}"}}), user("kept")}, "", "kept"},
      {"blocks", {meta("blocks", "/w"), user(kEnvBlock), user("<permissions instructions>\nx")}, "", ""},
      {"blocksNamed", {meta("blocksNamed", "/w"), user(kEnvBlock)}, "From the index", "From the index"},
      {"guardian", {meta("guardian", "/w"), user("a fine prompt")}, "  Guardian REVIEW ", ""},
      {"blockName", {meta("blockName", "/w"), user("header title")}, "<x_y>hidden</x_y>", "header title"},
      {"long", {meta("long", "/w"), user("p")}, longName, longName},
      {"entity", {meta("entity", "/w"), user("p")}, "Fish &amp; chips", "Fish & chips"},
      {"event", {meta("event", "/w"), event("task_started"),
                 rec("event_msg", {{"type", "user_message"}, {"message", "from the event"}})}, "", "from the event"},
      {"item", {meta("item", "/w"),
                rec("event_msg", {{"type", "item_completed"},
                                  {"item", {{"type", "UserMessage"},
                                            {"content", {{{"type", "text"}, {"text", "from the item"}}}}}}})},
       "", "from the item"},
  };
  std::vector<std::pair<std::string, std::string>> names;
  int age = 1000;
  for (const Case& c : cases) {
    write(c.id + ".jsonl", c.lines, std::chrono::seconds(age--));
    if (!c.name.empty()) names.emplace_back(c.id, c.name);
  }
  writeNames(names);
  CodexIndex idx = index();
  auto rows = idx.List(0);
  for (const Case& c : cases) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const SessionSummary& s) { return s.ID == "cdx_" + c.id; });
    if (c.title.empty()) {
      EXPECT_EQ(it, rows.end()) << c.id;
    } else {
      ASSERT_NE(it, rows.end()) << c.id;
      EXPECT_EQ(it->Title, c.title) << c.id;
    }
  }
  // A sub-agent's session never reaches the index by id, not even through the fallback.
  EXPECT_FALSE(idx.Load("sub").has_value());
  EXPECT_FALSE(idx.Load("nick").has_value());
}

TEST_F(CodexHistoryTest, DuplicateIdsListTheNewestUsableFile) {
  write("old.jsonl", {meta("same", "/old"), user("old title")}, 300s);
  write("new.jsonl", {meta("same", "/new"), user("new title")}, 200s);
  auto rows = index().List(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Workdir, "/new");

  // A newer file without a title does not hide the older one.
  write("newest.jsonl", {meta("same", "/newest"), user(kEnvBlock)}, 100s);
  rows = index().List(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Workdir, "/new");
}

TEST_F(CodexHistoryTest, ListExaminesOnlyEightFilesPerRowAsked) {
  // The 16 newest files have no usable title; the older ones do.
  for (int i = 0; i < 16; ++i) {
    write("untitled-" + std::to_string(i) + ".jsonl", {meta("u" + std::to_string(i), "/w")},
          std::chrono::seconds(100 + i));
  }
  for (int i = 0; i < 10; ++i) {
    write("titled-" + std::to_string(i) + ".jsonl",
          {meta("t" + std::to_string(i), "/w"), user("title")}, std::chrono::seconds(500 + i));
  }
  CodexIndex idx = index();
  EXPECT_TRUE(idx.List(2).empty());
  EXPECT_EQ(idx.List(3).size(), 3u);  // 24 files examined: 8 of them titled
  EXPECT_EQ(idx.List(0).size(), 10u);
}

TEST_F(CodexHistoryTest, HeaderIsReadAgainOnlyWhenTheFileChanges) {
  const std::string path = write("s.jsonl", {meta("s", "/w"), user("first title")}, 100s);
  const base::TimePoint seen = StatPath(path)->mtime;
  CodexIndex idx = index();
  ASSERT_EQ(idx.List(0).at(0).Title, "first title");

  // Same size and change time: the stored header stands.
  write("s.jsonl", {meta("s", "/w"), user("other title")});
  setMtime(path, seen);
  EXPECT_EQ(idx.List(0).at(0).Title, "first title");

  write("s.jsonl", {meta("s", "/w"), user("a longer changed title")}, 100s);
  EXPECT_EQ(idx.List(0).at(0).Title, "a longer changed title");
}

TEST_F(CodexHistoryTest, RunningRule) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::chrono::seconds age;
    bool finalNewline;
    bool running;
  };
  const std::vector<Case> cases = {
      {"recent answer", {meta("r1", "/w"), user("p"), answer("a")}, 10s, true, true},
      {"turn ended", {meta("r2", "/w"), user("p"), answer("a"), event("task_complete"), ""}, 10s, true, false},
      {"turn aborted", {meta("r3", "/w"), user("p"), event("turn_aborted")}, 10s, true, false},
      {"half-written last line", {meta("r4", "/w"), user("p"), answer("a"), R"({"timestamp":"2026)"}, 10s, false, true},
      {"exec stream end", {meta("r5", "/w"), user("p"), R"({"type":"turn.completed"})"}, 10s, true, false},
      {"quiet for 26 s", {meta("r6", "/w"), user("p"), answer("a")}, 26s, true, false},
      {"changed in the future", {meta("r7", "/w"), user("p"), answer("a")}, -60s, true, true},
  };
  for (const Case& c : cases) {
    const std::string path = write(std::string(c.name) + ".jsonl", c.lines, c.age, c.finalNewline);
    EXPECT_EQ(isCodexFileRunning(path, StatPath(path)->mtime), c.running) << c.name;
  }
  const std::string empty = write("empty.jsonl", {}, 1s);
  EXPECT_FALSE(isCodexFileRunning(empty, base::Now()));
  EXPECT_FALSE(isCodexFileRunning(root_ + "/missing.jsonl", base::Now()));
  EXPECT_FALSE(codexTailShowsRunning("not json\n\n  "));
  // The listing marks a row with the same rule.
  auto rows = index().List(0);
  auto r1 = std::find_if(rows.begin(), rows.end(), [](auto& s) { return s.ID == "cdx_r1"; });
  ASSERT_NE(r1, rows.end());
  EXPECT_TRUE(r1->Running);
}

TEST_F(CodexHistoryTest, SystemBlocks) {
  struct Case {
    std::string text;
    bool block;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"   \n ", true},
      {"# AGENTS.md instructions for /w", true},
      {"You are a helpful agent", true},
      {"SYSTEM: be brief", true},
      {"<turn_aborted>", true},
      {kEnvBlock, true},
      {"<user_instructions>\nline\n", true},       // first line is exactly a tag with "_"
      {"<INSTRUCTIONS>\nfollow these\n", true},
      {"<skill>\n<name>x</name>", true},
      {"<permissions instructions>\nsandbox", true},
      {"<div>\nhello", false},                      // a plain tag, not closed
      {"<div>hello</div>", true},                   // closed by its own tag
      {"<div>hello</DIV>", false},                  // closing tag case matters
      {"<b>bold</b>", false},                       // one-letter names are no tag
      {"<my_tag> trailing text\nmore", false},      // first line is more than the tag
      {"fix the <script_tag> bug", false},
      {"please review this", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCodexSystemBlock(c.text), c.block) << c.text;
  EXPECT_TRUE(isInternalCodexTitle(" guardian Review "));
  EXPECT_FALSE(isInternalCodexTitle("guardian review please"));
}

TEST_F(CodexHistoryTest, IndexNamesLaterLinesWinAndBadLinesArePassedOver) {
  std::ofstream out(home_ + "/.codex/session_index.jsonl");
  out << R"({"id":"a","thread_name":"  first "})" << "\n"
      << "not json\n"
      << R"({"id":"","thread_name":"no id"})" << "\n"
      << R"({"id":"b","thread_name":7})" << "\n"
      << R"({"id":"c","thread_name":"kept"})" << "\n"
      << R"({"id":"a","thread_name":""})" << "\n";
  out.close();
  auto names = loadCodexIndexNames(home_ + "/.codex");
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names["a"], "");
  EXPECT_EQ(names["c"], "kept");
  EXPECT_TRUE(loadCodexIndexNames(home_ + "/nowhere").empty());
}

TEST_F(CodexHistoryTest, DefaultRootIsBelowTheHomeFolder) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", home_.c_str(), 1);
  EXPECT_EQ(NewCodexIndex("")->rootDir(), home_ + "/.codex/sessions");
  EXPECT_EQ(NewCodexIndex("/elsewhere")->rootDir(), "/elsewhere");
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

// ---- opening ----

TEST_F(CodexHistoryTest, LoadTurnsRecordsIntoMessagesWithThoughtsAndSteps) {
  write("2026/03/01/s.jsonl",
        {meta("s", "/home/u/proj"), turnContext("gpt-a"),
         user(kEnvBlock),
         message("user", {"first prompt"}, "2026-03-01T10:00:01.25+08:00"),
         reasoning("  think one  "), call("exec_command", R"({"cmd":"ls -la\nsecond"})"),
         call("  ", ""), user(kEnvBlock), message("assistant", {"first answer", kEnvBlock, "more"}),
         reasoning("stray"), user("second prompt"), answer("second answer"),
         reasoning("later"), call("apply_patch", "{}"), message("assistant", {kEnvBlock}),
         turnContext("gpt-b"),
         rec("response_item", {{"type", "message"}, {"role", "assistant"},
                               {"content", {{{"text", "third answer"}}}}}, "not a time"),
         reasoning("after the last answer")},
        100s);
  CodexIndex idx = index();
  const auto before = base::Now();
  auto d = idx.Load("s");  // not listed yet: found through the listing
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, "cdx_s");
  EXPECT_EQ(d->RemoteSessionID, "s");
  EXPECT_EQ(d->ProviderID, "codex");
  EXPECT_EQ(d->Source, "local");
  EXPECT_EQ(d->Workdir, "/home/u/proj");
  EXPECT_EQ(d->ProjectName, "proj");
  EXPECT_EQ(d->Title, "first prompt");
  EXPECT_EQ(d->Model, "gpt-b");
  EXPECT_FALSE(d->Running);
  EXPECT_EQ(d->TotalMessages, 0);
  EXPECT_FALSE(d->HasMore);

  const auto& m = d->Messages;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].ID, "cm_1");
  EXPECT_EQ(m[0].Role, "user");
  EXPECT_EQ(m[0].Content, "first prompt");
  EXPECT_EQ(base::FormatRFC3339(m[0].CreatedAt), "2026-03-01T10:00:01.25+08:00");

  EXPECT_EQ(m[1].Role, "assistant");
  EXPECT_EQ(m[1].Content, "first answer\nmore");
  EXPECT_EQ(m[1].Thought, "think one");
  ASSERT_EQ(m[1].ToolSteps.size(), 2u);
  EXPECT_EQ(m[1].ToolSteps[0].ToolName, "exec_command");
  EXPECT_EQ(m[1].ToolSteps[0].Summary, "ls -la");
  EXPECT_EQ(m[1].ToolSteps[1].ToolName, "tool");
  EXPECT_EQ(m[1].ToolSteps[1].Summary, "");

  // The prompt cleared the stray reasoning.
  EXPECT_EQ(m[3].Content, "second answer");
  EXPECT_EQ(m[3].Thought, "");
  // An answer of system blocks only gives nothing; what it would carry waits for the next.
  EXPECT_EQ(m[4].ID, "cm_5");
  EXPECT_EQ(m[4].Content, "third answer");
  EXPECT_EQ(m[4].Thought, "later");
  ASSERT_EQ(m[4].ToolSteps.size(), 1u);
  EXPECT_EQ(m[4].ToolSteps[0].ToolName, "apply_patch");
  EXPECT_GE(m[4].CreatedAt.at, before);
}

TEST_F(CodexHistoryTest, LoadBoundsStepsThoughtsAndMessages) {
  std::vector<std::string> lines = {meta("caps", "/w"), user("go")};
  for (int i = 0; i < 30; ++i) lines.push_back(call("t" + std::to_string(i), "{}"));
  lines.push_back(reasoning(std::string(3000, 'a')));
  lines.push_back(reasoning(std::string(3000, 'b')));
  lines.push_back(reasoning(std::string(3000, 'c')));
  lines.push_back(answer("done"));
  for (int i = 0; i < 74; ++i) {
    lines.push_back(user("q" + std::to_string(i)));
    lines.push_back(answer("a" + std::to_string(i)));
  }
  write("caps.jsonl", lines);
  auto d = index().Load("caps");
  ASSERT_TRUE(d) << d.error().Message();
  // 2 + 148 messages: the last 120 (31 to 150) stay, with their numbers.
  ASSERT_EQ(d->Messages.size(), 120u);
  EXPECT_EQ(d->Messages.front().ID, "cm_31");
  EXPECT_EQ(d->Messages.back().ID, "cm_150");

  std::vector<std::string> few = {meta("caps2", "/w"), user("go")};
  for (int i = 0; i < 30; ++i) few.push_back(call("t" + std::to_string(i), "{}"));
  few.push_back(reasoning(std::string(3000, 'a')));
  few.push_back(reasoning(std::string(3000, 'b')));
  few.push_back(reasoning(std::string(3000, 'c')));
  few.push_back(answer("done"));
  write("caps2.jsonl", few);
  d = index().Load("caps2");
  ASSERT_TRUE(d);
  const store::Message& a = d->Messages.at(1);
  ASSERT_EQ(a.ToolSteps.size(), 24u);
  EXPECT_EQ(a.ToolSteps.back().ToolName, "t23");
  EXPECT_EQ(a.Thought, std::string(3000, 'a').substr(0, 2400) + "\u2026");
  // The third reasoning was dropped: the pending thought held 6001 bytes, no "c".
  EXPECT_EQ(a.Thought.find('c'), std::string::npos);
}

TEST_F(CodexHistoryTest, LargeFilesAreReadFromTheirLastFourMiB) {
  // A 5 MiB tool output; the last 4 MiB begin inside it.
  const std::string output =
      R"({"type":"response_item","payload":{"type":"function_call_output","output":")" +
      std::string(5 << 20, 'x') + R"("}})";
  const std::string path =
      write("big.jsonl", {meta("big", "/home/u/big"), turnContext("gpt-head"), user("head prompt"),
                          answer("head answer"), output, user("q0"), answer("a0")});
  ASSERT_GT(StatPath(path)->size, int64_t{5} << 20);
  auto d = index().Load("big");
  ASSERT_TRUE(d) << d.error().Message();
  // Header values come from the beginning of the file, messages from its end, numbered from 1.
  EXPECT_EQ(d->Title, "head prompt");
  EXPECT_EQ(d->Workdir, "/home/u/big");
  EXPECT_EQ(d->Model, "gpt-head");
  ASSERT_EQ(d->Messages.size(), 2u);
  EXPECT_EQ(d->Messages[0].ID, "cm_1");
  EXPECT_EQ(d->Messages[0].Content, "q0");
  EXPECT_EQ(d->Messages[1].Content, "a0");

  // A tail that begins exactly at the start of a line keeps that line.
  const std::string kept = user("kept prompt");
  const std::string last((4 << 20) - kept.size() - 2, 'z');  // no record
  write("exact.jsonl", {meta("exact", "/w"), user("before"), kept, last});
  d = index().Load("exact");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Messages.size(), 1u);
  EXPECT_EQ(d->Messages[0].ID, "cm_1");
  EXPECT_EQ(d->Messages[0].Content, "kept prompt");
}

TEST_F(CodexHistoryTest, LoadFailures) {
  CodexIndex idx = index();
  for (const std::string bad : {"", "..", "a/b", "../etc"}) {
    auto r = idx.Load(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid session id");
  }
  auto missing = idx.Load("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "codex session not found");

  const std::string path = write("gone.jsonl", {meta("gone", "/w"), user("p")});
  ASSERT_EQ(idx.List(0).size(), 1u);
  fs::remove(path);
  auto gone = idx.Load("gone");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message(), "codex session not found");
}

TEST_F(CodexHistoryTest, LoadTitleFallsBackFromIndexToFileToId) {
  write("named.jsonl", {meta("named", "/w"), user("file title")});
  write("guard.jsonl", {meta("guard", "/w"), user("guarded title")});
  write("untitled.jsonl", {meta("0123456789abcdef", "/w"), user(kEnvBlock), answer("hi")});
  CodexIndex idx = index();
  auto title = [&](const std::string& id) {
    auto d = idx.Load(id);
    return d ? d->Title : "error: " + d.error().Message();
  };
  EXPECT_EQ(title("guard"), "guarded title");
  writeNames({{"named", "Index &lt;name&gt;"}, {"guard", "guardian review"}});
  EXPECT_EQ(title("named"), "Index <name>");
  // Unlike the listing, the reviewer's name does not hide a session already known; as no
  // title, it leaves the file's in place.
  EXPECT_EQ(title("guard"), "guarded title");
  EXPECT_EQ(ids(idx.List(0)), std::vector<std::string>{"cdx_named"});
  // Without any title the session is not listed, so not found by id either.
  EXPECT_EQ(title("0123456789abcdef"), "error: codex session not found");
  writeNames({{"0123456789abcdef", "<a_b>x</a_b>"}});
  EXPECT_EQ(title("0123456789abcdef"), "error: codex session not found");
  // Listed under its index name; once the name is gone, the id names it.
  writeNames({{"0123456789abcdef", "Named for a while"}});
  EXPECT_EQ(title("0123456789abcdef"), "Named for a while");
  writeNames({});
  EXPECT_EQ(title("0123456789abcdef"), "Codex 01234567");
}

TEST_F(CodexHistoryTest, DetailCacheReadsUnchangedFilesOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 9; ++i) {
    paths.push_back(write("c" + std::to_string(i) + ".jsonl",
                          {meta("c" + std::to_string(i), "/w"), user("p"), answer("a")}));
  }
  CodexIndex idx = index();
  ASSERT_EQ(idx.List(0).size(), 9u);
  const uint64_t start = CodexDetailParses();
  ASSERT_TRUE(idx.Load("c0"));
  ASSERT_TRUE(idx.Load("c0"));
  EXPECT_EQ(CodexDetailParses(), start + 1);

  // Callers own their copy.
  auto first = idx.Load("c0");
  ASSERT_TRUE(first);
  first->Messages.clear();
  EXPECT_EQ(idx.Load("c0").value().Messages.size(), 2u);

  // A change of size is seen.
  write("c0.jsonl", {meta("c0", "/w"), user("p"), answer("a"), answer("b")});
  EXPECT_EQ(idx.Load("c0").value().Messages.size(), 3u);
  EXPECT_EQ(CodexDetailParses(), start + 2);

  // Eight more files: c0 was stored longest ago and goes.
  for (int i = 1; i < 9; ++i) ASSERT_TRUE(idx.Load("c" + std::to_string(i)));
  EXPECT_EQ(CodexDetailParses(), start + 10);
  ASSERT_TRUE(idx.Load("c8"));
  EXPECT_EQ(CodexDetailParses(), start + 10);
  ASSERT_TRUE(idx.Load("c0"));
  EXPECT_EQ(CodexDetailParses(), start + 11);
}

TEST_F(CodexHistoryTest, ListAndLoadFromManyThreads) {
  for (int i = 0; i < 12; ++i) {
    write("t" + std::to_string(i) + ".jsonl",
          {meta("t" + std::to_string(i), "/w"), user("p"), answer("a")}, std::chrono::seconds(i + 1));
  }
  CodexIndex idx = index();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        if (t % 2 == 0) {
          if (idx.List(4).size() != 4) ++failures;
        } else if (!idx.Load("t" + std::to_string((t + k) % 12))) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- in-memory parsers ----

TEST_F(CodexHistoryTest, BytesParsersMatchTheFileReaders) {
  const std::string text =
      meta("m", "/w") + "\n" + turnContext("gpt") + "\n" + user("hello") + "\n\xff\xfe garbage\n" +
      R"({"type":"response_item","payload":{"type":"message","role":"assistant",)" +
      R"("content":[{"text":"caf)" + "\xc3" + R"("}]}})" + "\n";
  CodexHeader h = peekCodexHeaderBytes(text);
  EXPECT_EQ(h.id, "m");
  EXPECT_EQ(h.title, "hello");
  EXPECT_EQ(h.model, "gpt");
  CodexSessionText s = parseCodexSessionBytes(text);
  ASSERT_EQ(s.msgs.size(), 2u);
  // Invalid UTF-8 in a line is replaced, the record kept.
  EXPECT_EQ(s.msgs[1].Content, "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace quorvane::discovery
