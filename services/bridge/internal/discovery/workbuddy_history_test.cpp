#include "discovery/workbuddy_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/workbuddy_parse.h"
#include "testing/temp_dir.h"

namespace quorvane::discovery {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("wb_test") {}
};

void writeFile(const std::string& path, std::string_view bytes, bool append = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void setMtime(const std::string& path, base::TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

base::TimePoint ms(int64_t v) { return base::FromUnixMillis(v); }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string message(std::string_view role, std::string_view text, int64_t ts = 0,
                    std::string_view id = "") {
  base::Json j = base::Json::object();
  j["type"] = "message";
  if (!id.empty()) j["id"] = id;
  j["role"] = role;
  if (ts > 0) j["timestamp"] = ts;
  j["content"] = base::Json::array({{{"type", "text"}, {"text", text}}});
  return j.dump();
}

WorkBuddyFileState readLines(const std::vector<std::string>& lines, int64_t start = 1000) {
  WorkBuddyFileState st;
  st.wantMessages = true;
  st.sessionId = "file";
  st.updatedAt = base::ZonedTime(ms(start));
  for (const auto& l : lines) parseWorkBuddyLine(st, l);
  return st;
}

TEST(WorkBuddyParseTest, TextOfContentWithoutSystemReminders) {
  struct Case {
    const char* content;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"(" plain string ")", "plain string"},
      {R"("<system-reminder>all hidden</system-reminder>")", ""},
      {R"("a<system-reminder kind=\"x\">one\ntwo</system-reminder>b<system-reminder>c</system-reminder> d")",
       "ab d"},
      {R"("<system-reminder unclosed> text")", "<system-reminder unclosed> text"},
      {R"([{"type":"input_text","text":" one "},{"type":"image","text":"no"},{"text":"two"},)"
       R"({"type":"output_text","text":"<system-reminder>x</system-reminder>"},null,)"
       R"({"type":"text","text":"three"}])",
       "one\ntwo\nthree"},
      {R"([{"type":"text","text":1}])", ""},  // a part of another type: the list does not read
      {R"([1,2])", ""},
      {R"({"text":"object"})", ""},
      {"null", ""},
      {"42", ""},
  };
  for (const Case& c : cases) {
    const base::Json content = base::Json::parse(c.content);
    EXPECT_EQ(extractWorkBuddyText(content.is_null() ? nullptr : &content), c.text) << c.content;
  }
  EXPECT_EQ(extractWorkBuddyText(nullptr), "");
}

TEST(WorkBuddyParseTest, RecordsMakeMessagesTitleModelAndIds) {
  const WorkBuddyFileState st = readLines({
      R"({"type":"session-start","sessionId":"first-id","cwd":"C:\\work\\app\\","timestamp":2000})",
      R"({"type":"message","role":" User ","content":"<system-reminder>ctx</system-reminder>"})",
      message("user", "  question one\nmore"),
      message("assistant", "answer", 5000),
      message("tool", "not a role", 9000),  // passed over, but its time counts
      message("assistant", "own", 0, "m-7"),
      R"({"type":"reasoning","providerData":{"model":" wb-model "}})",
      R"({"type":"reasoning","providerData":{"model":"  "}})",
      R"({"type":"message","role":"user","timestamp":"6000","content":"timestamp as text"})",
      R"({"type":"ai-title","aiTitle":"  ","sessionId":"last-id"})",
      R"({"type":"message","sessionId":""})",
  });
  ASSERT_EQ(st.messages.size(), 3u);
  EXPECT_EQ(st.messages[0].ID, "wb_user_1");
  EXPECT_EQ(st.messages[0].Role, "user");
  EXPECT_EQ(st.messages[0].Content, "question one\nmore");
  EXPECT_EQ(st.messages[0].CreatedAt, base::ZonedTime(ms(2000)));
  EXPECT_EQ(st.messages[1].ID, "wb_assistant_2");
  EXPECT_EQ(st.messages[1].CreatedAt, base::ZonedTime(ms(5000)));
  EXPECT_EQ(st.messages[2].ID, "m-7");
  EXPECT_EQ(st.messages[2].CreatedAt, base::ZonedTime(ms(9000)));
  EXPECT_EQ(st.counter, 3);
  EXPECT_EQ(st.firstUserLine, "question one");
  EXPECT_TRUE(st.title.empty());
  EXPECT_EQ(st.model, "wb-model");
  EXPECT_EQ(st.sessionId, "last-id");
  EXPECT_EQ(st.workdir, "C:\\work\\app\\");
  EXPECT_EQ(st.updatedAt, base::ZonedTime(ms(9000)));

  // The last non-blank title wins over the user's first line.
  const WorkBuddyFileState titled = readLines({
      message("user", "hello"),
      R"({"type":"ai-title","aiTitle":" Old "})",
      R"({"type":"ai-title","aiTitle":" Fixing the build "})",
      R"({"type":"ai-title","aiTitle":7})",
      R"({"type":"reasoning","providerData":"model"})",
  });
  EXPECT_EQ(titled.title, "Fixing the build");
  EXPECT_TRUE(titled.model.empty());
}

class WorkBuddyIndexTest : public ::testing::Test {
 protected:
  std::string file(const std::string& rel) const { return root_.path() + "/" + rel; }
  void write(const std::string& rel, const std::vector<std::string>& lines, int64_t mtimeMs = 1000) {
    writeFile(file(rel), join(lines));
    setMtime(file(rel), ms(mtimeMs));
  }
  static std::vector<std::string> ids(const std::vector<SessionSummary>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }

  TempDir root_;
  WorkBuddyIndex index_{root_.path()};
};

TEST_F(WorkBuddyIndexTest, ListsTitledTranscriptsNewestFirst) {
  const std::string seventy(70, 'y');
  write("p1/alpha.jsonl", {message("user", "alpha question", 3000),
                           R"({"type":"x","cwd":"D:\\u\\alpha\\"})"});
  write("p1/BETA.JSONL", {R"({"type":"ai-title","aiTitle":")" + seventy + R"(","timestamp":5000})"});
  write("p2/answers-only.jsonl", {message("assistant", "no question", 6000)});
  write("p2/renamed.jsonl", {message("user", "r", 4000), R"({"type":"x","sessionId":"real-id"})"});
  write("1/2/3/4/5/6/deep.jsonl", {message("user", "six", 2000)});
  write("1/2/3/4/5/6/7/deeper.jsonl", {message("user", "seven", 9000)});
  write("p3/notes.txt", {message("user", "other", 9000)});
  writeFile(file("p3/empty.jsonl"), "");
  ASSERT_EQ(::mkfifo(file("p3/pipe.jsonl").c_str(), 0600), 0);

  const auto rows = index_.List(0);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"wb_BETA", "wb_real-id", "wb_alpha", "wb_deep"}));
  EXPECT_EQ(rows[0].Title, std::string(64, 'y') + "...");
  EXPECT_EQ(rows[0].ProjectName, "WorkBuddy");
  EXPECT_EQ(rows[2].Title, "alpha question");
  EXPECT_EQ(rows[2].ProjectName, "alpha");
  EXPECT_EQ(rows[2].ProviderID, "workbuddy");
  EXPECT_EQ(rows[2].Source, "workbuddy");
  EXPECT_EQ(rows[2].RemoteSessionID, "alpha");
  EXPECT_EQ(ids(index_.List(1)), (std::vector<std::string>{"wb_BETA"}));

  auto skipped = index_.Load("answers-only");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().Message(), "workbuddy session not found: answers-only");
  EXPECT_TRUE(WorkBuddyIndex(file("missing")).List(0).empty());
}

TEST_F(WorkBuddyIndexTest, UnchangedFilesAreNotReadAgainAndSkippedOnesStaySkipped) {
  write("a.jsonl", {message("user", "kept title")}, 7000);
  const std::string untitled = message("assistant", "xx");
  write("b.jsonl", {untitled}, 7000);
  ASSERT_EQ(index_.List(0).size(), 1u);

  // The same size and change time: the stored rows stand.
  write("a.jsonl", {message("user", "new! title")}, 7000);
  write("b.jsonl", {message("user     ", "xx")}, 7000);  // the same size, now with a question
  ASSERT_EQ(fs::file_size(file("b.jsonl")), untitled.size() + 1);
  auto rows = index_.List(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title, "kept title");

  setMtime(file("a.jsonl"), ms(8000));
  setMtime(file("b.jsonl"), ms(8000));
  rows = index_.List(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Title, "new! title");
  EXPECT_EQ(rows[1].Title, "xx");
}

TEST_F(WorkBuddyIndexTest, LoadReadsTheWholeTranscriptAsItGrows) {
  write("s/sess.jsonl", {message("user", "q1", 2000), message("assistant", "a1", 3000)});
  auto d = index_.Load("sess");  // no listing before: the miss lists every file
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Messages.size(), 2u);
  EXPECT_EQ(d->ID, "wb_sess");

  // Appended, with a last line that has no "\n" yet.
  writeFile(file("s/sess.jsonl"), message("user", "q2", 4000) + "\n" + message("assistant", "a2", 5000),
            true);
  setMtime(file("s/sess.jsonl"), ms(1000));
  const auto rows = index_.List(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UpdatedAt, base::ZonedTime(ms(5000)));
  d = index_.Load("sess");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Messages.size(), 4u);
  EXPECT_EQ(d->Messages[3].ID, "wb_assistant_4");
  EXPECT_EQ(d->Messages[3].Content, "a2");

  auto missing = index_.Load("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "workbuddy session not found: nobody");
  for (const char* bad : {"", ".", "../s/sess"}) {
    auto r = index_.Load(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid session id") << bad;
  }
  fs::remove(file("s/sess.jsonl"));
  EXPECT_FALSE(index_.Load("sess"));
}

TEST(WorkBuddyFileTest, OverlongLinesArePassedOverAndReadingGoesOn) {
  TempDir dir;
  const std::string path = dir.path() + "/Long.JSONL";
  writeFile(path, join({message("user", "before"), message("user", std::string(5000, 'L')),
                        "{broken", message("assistant", "after")}));
  auto r = parseWorkBuddyFile(path, true, 1024);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> texts;
  for (const auto& m : r->messages) texts.push_back(m.Content);
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(r->messages[1].ID, "wb_assistant_2");
  EXPECT_EQ(r->summary.ID, "wb_Long");
  EXPECT_EQ(parseWorkBuddyFile(path, true)->messages.size(), 3u);
  EXPECT_FALSE(parseWorkBuddyFile(dir.path() + "/none.jsonl", false));
}

TEST(WorkBuddyDefaultDirTest, BelowTheHomeFolder) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultWorkBuddyProjectsDir(), "/home/someone/.workbuddy/projects");
  EXPECT_EQ(NewWorkBuddyIndex(" ")->rootDir(), "/home/someone/.workbuddy/projects");
  EXPECT_EQ(NewWorkBuddyIndex(" /x")->rootDir(), " /x");
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(WorkBuddyIndexTest, ListingsAndLoadsRunAtOnce) {
  for (int i = 0; i < 8; ++i) {
    write("p/s" + std::to_string(i) + ".jsonl",
          {message("user", "q" + std::to_string(i), 1000 + i), message("assistant", "a")});
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (t % 2 == 0) {
          if (index_.List(60).size() != 8) ++failures;
        } else {
          auto d = index_.Load("s" + std::to_string((t + round) % 8));
          if (!d || d->Messages.size() != 2) ++failures;
        }
        if (t == 1 && round == 5) {
          writeFile(file("p/s0.tmp"), join({message("user", "changed", 3000), message("assistant", "a")}));
          fs::rename(file("p/s0.tmp"), file("p/s0.jsonl"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(index_.List(1)[0].Title, "changed");
}

}  // namespace
}  // namespace quorvane::discovery
