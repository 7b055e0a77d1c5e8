#include "discovery/antigravity/antigravity_history.h"

#include <gtest/gtest.h>

#include "discovery/antigravity/antigravity_testing.h"

namespace quorvane::discovery {
namespace {

using agytest::rec;
using agytest::Row;
using agytest::setMtime;
using agytest::userLine;
using agytest::writeFile;
namespace fs = std::filesystem;

class AgyListTest : public agytest::BrainFixture {
 protected:
  static std::vector<std::string> ids(const std::vector<SessionSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
  }
  static const SessionSummary* find(const std::vector<SessionSummary>& list,
                                    std::string_view id) {
    for (const auto& s : list) {
      if (s.ID == id) return &s;
    }
    return nullptr;
  }
};

TEST_F(AgyListTest, DatabaseRowsWithTheirTranscripts) {
  const base::TimePoint old = base::Now() - std::chrono::hours(2);
  // c1: the row's title, an older row time than the transcript, running by status.
  writeTranscript("c1", userLine("ignored title", "gemini-a") + rec("PLANNER_RESPONSE", "x", "gemini-b"));
  setMtime(transcript("c1"), old);
  writeFile(sessionDir("c1") + "/walkthrough.md", "w");
  writeFile(sessionDir("c1") + "/media/shot.png", "p");
  // c2: no title in the row, so the transcript's first request; the row's time is later.
  writeTranscript("c2", rec("PLANNER_RESPONSE", "hello") + userLine("second's request"));
  setMtime(transcript("c2"), old);
  // c3: no title anywhere: left out. c4: no transcript: left out. c5: changed just now.
  writeTranscript("c3", rec("PLANNER_RESPONSE", "only an answer"));
  fs::create_directories(sessionDir("c4"));
  writeTranscript("c5", userLine("p"));
  makeDB({
      Row{"c1", " Row one ", R"(["file:///w/one"])", "CASCADE_RUN_STATUS_RUNNING",
          "'2020-01-01T00:00:00Z'"},
      Row{"c2", "", R"([])", "CASCADE_RUN_STATUS_IDLE", "'2099-01-01T00:00:00+02:00'"},
      Row{"c3", "", "[]", "x", "'2030-01-01T00:00:00Z'"},
      Row{"c4", "Four", "[]", "x", "'2030-01-01T00:00:00Z'"},
      Row{"c5", "Five", "[]", "x", "'2000-01-01T00:00:00Z'"},
  });

  auto list = ListAntigravitySessions(brain_, 60);
  // The query's order (last change first), not sorted again.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"agy_c2", "agy_c1", "agy_c5"}));
  const SessionSummary* one = find(list, "agy_c1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Title, "Row one");
  EXPECT_EQ(one->Workdir, "/w/one");
  EXPECT_EQ(one->ProjectName, "one");
  EXPECT_EQ(one->Model, "gemini-b");
  EXPECT_TRUE(one->Running);
  EXPECT_EQ(one->ArtifactCount, 2);
  EXPECT_EQ(one->UpdatedAt, base::ZonedTime(old));  // the transcript is later than the row
  EXPECT_EQ(one->RemoteSessionID, "c1");
  EXPECT_EQ(one->ProviderID, "antigravity");
  EXPECT_EQ(one->Source, "local");

  const SessionSummary* two = find(list, "agy_c2");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->Title, "second's request");
  EXPECT_EQ(two->ProjectName, "未分组");
  EXPECT_FALSE(two->Running);
  EXPECT_EQ(base::FormatRFC3339(two->UpdatedAt), "2099-01-01T00:00:00+02:00");

  EXPECT_TRUE(find(list, "agy_c5")->Running);  // its transcript changed seconds ago
  EXPECT_EQ(ListAntigravitySessions(brain_, 1).size(), 1u);
}

// The listing's metadata is reused while a transcript is unchanged; a change reads it again.
// An entry made for a row with a title of its own serves no row that needs one.
TEST_F(AgyListTest, MetadataCacheFollowsTheTranscript) {
  writeTranscript("c1", userLine("first", "m1"));
  const base::TimePoint t = base::Now() - std::chrono::hours(1);
  setMtime(transcript("c1"), t);
  const std::string dir = sessionDir("c1"), tr = transcript("c1");

  AgyMeta a = cachedAntigravityMeta(dir, tr, t, false);
  EXPECT_EQ(a.title, "");
  EXPECT_EQ(a.model, "m1");
  AgyMeta b = cachedAntigravityMeta(dir, tr, t, true);  // the entry holds no title: read again
  EXPECT_EQ(b.title, "first");

  writeFile(dir + "/new.md", "n");  // unseen while the transcript's time stays
  EXPECT_EQ(cachedAntigravityMeta(dir, tr, t, true).artifactCount, 0);
  EXPECT_EQ(cachedAntigravityMeta(dir, tr, t + std::chrono::seconds(1), true).artifactCount, 1);
}

TEST_F(AgyListTest, FolderListingWhenTheDatabaseGivesNothing) {
  const base::TimePoint now = base::Now();
  writeTranscript("older", userLine("older request"));
  setMtime(transcript("older"), now - std::chrono::hours(3));
  writeTranscript("0123456789abcdef", rec("PLANNER_RESPONSE", "no request"));
  setMtime(transcript("0123456789abcdef"), now - std::chrono::hours(2));
  writeTranscript("newest", userLine("newest request", "m"));
  writeFile(sessionDir("newest") + "/a.md", "x");
  fs::create_directories(sessionDir("empty"));
  // A linked folder and a file in the brain directory are not sessions.
  fs::create_directories(root_ + "/elsewhere/.system_generated/logs");
  writeFile(root_ + "/elsewhere/.system_generated/logs/transcript.jsonl", userLine("linked"));
  fs::create_directory_symlink(root_ + "/elsewhere", sessionDir("linked"));
  writeFile(brain_ + "/stray.txt", "x");

  auto check = [&](const std::vector<SessionSummary>& list) {
    EXPECT_EQ(ids(list), (std::vector<std::string>{"agy_newest", "agy_0123456789abcdef",
                                                   "agy_older"}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Title, "newest request");
    EXPECT_TRUE(list[0].Running);
    EXPECT_EQ(list[0].ArtifactCount, 1);
    EXPECT_EQ(list[0].Model, "");
    EXPECT_EQ(list[0].ProjectName, "");
    EXPECT_EQ(list[0].Workdir, sessionDir("newest"));
    EXPECT_EQ(list[1].Title, "Antigravity 01234567");
    EXPECT_FALSE(list[2].Running);
    EXPECT_EQ(list[2].UpdatedAt, base::ZonedTime(now - std::chrono::hours(3)));
  };
  check(ListAntigravitySessions(brain_, 60));  // no database
  makeDB({});
  check(ListAntigravitySessions(brain_, 0));   // an empty one; 0 keeps every folder
  EXPECT_EQ(ids(ListAntigravitySessions(brain_, 2)),
            (std::vector<std::string>{"agy_newest", "agy_0123456789abcdef"}));

  // Rows that all lack a transcript: no folder listing either.
  makeDB({Row{"gone", "Gone"}});
  EXPECT_TRUE(ListAntigravitySessions(brain_, 60).empty());
  EXPECT_TRUE(ListAntigravitySessions(root_ + "/missing", 60).empty());
  EXPECT_TRUE(ListAntigravitySessions("", 60).empty());
}

TEST(AgyDefaultDirTest, BelowTheHomeFolder) {
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  const std::string dir = DefaultAntigravityBrainDir();
  if (saved) ::setenv("HOME", keep.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(dir, "/home/someone/.gemini/antigravity/brain");
  EXPECT_EQ(agySummaryDBPath(dir), "/home/someone/.gemini/antigravity/conversation_summaries.db");
}

}  // namespace
}  // namespace quorvane::discovery
