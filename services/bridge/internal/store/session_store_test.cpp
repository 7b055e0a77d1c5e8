#include "store/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "home";  // not there yet
    path_ = dir_ + "/data/sessions.json";
  }

  std::shared_ptr<SessionStore> open() { return *SessionStore::NewSessionStore(path_); }
  std::string fileText() { return base::ReadFile(path_).value_or("<missing>"); }
  void writeFile(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(dir_ + "/data"));
    ASSERT_TRUE(base::WriteFileInPlace(path_, text));
  }
  std::vector<std::string> filesInDataDir() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/data")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A fixed local time of day on some date.
  static base::TimePoint localTime(int hour, int minute) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return base::FromUnixNanos(static_cast<int64_t>(std::mktime(&tm)) * 1'000'000'000 + 5);
  }

  testing::TempDir tmp_{"qv-session-store"};
  std::string dir_, path_;
};

TEST_F(SessionStoreTest, DefaultTitleAndRetitleByFirstUserMessage) {
  auto st = open();
  st->SetClockForTest([] { return localTime(9, 5); });
  Session s = st->Create("codex", "", "/home/u/work/app/", "gpt-5");
  EXPECT_EQ(s.Title, "codex · 09:05");
  EXPECT_EQ(s.ProjectName, "app");
  EXPECT_TRUE(s.Messages.empty());

  ASSERT_TRUE(st->AppendMessage(s.ID, "assistant", "hello there", ""));
  EXPECT_EQ(st->Get(s.ID)->Title, "codex · 09:05");  // an assistant message never retitles
  ASSERT_TRUE(st->AppendMessage(s.ID, "user", "  Add a login page\r\nplease  ", ""));
  EXPECT_EQ(st->Get(s.ID)->Title, "Add a login page  please");  // CR LF gives two spaces
  ASSERT_TRUE(st->AppendMessage(s.ID, "user", "Something else", ""));
  EXPECT_EQ(st->Get(s.ID)->Title, "Add a login page  please");
}

TEST_F(SessionStoreTest, PlaceholderTitles) {
  struct Case {
    const char* title;
    bool placeholder;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"Untitled", true},
      {"UNTITLED", true},
      {"未命名会话", true},
      {"opencode · 14:03", true},
      {"x 会话 12:30", true},
      {"Refactor", false},
      {"a · b", false},
      {"meeting · 14-03", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(isPlaceholderSessionTitle(c.title), c.placeholder);
  }

  auto st = open();
  Session real = st->Create("codex", "Refactor", "/w", "");
  ASSERT_TRUE(st->AppendMessage(real.ID, "user", "new words", ""));
  EXPECT_EQ(st->Get(real.ID)->Title, "Refactor");
  Session blank = st->Create("codex", "未命名会话", "/w", "");
  ASSERT_TRUE(st->AppendMessage(blank.ID, "user", " \n ", ""));  // blank content keeps it
  EXPECT_EQ(st->Get(blank.ID)->Title, "未命名会话");
}

TEST_F(SessionStoreTest, CutsCountCodePoints) {
  auto st = open();
  Session s = st->Create("codex", "", "/w", "");
  const std::string fifty = std::string(40, 'a') + "会话会话会话会话会话";  // 50 code points
  std::vector<ToolStep> steps;
  for (int i = 0; i < 30; ++i) steps.push_back({i == 1 ? "" : "t" + std::to_string(i), ""});
  steps[2].ToolName = std::string(81, 'n');
  steps[3].Summary = std::string(240, 's');
  steps[4].Summary = std::string(241, 's');
  ASSERT_TRUE(st->AppendMessage(s.ID, "user", fifty, ""));
  ASSERT_TRUE(
      st->appendMessageWithTrace(s.ID, "assistant", "x", "", std::string(2400, 'k'), steps));
  ASSERT_TRUE(st->AppendAssistantMessage(s.ID, "y", "", std::string(2399, 'k') + "思考", {}));

  Session got = *st->Get(s.ID);
  EXPECT_EQ(got.Title, std::string(36, 'a') + "…");
  EXPECT_EQ(got.Messages[0].Content, fifty);  // content is stored whole
  const Message& m = got.Messages[1];
  EXPECT_EQ(m.Thought, std::string(2400, 'k'));
  ASSERT_EQ(m.ToolSteps.size(), 24u);
  EXPECT_EQ(m.ToolSteps[1].ToolName, "tool");
  EXPECT_EQ(m.ToolSteps[2].ToolName, std::string(80, 'n') + "…");
  EXPECT_EQ(m.ToolSteps[3].Summary, std::string(240, 's'));
  EXPECT_EQ(m.ToolSteps[4].Summary, std::string(240, 's') + "…");
  EXPECT_EQ(got.Messages[2].Thought, std::string(2399, 'k') + "思…");
}

// A message's text is kept up to kMaxMessageBytes, in bytes: a longer one is cut before a
// whole character and says so at its end, and the file grows by no more than that.
TEST_F(SessionStoreTest, AMessagePastItsByteBoundIsCutWithANote) {
  const std::string note = tooLongNote();
  EXPECT_EQ(note, "\n\n[the message passed 1 MiB; the rest of it was not saved]");
  const std::string wide = "\xE4\xB8\xAD";  // one character of three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string stored;
  };
  const size_t room = kMaxMessageBytes - note.size();
  std::string wideText;
  while (wideText.size() < kMaxMessageBytes + 1) wideText += wide;
  const std::vector<Case> cases = {
      {"at the bound", std::string(kMaxMessageBytes, 'a'), std::string(kMaxMessageBytes, 'a')},
      {"one past it", std::string(kMaxMessageBytes + 1, 'b'), std::string(room, 'b') + note},
      {"many times over", std::string(8 * kMaxMessageBytes, 'c'), std::string(room, 'c') + note},
      {"wide characters", wideText, wideText.substr(0, room - room % 3) + note},
  };
  auto st = open();
  Session s = st->Create("codex", "T", "/w", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st->AppendAssistantMessage(s.ID, c.text, "", "", {}));
    const std::string got = st->Get(s.ID)->Messages.back().Content;
    EXPECT_LE(got.size(), kMaxMessageBytes);
    EXPECT_TRUE(got == c.stored) << got.size() << " bytes stored";
  }
  EXPECT_LT(fs::file_size(path_), cases.size() * (kMaxMessageBytes + 4096));
  // What the file holds comes back as it was stored.
  auto again = open();
  EXPECT_EQ(again->Get(s.ID)->Messages.back().Content, cases.back().stored);
}

TEST_F(SessionStoreTest, ListAndGetHandOutCopies) {
  auto st = open();
  int64_t tick = 1'800'000'000'000'000'000;
  st->SetClockForTest([&] { return base::FromUnixNanos(tick += 1000); });
  Session a = st->Create("codex", "A", "/w", "");
  Session b = st->Create("codex", "B", "/w", "");
  ASSERT_TRUE(st->AppendMessage(a.ID, "user", "first", "r-1"));

  auto list = st->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, a.ID);  // updated last
  EXPECT_EQ(list[1].ID, b.ID);
  EXPECT_TRUE(list[0].Messages.empty());
  EXPECT_EQ(list[0].RemoteSessionID, "r-1");

  Session copy = *st->Get(a.ID);
  ASSERT_TRUE(st->AppendMessage(a.ID, "user", "second", ""));
  EXPECT_EQ(copy.Messages.size(), 1u);
  EXPECT_EQ(st->Get(a.ID)->Messages.size(), 2u);
  EXPECT_EQ(st->Get(a.ID)->RemoteSessionID, "r-1");  // an empty remote id keeps the stored one
  EXPECT_FALSE(st->Get("s_unknown"));
}

TEST_F(SessionStoreTest, IdsMadeInOneClockTickNeverCollide) {
  auto st = open();
  st->SetClockForTest([] { return base::FromUnixNanos(1'800'000'000'000'000'000); });
  Session a = st->Create("codex", "A", "/w", "");
  Session b = st->Create("codex", "B", "/w", "");
  EXPECT_EQ(a.ID, "s_1800000000000000000");
  EXPECT_EQ(b.ID, "s_1800000000000000001");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(st->AppendMessage(a.ID, "user", "m", ""));
  auto msgs = st->Get(a.ID)->Messages;
  EXPECT_EQ(msgs[0].ID, "m_1800000000000000000");
  EXPECT_EQ(msgs[1].ID, "m_1800000000000000001");
  EXPECT_EQ(msgs[2].ID, "m_1800000000000000002");
  EXPECT_EQ(open()->List().size(), 2u);  // both survive a reload
}

TEST_F(SessionStoreTest, SetRemoteSessionID) {
  auto st = open();
  Session s = st->Create("codex", "A", "/w", "");
  EXPECT_EQ(st->SetRemoteSessionID("s_nope", "r").error().Message(), "session not found");
  EXPECT_EQ(st->AppendMessage("s_nope", "user", "x", "").error().Message(), "session not found");
  EXPECT_TRUE(st->SetRemoteSessionID("s_nope", ""));  // empty: nothing to do, no look-up

  ASSERT_TRUE(st->SetRemoteSessionID(s.ID, "thread-1"));
  const base::TimePoint updated = st->Get(s.ID)->UpdatedAt;
  fs::remove(path_);
  ASSERT_TRUE(st->SetRemoteSessionID(s.ID, "thread-1"));  // same value: no change, no write
  EXPECT_EQ(st->Get(s.ID)->UpdatedAt, updated);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SessionStoreTest, DeriveProjectName) {
  EXPECT_EQ(deriveProjectName("C:\\work\\app\\"), "app");
  EXPECT_EQ(deriveProjectName("/"), "");
  EXPECT_EQ(deriveProjectName("  /home/u/proj//  "), "proj");
  EXPECT_EQ(deriveProjectName("C:"), "C:");
  EXPECT_EQ(deriveProjectName("app"), "app");
  EXPECT_EQ(deriveProjectName(""), "");
}

TEST_F(SessionStoreTest, FileFormatAndReload) {
  auto st = open();
  Session a = st->Create("codex", "A <&>", "/w/a", "m1");
  Session b = st->Create("claude", "B", "", "");
  ASSERT_TRUE(st->appendMessageWithTrace(a.ID, "assistant", "line1\nline2", "r-a", "thinking",
                                         {{"edit", "main.go"}, {"run", ""}}));
  st->Delete(b.ID);
  st->Delete("s_unknown");

  const std::string text = fileText();
  // Exactly what one indented encoding of the whole array gives.
  auto doc = base::ParseJson(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(text, base::EncodeJsonIndented(*doc));
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("\"title\": \"A \\u003c\\u0026\\u003e\""));
  ASSERT_EQ(doc->size(), 1u);
  const base::Json& rec = (*doc)[0];
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("id", "providerId", "projectName", "title", "workdir", "model",
                                     "remoteSessionId", "createdAt", "updatedAt", "messages"));
  EXPECT_EQ(rec["messages"][0]["toolSteps"][1].dump(), R"({"toolName":"run"})");
  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto again = open();
  auto got = again->Get(a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Messages[0].Content, "line1\nline2");
  EXPECT_EQ(got->Messages[0].ToolSteps, (std::vector<ToolStep>{{"edit", "main.go"}, {"run", ""}}));
  EXPECT_EQ(got->CreatedAt, a.CreatedAt);
  EXPECT_FALSE(again->Get(b.ID));
  st->Delete(a.ID);
  EXPECT_EQ(fileText(), "[]");
}

TEST_F(SessionStoreTest, NullMessagesAndDuplicateIdsInTheFile) {
  writeFile(R"([
  {"id": "s_1", "providerId": "codex", "title": "old", "workdir": "/w", "createdAt": "2026-01-02T03:04:05Z", "updatedAt": "2026-01-02T03:04:05Z", "messages": null, "extra": 1},
  {"id": "s_1", "providerId": "codex", "title": "new", "workdir": "/w", "createdAt": "2026-01-02T03:04:05Z", "updatedAt": "2026-01-02T03:04:05Z", "messages": null}
])");
  auto st = open();
  ASSERT_EQ(st->List().size(), 1u);
  EXPECT_EQ(st->Get("s_1")->Title, "new");
  st->Create("codex", "other", "/w", "");
  auto doc = base::ParseJson(fileText());
  ASSERT_TRUE(doc);
  for (const auto& rec : *doc) {
    if (rec["id"] == "s_1") {
      EXPECT_TRUE(rec["messages"].is_null());
    }
  }
  ASSERT_TRUE(st->AppendMessage("s_1", "user", "hi", ""));
  EXPECT_EQ(st->Get("s_1")->Messages.size(), 1u);
}

TEST_F(SessionStoreTest, CorruptOrUnreadableFileIsMovedAsideBeforeTheFirstWrite) {
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "unreadable" : "corrupt");
    fs::remove_all(dir_);
    if (unreadable) {
      fs::create_directories(path_);  // reading a folder fails (not "no such file")
    } else {
      writeFile("[{\"id\": \"s_1\", \"title\": 5}]");
    }
    auto st = open();
    EXPECT_TRUE(st->List().empty());
    EXPECT_EQ(filesInDataDir(), std::vector<std::string>{"sessions.json"});  // untouched at open

    st->Create("codex", "fresh", "/w", "");
    auto names = filesInDataDir();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "sessions.json");
    EXPECT_TRUE(base::StartsWith(names[1], "sessions.json.corrupt-")) << names[1];
    if (!unreadable) {
      EXPECT_EQ(base::ReadFile(dir_ + "/data/" + names[1]).value_or(""),
                "[{\"id\": \"s_1\", \"title\": 5}]");
    }
    auto doc = base::ParseJson(fileText());
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)[0]["title"], "fresh");
    st->Create("codex", "second", "/w", "");
    EXPECT_EQ(filesInDataDir().size(), 2u);  // moved aside once only
  }
}

TEST_F(SessionStoreTest, FailedRenameStillWritesTheFileAndLeavesNoTemporary) {
  auto st = open();
  st->Create("codex", "first", "/w", "");
  st->SetRenameForTest([](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
  Session s = st->Create("codex", "second", "/w", "");
  ASSERT_TRUE(st->AppendMessage(s.ID, "user", "kept", ""));
  EXPECT_EQ(filesInDataDir(), std::vector<std::string>{"sessions.json"});
  auto again = open();
  EXPECT_EQ(again->List().size(), 2u);
  EXPECT_EQ(again->Get(s.ID)->Messages.at(0).Content, "kept");
}

TEST_F(SessionStoreTest, FailedWriteKeepsTheChangeInMemoryAndReportsIt) {
  writeFile("[]");
  auto st = open();
  Session s = st->Create("codex", "A", "/w", "");
  fs::remove_all(dir_ + "/data");
  fs::create_directories(dir_);
  ASSERT_TRUE(base::WriteFileInPlace(dir_ + "/data", "not a folder"));  // the folder cannot be made
  auto r = st->AppendMessage(s.ID, "user", "hi", "");
  EXPECT_FALSE(r);
  EXPECT_EQ(st->Get(s.ID)->Messages.size(), 1u);
}

TEST_F(SessionStoreTest, ConcurrentWritersLeaveACompleteFile) {
  auto st = open();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(st->Create("codex", "S", "/w", "").ID);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(st->AppendMessage(ids[t], "user", "m" + std::to_string(i), ""));
        (void)st->List();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto again = open();
  for (const auto& id : ids) EXPECT_EQ(again->Get(id)->Messages.size(), 25u);
}

}  // namespace
}  // namespace quorvane::store

namespace quorvane::store {
namespace {

// Files written by this process may grow to `bytes` at most while it lives: a longer write
// fails with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(SessionStoreTest, CreateSessionThatCannotBeSavedIsNotKept) {
  auto st = open();
  auto first = st->CreateSession("codex", "kept", "/w", "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string before = fileText();
  {
    FileSizeLimit full(16);
    auto lost = st->CreateSession("codex", "lost", "/w", "");
    ASSERT_FALSE(lost.has_value());
    EXPECT_THAT(lost.error().Message(), HasSubstr("File too large"));
  }
  ASSERT_EQ(st->List().size(), 1u);
  EXPECT_EQ(st->List()[0].ID, first->ID);
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(filesInDataDir(), std::vector<std::string>{"sessions.json"});

  auto next = st->CreateSession("codex", "next", "/w", "");
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(open()->List().size(), 2u);

  // A store without a file keeps its sessions in memory.
  auto memory = *SessionStore::NewSessionStore("");
  auto s = memory->CreateSession("codex", "m", "/w", "");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(memory->Get(s->ID));
}

}  // namespace
}  // namespace quorvane::store
