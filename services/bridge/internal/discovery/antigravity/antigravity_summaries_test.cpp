#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "discovery/antigravity/antigravity_history.h"
#include "base/timing.h"
#include "discovery/antigravity/antigravity_testing.h"
#include "procutil/process.h"

namespace quorvane::discovery {
namespace {

using agytest::Row;
using agytest::userLine;
namespace fs = std::filesystem;

TEST(AgyWorkspaceTest, FirstURIGivesFolderAndProject) {
  struct Case {
    std::string_view text, workdir, project;
  } cases[] = {
      {R"(["file:///home/me/app", "file:///other"])", "/home/me/app", "app"},
      {R"(["file:///c%3A/Users/me/app"])", "c:\\Users\\me\\app", "app"},
      {R"(["file:///C:/work/app"])", "C:\\work\\app", "app"},
      {R"(["file:///home/me/my%2520dir/"])", "/home/me/my dir/", "my dir"},  // decoded twice
      {R"(["file:///home/me/100%25"])", "/home/me/100%", "100%"},  // second decoding fails
      {R"(["vscode-remote://ssh-remote%2Bbox/srv/app?x=1#frag"])", "/srv/app", "app"},
      {R"(["/plain/path"])", "/plain/path", "path"},
      {R"([])", "", "未分组"},
      {R"(not json)", "", "未分组"},
      {R"([42])", "", "未分组"},
      {R"(["file:///bad%zzescape"])", "", "未分组"},
      {R"(["file://host:port/x"])", "", "未分组"},
      {R"(["file:///a%00b"])", "", "未分组"},
      {R"(["mailto:someone"])", "", "未分组"},
      {R"(["1a:b/c"])", "", "未分组"},
  };
  for (const auto& c : cases) {
    AgyWorkspace ws = parseWorkspaceURIs(c.text);
    EXPECT_EQ(ws.workdir, c.workdir) << c.text;
    EXPECT_EQ(ws.projectName, c.project) << c.text;
  }
}

TEST(AgyDBTimeTest, LayoutsKeepTheirZoneOthersAreNow) {
  const base::TimePoint now = base::FromUnixMillis(1'777'000'000'000);
  struct Case {
    std::optional<std::string> text;
    std::string_view want;  // "" = now
  } cases[] = {
      {"2026-03-01T10:00:00.123456789+08:00", "2026-03-01T10:00:00.123456789+08:00"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01 10:00:00.5-05:00", "2026-03-01T10:00:00.5-05:00"},
      {"2026-03-01 10:00:00+01:30", "2026-03-01T10:00:00+01:30"},
      {"2026-03-01 10:00:00", "2026-03-01T10:00:00Z"},
      {"2026-03-01 10:00:00.25", "2026-03-01T10:00:00.25Z"},
      {"2026-03-01 10:00:00Z", ""},
      {"1772359200", ""},
      {"yesterday", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const base::ZonedTime got = parseDBTime(c.text, now);
    if (c.want.empty()) {
      EXPECT_EQ(got, base::ZonedTime(now)) << c.text.value_or("<none>");
    } else {
      EXPECT_EQ(base::FormatRFC3339(got), c.want) << *c.text;
    }
  }
}

class AgySummariesTest : public agytest::BrainFixture {};

TEST_F(AgySummariesTest, ListQueryFiltersOrdersAndLimits) {
  makeDB({
      Row{"old", "Old", R"(["file:///w/old"])", "CASCADE_RUN_STATUS_IDLE", "'2026-01-01T00:00:00Z'"},
      Row{"new", "  New title \n", R"(["file:///w/new"])", "CASCADE_RUN_STATUS_RUNNING",
          "'2026-02-01 08:00:00+08:00'"},
      Row{"child", "C", "[]", "x", "'2026-03-01T00:00:00Z'", "parent"},
      Row{"nested", "N", "[]", "x", "'2026-03-01T00:00:00Z'", "", 1},
      Row{"killed", "K", "[]", "x", "'2026-03-01T00:00:00Z'", "", 0, 1},
      Row{"nulltitle", std::nullopt, "[]", "x", "'2026-03-02T00:00:00Z'"},
      Row{"nullstatus", "S", "[]", std::nullopt, "'2026-03-02T00:00:00Z'"},
      Row{"numtime", "T", "[]", "x", "12345"},
      Row{"..", "Dots", "[]", "x", "'2026-01-15T00:00:00Z'"},
      Row{"a\\b", "Slash", "[]", "x", "'2026-01-15T00:00:00Z'"},
  });
  auto rows = queryAntigravitySummaries(brain_, 10);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  // Text sorts after numbers in SQLite's order, so the numeric time comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "numtime"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Title, "New title");
  EXPECT_TRUE(rows[0].Running);
  EXPECT_EQ(rows[0].Workdir, "/w/new");
  EXPECT_EQ(rows[0].ProjectName, "new");
  EXPECT_EQ(base::FormatRFC3339(rows[0].UpdatedAt), "2026-02-01T08:00:00+08:00");
  EXPECT_FALSE(rows[1].Running);
  // A number reads as the time of the query.
  EXPECT_LT(base::Now() - rows[2].UpdatedAt.at, std::chrono::seconds(10));

  // The limit counts the rows the database gives, passed-over ones included.
  auto limited = queryAntigravitySummaries(brain_, 3);
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].ID, "new");

  auto one = queryAntigravitySummaryByID(brain_, "old");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Title, "Old");
  EXPECT_EQ(one->Workdir, "/w/old");
  // The lookup takes its id as a value, never as SQL.
  EXPECT_FALSE(queryAntigravitySummaryByID(brain_, "old' OR '1'='1").has_value());
  EXPECT_FALSE(queryAntigravitySummaryByID(brain_, "nulltitle").has_value());
  EXPECT_FALSE(queryAntigravitySummaryByID(brain_, "missing").has_value());
}

TEST_F(AgySummariesTest, ZeroLimitMeansForty) {
  sqlite3* db = nullptr;
  makeDB({});
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
  agytest::execSQL(db, "BEGIN");
  for (int i = 0; i < 45; ++i) {
    Row r{"c" + std::to_string(i), "t"};
    insertRow(db, r);
  }
  agytest::execSQL(db, "COMMIT");
  sqlite3_close(db);
  EXPECT_EQ(queryAntigravitySummaries(brain_, 0).size(), 40u);
  EXPECT_EQ(queryAntigravitySummaries(brain_, -3).size(), 40u);
  EXPECT_EQ(queryAntigravitySummaries(brain_, 60).size(), 45u);
}

// The database is opened by its name: characters that a URI would read differently do not
// pick another file, and a name beginning with "file:" is no URI either.
TEST_F(AgySummariesTest, PathIsAFileNameNotAURI) {
  const std::string odd = root_ + "/home%3F?x=1#y/antigravity/brain";
  fs::create_directories(odd);
  brain_ = odd;
  makeDB({Row{"c1", "Odd home"}});
  auto rows = queryAntigravitySummaries(brain_, 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title, "Odd home");

  // A relative brain directory named like a URI.
  const std::string cwd = fs::current_path().string();
  brain_ = root_ + "/rel/file:db/brain";
  fs::create_directories(brain_);
  makeDB({Row{"c2", "Relative"}});
  fs::current_path(root_ + "/rel");
  auto rel = queryAntigravitySummaries("file:db/brain", 5);
  fs::current_path(cwd);
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].Title, "Relative");

  // Not a regular file: nothing, and no hang.
  brain_ = root_ + "/fifo/brain";
  fs::create_directories(brain_);
  ASSERT_EQ(::mkfifo(dbPath().c_str(), 0600), 0);
  EXPECT_TRUE(queryAntigravitySummaries(brain_, 5).empty());
}

// The database is another program's file: no value that a query reads or builds may grow past
// its bounds, whatever the file holds, while a large column that is not read costs nothing.
TEST_F(AgySummariesTest, ValuesOfTheDatabaseStayWithinTheirBounds) {
  const std::string viewSQL =
      "DROP TABLE conversation_summaries; CREATE VIEW conversation_summaries AS SELECT 'v' AS "
      "conversation_id, CAST(length(hex(zeroblob(" + std::to_string(kAgyDBValueBytes) +
      "))) AS TEXT) AS title, '[]' AS workspace_uris, 'x' AS status, '2026-03-01T10:00:00Z' AS "
      "last_modified_time, '' AS parent_conversation_id, 0 AS nesting_depth, 0 AS killed";
  struct Case {
    const char* name;
    std::string sql;  // run after the rows "ok" and "long" are in
    std::vector<std::string> ids;
  } cases[] = {
      {"a title past the column bound", "", {"ok"}},
      {"a large column that is not read",
       "UPDATE conversation_summaries SET extra = zeroblob(" +
           std::to_string(3 * kAgyDBValueBytes) + ") WHERE conversation_id = 'ok'",
       {"ok"}},
      // A short value built from one past the bound: the query fails as a whole.
      {"a view that builds a value past the length bound", viewSQL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath());
    makeDB({Row{"ok", "Fine", "[]", "x", "'2026-03-02T00:00:00Z'"},
            Row{"long", std::string(kAgyDBColumnBytes + 1, 't')}});
    if (!c.sql.empty()) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
      agytest::execSQL(db, c.sql);
      sqlite3_close(db);
    }
    std::vector<std::string> ids;
    for (const auto& r : queryAntigravitySummaries(brain_, 10)) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_FALSE(queryAntigravitySummaryByID(brain_, "long").has_value());
    EXPECT_FALSE(queryAntigravitySummaryByID(brain_, "v").has_value());
  }
}

// A sqlite3 process that holds the database as asked and tells when it does.
class SqliteHolder {
 public:
  SqliteHolder(const std::string& db, const std::string& sql) {
    procutil::Command cmd;
    cmd.program = "sqlite3";
    cmd.args = {db};
    cmd.pipeStdin = true;
    cmd.stdoutMode = procutil::Output::kPipe;
    cmd.mergeStderr = true;
    auto p = procutil::Process::Start(cmd);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    if (!p) return;
    proc_ = std::move(*p);
    EXPECT_TRUE(proc_->Stdin()->Write(sql + "\nSELECT 'held';\n").has_value());
    for (;;) {
      auto line = proc_->Stdout()->ReadLine();
      if (!line || !*line) {
        ADD_FAILURE() << "sqlite3 ended before it held the database";
        return;
      }
      if (**line == "held") break;
      ADD_FAILURE() << "sqlite3: " << **line;
    }
  }
  ~SqliteHolder() {
    if (!proc_) return;
    (void)proc_->Stdin()->Write("ROLLBACK;\n.quit\n");
    proc_->Stdin()->Close();
    (void)proc_->Wait();
  }

 private:
  std::unique_ptr<procutil::Process> proc_;
};

// While another process holds the database write-locked, the listing gives up after the busy
// timeout and lists the folders instead of waiting.
TEST_F(AgySummariesTest, LockedDatabaseGivesFolderListingWithoutHanging) {
  makeDB({Row{"c1", "From the database", R"(["file:///w/app"])"}});
  writeTranscript("c1", userLine("from the transcript"));
  SqliteHolder holder(dbPath(), "BEGIN EXCLUSIVE;");

  const auto start = std::chrono::steady_clock::now();
  auto list = ListAntigravitySessions(brain_, 60);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(6));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Title, "from the transcript");
  EXPECT_EQ(list[0].Workdir, sessionDir("c1"));
  EXPECT_FALSE(queryAntigravitySummaryByID(brain_, "c1").has_value());
}

// A table that is a view over a recursive query without end: both queries are cut off at their
// deadline, the listing shows the folders and the opening reads the transcript alone.
TEST_F(AgySummariesTest, NeverEndingQueryIsCutOffAtItsDeadline) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
  agytest::execSQL(db,
                   "CREATE VIEW conversation_summaries AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                   "SELECT i + 1 FROM n) SELECT 'v' || i AS conversation_id, 'From the view' AS title, "
                   "'[]' AS workspace_uris, 'x' AS status, i AS last_modified_time, '' AS "
                   "parent_conversation_id, 0 AS nesting_depth, 0 AS killed FROM n");
  sqlite3_close(db);
  writeTranscript("c1", userLine("from the transcript"));
  const base::TimingTable saved = base::Timing();
  base::TimingTable shrunk = saved;
  shrunk.agySummaryQueryTimeout = std::chrono::milliseconds(300);
  base::SetTiming(shrunk);

  const auto start = std::chrono::steady_clock::now();
  auto list = ListAntigravitySessions(brain_, 60);
  const bool byID = queryAntigravitySummaryByID(brain_, "c1").has_value();
  auto opened = LoadAntigravitySession(brain_, "c1");
  const auto took = std::chrono::steady_clock::now() - start;
  base::SetTiming(saved);

  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Title, "from the transcript");
  EXPECT_FALSE(byID);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->Title, "from the transcript");
  EXPECT_EQ(opened->Messages.size(), 1u);
}

// In WAL mode a write in progress does not block the reader: it sees what was committed.
TEST_F(AgySummariesTest, WALWriteInProgressShowsCommittedRows) {
  makeDB({Row{"c1", "Committed"}}, "WAL");
  writeTranscript("c1", userLine("x"));
  writeTranscript("c2", userLine("y"));
  SqliteHolder holder(dbPath(), "BEGIN IMMEDIATE;\n" +
                                    BrainFixture::insertSQL(Row{"c2", "Uncommitted"}) + ";\n" +
                                    "UPDATE conversation_summaries SET title='Changed';");
  const auto start = std::chrono::steady_clock::now();
  auto list = ListAntigravitySessions(brain_, 60);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "agy_c1");
  EXPECT_EQ(list[0].Title, "Committed");
}

}  // namespace
}  // namespace quorvane::discovery
