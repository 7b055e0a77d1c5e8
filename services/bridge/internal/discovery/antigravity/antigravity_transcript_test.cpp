#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "discovery/antigravity/antigravity_history.h"
#include "discovery/antigravity/antigravity_testing.h"

namespace quorvane::discovery {
namespace {

using agytest::appendFile;
using agytest::rec;
using agytest::setMtime;
using agytest::userLine;
using agytest::writeFile;

TEST(AgyRecordTest, ParsesObjectsWithTextKeysOnly) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view type = "", content = "", model = "";
  } cases[] = {
      {R"({"type":"USER_INPUT","content":"hi","model":"m1","created_at":"x","n":1})", true,
       "USER_INPUT", "hi", "m1"},
      {R"({"type":"PLANNER_RESPONSE","content":null})", true, "PLANNER_RESPONSE"},
      {R"({})", true},
      {R"({"type":"USER_INPUT","content":5})", false},
      {R"({"type":"USER_INPUT","model":["m"]})", false},
      {R"({"created_at":1})", false},
      {R"(["USER_INPUT"])", false},
      {R"({"type":"USER_INPUT","content":"cut)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parseAntigravityRecord(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->type, c.type) << c.line;
    EXPECT_EQ(r->content, c.content) << c.line;
    EXPECT_EQ(r->model, c.model) << c.line;
  }
}

TEST(AgyRecordTest, ExtractUserRequest) {
  struct Case {
    std::string_view content, want;
  } cases[] = {
      {"<ctx>a</ctx>\n<USER_REQUEST>\n  fix the build \n</USER_REQUEST>\n<more/>", "fix the build"},
      {"<USER_REQUEST>one</USER_REQUEST><USER_REQUEST>two</USER_REQUEST>", "one"},
      {"<USER_REQUEST> unclosed request \n", "unclosed request"},
      {"  plain prompt\n", "plain prompt"},
      {"</USER_REQUEST>before<USER_REQUEST>after", "after"},
      {"<USER_REQUEST> \n\t </USER_REQUEST>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractUserRequest(c.content), c.want) << c.content;
}

class AgyTranscriptTest : public agytest::BrainFixture {
 protected:
  base::Result<SessionDetail> load(const std::string& id) {
    return LoadAntigravitySession(brain_, id);
  }
  static std::vector<std::string> ids(const SessionDetail& d) {
    std::vector<std::string> out;
    for (const auto& m : d.Messages) out.push_back(m.ID + ":" + m.Content);
    return out;
  }
  // Rewrites the file's bytes in place, keeping its size and change time: a reading from the
  // cache cannot tell.
  void rewriteInPlace(const std::string& path, std::string_view from, std::string_view to) {
    ASSERT_EQ(from.size(), to.size());
    auto st = StatPath(path);
    ASSERT_TRUE(st.has_value());
    std::ifstream in(path, std::ios::binary);
    std::string data;
    data.assign(std::istreambuf_iterator<char>(in), {});
    const size_t at = data.find(from);
    ASSERT_NE(at, std::string::npos);
    data.replace(at, from.size(), to);
    writeFile(path, data);
    setMtime(path, st->mtime);
  }
};

TEST_F(AgyTranscriptTest, MessagesTitleAndModel) {
  writeTranscript(
      "c1", rec("SYSTEM", "ignored", "m0") + userLine("  first request that is rather long indeed  ") +
                "not json\n" + rec("PLANNER_RESPONSE", "  answer one \n", "", "bad time") +
                rec("USER_INPUT", "<USER_REQUEST> \n </USER_REQUEST>") +
                rec("PLANNER_RESPONSE", " \n ", "m2") + rec("OTHER", "x") +
                rec("PLANNER_RESPONSE", "answer two", "", "2026-03-01T02:00:00.5Z"));
  const auto before = base::Now();
  auto d = load("c1");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(ids(*d), (std::vector<std::string>{"u_1:first request that is rather long indeed",
                                              "a_2:answer one", "a_3:answer two"}));
  EXPECT_EQ(d->Title, "first request that is rather long in...");
  EXPECT_EQ(d->Model, "m2");  // a blank record still names its model
  EXPECT_EQ(d->Messages[0].Role, "user");
  EXPECT_EQ(d->Messages[1].Role, "assistant");
  EXPECT_EQ(base::FormatRFC3339(d->Messages[0].CreatedAt), "2026-03-01T10:00:00+08:00");
  EXPECT_GE(d->Messages[1].CreatedAt.at, before);  // an unreadable time is the reading's
  EXPECT_EQ(base::FormatRFC3339(d->Messages[2].CreatedAt), "2026-03-01T02:00:00.5Z");
  EXPECT_EQ(d->ID, "agy_c1");
  EXPECT_EQ(d->RemoteSessionID, "c1");
  EXPECT_EQ(d->ProviderID, "antigravity");
  EXPECT_EQ(d->Source, "local");
  EXPECT_EQ(d->TotalMessages, 0);
}

// Reading on: an unchanged transcript comes from the cache, an appended line is the only one
// read, a last line without its newline waits for it, and a shorter transcript starts over.
TEST_F(AgyTranscriptTest, IncrementalReadingAndCache) {
  const std::string path = transcript("c1");
  writeTranscript("c1", userLine("hello") + rec("PLANNER_RESPONSE", "world"));
  auto first = load("c1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"u_1:hello", "a_2:world"}));

  rewriteInPlace(path, "world", "WORLD");
  auto cached = load("c1");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(ids(*cached), ids(*first));

  // Only the appended bytes are read: the rewritten answer still shows as first read.
  appendFile(path, rec("PLANNER_RESPONSE", "more") + R"({"type":"PLANNER_RESPONSE","content":"half)");
  auto grown = load("c1");
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(ids(*grown), (std::vector<std::string>{"u_1:hello", "a_2:world", "a_3:more"}));

  appendFile(path, "\"}\n");
  auto done = load("c1");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(ids(*done),
            (std::vector<std::string>{"u_1:hello", "a_2:world", "a_3:more", "a_4:half"}));

  writeTranscript("c1", rec("PLANNER_RESPONSE", "fresh"));
  auto shorter = load("c1");
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(ids(*shorter), (std::vector<std::string>{"a_1:fresh"}));
}

// A thirteenth transcript pushes out the one stored longest ago.
TEST_F(AgyTranscriptTest, CacheKeepsTwelveTranscripts) {
  for (int i = 0; i < 13; ++i) {
    const std::string id = "c" + std::to_string(i);
    writeTranscript(id, userLine("prompt " + std::to_string(i)));
    ASSERT_TRUE(load(id).has_value());
  }
  rewriteInPlace(transcript("c0"), "prompt 0", "PROMPT 0");
  rewriteInPlace(transcript("c12"), "prompt 12", "PROMPT 12");
  EXPECT_EQ(load("c0")->Messages.at(0).Content, "PROMPT 0");    // read again
  EXPECT_EQ(load("c12")->Messages.at(0).Content, "prompt 12");  // still cached
}

// A transcript that cannot be opened is not remembered: once it opens, unchanged, its messages
// show. (No descriptor left makes the open fail while its stat still works, even for root.)
TEST_F(AgyTranscriptTest, UnopenableTranscriptIsNotCached) {
  writeTranscript("c1", userLine("hello"));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto hidden = load("c1");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(hidden.has_value()) << hidden.error().Message();
  EXPECT_TRUE(hidden->Messages.empty());
  auto shown = load("c1");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(ids(*shown), (std::vector<std::string>{"u_1:hello"}));
}

TEST_F(AgyTranscriptTest, SessionFieldsWithAndWithoutSummaryRow) {
  writeTranscript("c1", userLine("from transcript"));
  writeTranscript("c2", userLine("second"));
  writeTranscript("c3", rec("PLANNER_RESPONSE", "no prompt"));
  writeTranscript("0123456789abcdef", rec("PLANNER_RESPONSE", "no prompt"));
  writeFile(sessionDir("c1") + "/plan.md", "p");
  setMtime(transcript("c1"), base::Now() - std::chrono::minutes(5));
  setMtime(transcript("c3"), base::Now() - std::chrono::minutes(5));
  makeDB({agytest::Row{"c2", "Row title", R"(["file:///w/app"])", "CASCADE_RUN_STATUS_RUNNING"},
          agytest::Row{"c3", "", R"([])"}});

  auto none = load("c1");  // no row
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Title, "from transcript");
  EXPECT_EQ(none->ProjectName, "未分组");
  EXPECT_EQ(none->Workdir, sessionDir("c1"));
  EXPECT_FALSE(none->Running);
  EXPECT_EQ(none->ArtifactCount, 1);
  ASSERT_EQ(none->Artifacts.size(), 1u);
  EXPECT_EQ(none->Artifacts[0].Path, "plan.md");
  EXPECT_EQ(none->UpdatedAt, base::ZonedTime(StatPath(transcript("c1"))->mtime));

  auto row = load("c2");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Title, "Row title");
  EXPECT_EQ(row->Workdir, "/w/app");
  EXPECT_EQ(row->ProjectName, "app");
  EXPECT_TRUE(row->Running);

  auto empty = load("c3");  // a row without title or folder: the transcript's and the folder
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Title, "Antigravity c3");
  EXPECT_EQ(empty->Workdir, sessionDir("c3"));
  EXPECT_EQ(empty->ProjectName, "未分组");
  EXPECT_FALSE(empty->Running);
  EXPECT_EQ(load("0123456789abcdef")->Title, "Antigravity 01234567");
}

TEST_F(AgyTranscriptTest, RefusedAndMissingIDs) {
  writeTranscript("c1", userLine("x"));
  writeFile(brain_ + "/.system_generated/logs/transcript.jsonl", userLine("brain itself"));
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../c1", "c1/..", "a/b",
                                                        "a\\b", std::string("c1\0", 3)}) {
    auto d = load(id);
    ASSERT_FALSE(d.has_value()) << id;
    EXPECT_EQ(d.error().Message(), "invalid session id") << id;
  }
  auto missing = load("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message(), "invalid session id");
  EXPECT_FALSE(LoadAntigravitySession("", "c1").has_value());
}

// Openings of the same and of different sessions at once, while one transcript grows: every
// caller gets whole messages with ids in order.
TEST_F(AgyTranscriptTest, ConcurrentOpeningsWhileGrowing) {
  for (int i = 0; i < 4; ++i) writeTranscript("s" + std::to_string(i), userLine("p"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      appendFile(transcript("s0"), rec("PLANNER_RESPONSE", "r" + std::to_string(i)));
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        auto d = load("s" + std::to_string((t + k) % 4));
        if (!d) {
          ++bad;
          continue;
        }
        for (size_t i = 0; i < d->Messages.size(); ++i) {
          const std::string want = (i == 0 ? "u_" : "a_") + std::to_string(i + 1);
          if (d->Messages[i].ID != want) ++bad;
        }
        (void)ListAntigravitySessions(brain_, 60);
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(load("s0")->Messages.size(), 201u);
}

}  // namespace
}  // namespace quorvane::discovery
