// The merged list, the lookup by id and the session list's cache file, over fake histories.

#include "server/index/sessions_index.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/mutex.h"
#include "base/timing.h"
#include "discovery/line_file.h"
#include "server/events/hub_events.h"
#include "server/runs/run_registry.h"
#include "server/index/workspace_sync.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A point in time the tests name by seconds after a fixed instant.
base::TimePoint at(int seconds) {
  return base::FromUnixMillis(1'750'000'000'000) + std::chrono::seconds(seconds);
}

// A history with rows and details set by the test; counts and records its calls.
class FakeHistory : public discovery::HistorySource {
 public:
  FakeHistory(std::string prefix, std::string provider)
      : prefix_(std::move(prefix)), provider_(std::move(provider)) {}

  // A row of this source for the agent's session `remote`.
  SessionSummary row(const std::string& remote, base::ZonedTime updated, bool running = false) {
    SessionSummary s;
    s.ID = prefix_ + remote;
    s.ProviderID = provider_;
    s.ProjectName = "p";
    s.Title = "t " + remote;
    s.RemoteSessionID = remote;
    s.Source = "local";
    s.Running = running;
    s.UpdatedAt = updated;
    return s;
  }
  void setRows(std::vector<SessionSummary> rows) {
    base::MutexLock lock(mu_);
    rows_ = std::move(rows);
  }
  void add(const std::string& remote, base::ZonedTime updated, bool running = false) {
    auto r = row(remote, updated, running);
    base::MutexLock lock(mu_);
    rows_.push_back(std::move(r));
  }
  void hold(const std::string& remote) {
    base::MutexLock lock(mu_);
    held_.insert(remote);
  }
  // A held session whose messages are too many to open: only its keys are read.
  void holdTooLarge(const std::string& remote) {
    base::MutexLock lock(mu_);
    held_.insert(remote);
    tooLarge_.insert(remote);
  }
  void setListDelay(std::chrono::milliseconds d) { delay_ = d; }
  // While closed, a listing waits (as one over a file that never ends would).
  void closeGate() {
    std::lock_guard lock(gateMu_);
    gateClosed_ = true;
  }
  void openGate() {
    {
      std::lock_guard lock(gateMu_);
      gateClosed_ = false;
    }
    gateOpened_.notify_all();
  }

  std::vector<SessionSummary> List(int limit) override {
    lists_.fetch_add(1);
    lastLimit_.store(limit);
    std::this_thread::sleep_for(delay_.load());
    {
      std::unique_lock lock(gateMu_);
      gateOpened_.wait(lock, [this] { return !gateClosed_; });
    }
    base::MutexLock lock(mu_);
    return rows_;  // more than asked for when the test says so
  }
  base::Result<SessionDetail> Load(const std::string& id) override {
    base::MutexLock lock(mu_);
    loads_.push_back(id);
    if (!held_.contains(id)) return base::Fail("session not found");
    if (tooLarge_.contains(id)) return std::unexpected(discovery::HistoryTooLarge());
    SessionDetail d;
    static_cast<SessionSummary&>(d) = row(id, base::ZonedTime(at(0)));
    store::Message m;
    m.ID = "m1";
    m.Role = "user";
    m.Content = "hello";
    d.Messages.push_back(m);
    return d;
  }

  base::Result<SessionDetail> Describe(const std::string& id) override {
    base::MutexLock lock(mu_);
    describes_.push_back(id);
    if (!held_.contains(id)) return base::Fail("session not found");
    SessionDetail d;
    static_cast<SessionSummary&>(d) = row(id, base::ZonedTime(at(0)));
    return d;
  }

  int lists() const { return lists_.load(); }
  int lastLimit() const { return lastLimit_.load(); }
  std::vector<std::string> loads() const {
    base::MutexLock lock(mu_);
    return loads_;
  }
  std::vector<std::string> describes() const {
    base::MutexLock lock(mu_);
    return describes_;
  }

 private:
  const std::string prefix_, provider_;
  mutable base::Mutex mu_;
  std::vector<SessionSummary> rows_ GUARDED_BY(mu_);
  std::set<std::string> held_ GUARDED_BY(mu_);
  std::set<std::string> tooLarge_ GUARDED_BY(mu_);
  std::vector<std::string> loads_ GUARDED_BY(mu_);
  std::vector<std::string> describes_ GUARDED_BY(mu_);
  std::atomic<int> lists_{0};
  std::atomic<int> lastLimit_{0};
  std::atomic<std::chrono::milliseconds> delay_{0ms};
  std::mutex gateMu_;  // guards gateClosed_
  std::condition_variable gateOpened_;
  bool gateClosed_ = false;
};

class SessionsIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::Timing();
    dir_ = tmp_.path();
    fs::create_directories(dir_);
    clock_ = std::make_shared<base::TestClock>();
    sources_ = {agy_, codex_, claude_, dsh_, wb_};
    openStore({});
  }
  void TearDown() override {
    for (const auto& h : {agy_, codex_, claude_, dsh_, wb_}) h->openGate();
    tasks_.Shutdown();  // the background writes end before the index goes
    index_.reset();
    base::SetTiming(saved_);
  }

  // The bridge's own sessions as the store's file holds them; the index is made anew.
  void openStore(const std::vector<store::Session>& sessions) {
    const std::string path = dir_ + "/sessions_" + std::to_string(++stores_) + ".json";
    base::Json doc = base::Json::array();
    for (const auto& s : sessions) doc.push_back(s.ToJson());
    ASSERT_TRUE(base::WriteFileAtomic(path, base::EncodeJson(doc)));
    store_ = *store::SessionStore::NewSessionStore(path);
    makeIndex();
  }
  void makeIndex() {
    tasks_.WaitIdle(5s);
    index_ = std::make_unique<SessionsIndex>(
        SessionsIndex::Deps{store_, runs_, bus_, sync_, tasks_, clock_, sources_});
  }
  static store::Session own(const std::string& id, const std::string& provider,
                            const std::string& remote, int updated,
                            const std::string& workdir = "/w/app") {
    store::Session s;
    s.ID = id;
    s.ProviderID = provider;
    s.Title = "own " + id;
    s.Workdir = workdir;
    s.RemoteSessionID = remote;
    s.CreatedAt = at(0);
    s.UpdatedAt = at(updated);
    store::Message m;
    m.ID = "m_1";
    m.Role = "user";
    m.Content = "stored";
    m.CreatedAt = base::ZonedTime(at(0));
    s.Messages.push_back(m);
    return s;
  }
  // The list as "id running seconds" lines, newest first.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& s : index_->listMergedSessions()) {
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(s.UpdatedAt.at - at(0)).count();
      out.push_back(s.ID + (s.Running ? " run " : " - ") + std::to_string(secs));
    }
    return out;
  }
  std::string cachePath() const { return dir_ + "/data/sessions_cache.json"; }
  base::Json cacheFile() const {
    return base::ParseJson(base::ReadFile(cachePath()).value_or("null")).value_or(base::Json());
  }

  base::TimingTable saved_;
  testing::TempDir tmp_{"qv-sessions-index"};
  std::string dir_;
  int stores_ = 0;
  EventBus bus_;
  RunRegistry runs_{{bus_}};
  WorkspaceSync sync_{{bus_}};
  std::shared_ptr<base::TestClock> clock_;
  std::shared_ptr<FakeHistory> agy_ = std::make_shared<FakeHistory>("agy_", "antigravity");
  std::shared_ptr<FakeHistory> codex_ = std::make_shared<FakeHistory>("cdx_", "codex");
  std::shared_ptr<FakeHistory> claude_ = std::make_shared<FakeHistory>("cld_", "claude");
  std::shared_ptr<FakeHistory> dsh_ = std::make_shared<FakeHistory>("dsh_", "dsh");
  std::shared_ptr<FakeHistory> wb_ = std::make_shared<FakeHistory>("wb_", "workbuddy");
  SessionsIndex::Sources sources_;
  std::shared_ptr<store::SessionStore> store_;
  base::TaskGroup tasks_;
  std::unique_ptr<SessionsIndex> index_;
};

TEST_F(SessionsIndexTest, ProjectNameOfOwnRows) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/app", "app"},       {"/home/u/app//", "app"},   {"C:\\Users\\u\\proj\\", "proj"},
      {" spaced dir ", " spaced dir "}, {"C:", "\\"},           {"C:\\", "\\"},
      {"\\\\host\\share", "\\"},    {"\\\\host\\share\\x", "x"}, {"C:rel", "rel"},
      {"", "未分组"},                {".", "未分组"},             {"a/.", "未分组"},
      {"/", "未分组"},               {"rel", "rel"},
  };
  for (const auto& [workdir, want] : cases) {
    EXPECT_EQ(bridgeProjectName(workdir), want) << "workdir \"" << workdir << "\"";
  }
}

TEST_F(SessionsIndexTest, ConcurrentCallersShareOneRebuildWhileTheCacheIsFresh) {
  codex_->add("c1", base::ZonedTime(at(10)));
  codex_->setListDelay(100ms);
  std::vector<std::thread> callers;
  std::atomic<int> rows{0};
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&] { rows += static_cast<int>(index_->listMergedSessions().size()); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(rows.load(), 64);
  EXPECT_EQ(codex_->lists(), 1);
  EXPECT_EQ(agy_->lists(), 1);
  codex_->setListDelay(0ms);

  // A changed history does not show while the cache is fresh.
  codex_->add("c2", base::ZonedTime(at(20)));
  base::TimingTable t = base::Timing();
  clock_->Advance(t.sessionsCacheTtl - 1ms);
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_EQ(codex_->lists(), 1);
  clock_->Advance(1ms);
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(codex_->lists(), 2);
  // Invalidation makes it stale at once.
  index_->invalidateSessionsCache();
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(codex_->lists(), 3);
}

// A listing that does not end holds neither the list nor the rebuilds after it: the first waits
// for it sessionsSourceWait, the later ones not at all and without starting it again, and its
// rows show once it answers.
TEST_F(SessionsIndexTest, AHangingSourceHoldsNeitherTheListNorItsRebuilds) {
  codex_->add("c1", base::ZonedTime(at(10)));
  agy_->add("a1", base::ZonedTime(at(20)));
  agy_->closeGate();
  base::TimingTable t = base::Timing();
  t.sessionsSourceWait = 200ms;
  base::SetTiming(t);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(listed(), ElementsAre("cdx_c1 - 10"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  t.sessionsSourceWait = 10min;
  base::SetTiming(t);
  index_->invalidateSessionsCache();
  start = std::chrono::steady_clock::now();
  EXPECT_THAT(listed(), ElementsAre("cdx_c1 - 10"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(agy_->lists(), 1);
  EXPECT_EQ(codex_->lists(), 2);

  // Its late answer makes the list stale: the next call shows its rows.
  agy_->openGate();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> got;
  while ((got = listed()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(got, ElementsAre("agy_a1 - 20", "cdx_c1 - 10")) << "the late rows within 20 s";
}

TEST_F(SessionsIndexTest, AnEmptyListIsNeverServedFromTheCache) {
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(codex_->lists(), 2);
}

// Each case: discovered rows (Codex unless named), own sessions, running marks, and the list
// that results, newest first.
TEST_F(SessionsIndexTest, OwnSessionsFoldIntoTheDiscoveredRowOfTheirAgentSession) {
  struct Mark {
    std::string id, remote;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> codexRows;  // remote id, seconds
    std::vector<store::Session> own;
    std::vector<Mark> marks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"same agent and session folds, later own time wins, running from the own session",
       {{"r1", 100}},
       {own("s_1", "codex", "r1", 200)},
       {{"s_1", ""}},
       {"cdx_r1 run 200"}},
      {"an older own session keeps the discovered time",
       {{"r1", 100}},
       {own("s_1", "codex", "r1", 50)},
       {},
       {"cdx_r1 - 100"}},
      {"another agent with the same session id does not fold",
       {{"r1", 100}},
       {own("s_1", "claude", "r1", 200)},
       {},
       {"s_1 - 200", "cdx_r1 - 100"}},
      {"two own sessions fold into one discovered row",
       {{"r1", 100}},
       {own("s_1", "codex", "r1", 150), own("s_2", "codex", "r1", 300)},
       {},
       {"cdx_r1 - 300"}},
      {"two own sessions without a discovered row stay two",
       {},
       {own("s_1", "codex", "r1", 150), own("s_2", "codex", "r1", 300)},
       {},
       {"s_2 - 300", "s_1 - 150"}},
      {"an own session without an agent session keeps its own row",
       {{"r1", 100}},
       {own("s_1", "codex", "", 50)},
       {},
       {"cdx_r1 - 100", "s_1 - 50"}},
      {"a run on the prefixed id or the agent's id marks the discovered row",
       {{"r1", 100}, {"r2", 90}, {"r3", 80}},
       {},
       {{"cdx_r1", ""}, {"", "r2"}},
       {"cdx_r1 run 100", "cdx_r2 run 90", "cdx_r3 - 80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SessionSummary> rows;
    for (const auto& [remote, secs] : c.codexRows) {
      rows.push_back(codex_->row(remote, base::ZonedTime(at(secs))));
    }
    codex_->setRows(rows);
    openStore(c.own);
    for (const Mark& m : c.marks) runs_.markRunStart(m.id, m.remote);
    EXPECT_THAT(listed(), ElementsAreArray(c.want));
    for (const Mark& m : c.marks) runs_.markRunEnd(m.id, m.remote);
  }

  // A row its reader marked running stays running; the own row of a folded session is gone and
  // the discovered one keeps its id, title and source.
  codex_->setRows({codex_->row("r1", base::ZonedTime(at(100)), true)});
  openStore({own("s_1", "codex", "r1", 200)});
  auto list = index_->listMergedSessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Running);
  EXPECT_EQ(list[0].Title, "t r1");
  EXPECT_EQ(list[0].Source, "local");
  // A later discovered row with the same key takes the fold.
  codex_->setRows({codex_->row("r1", base::ZonedTime(at(100))),
                   codex_->row("r1", base::ZonedTime(at(10)))});
  openStore({own("s_1", "codex", "r1", 50)});
  EXPECT_THAT(listed(), ElementsAre("cdx_r1 - 100", "cdx_r1 - 50"));
}

TEST_F(SessionsIndexTest, EachSourceGivesAtMostSixtyRowsSortedByInstant) {
  // Every source answers more than it was asked for; the zones differ.
  for (const auto& src : {agy_, codex_, claude_, dsh_, wb_}) {
    std::vector<SessionSummary> rows;
    for (int i = 0; i < 70; ++i) {
      rows.push_back(src->row("r" + std::to_string(i),
                              base::ZonedTime::WithOffset(at(i * 7 % 50), (i % 3) * 3600)));
    }
    src->setRows(rows);
  }
  std::vector<store::Session> mine;
  for (int i = 0; i < 70; ++i) mine.push_back(own("s_" + std::to_string(i), "codex", "", i));
  openStore(mine);
  const auto list = index_->listMergedSessions();
  EXPECT_EQ(list.size(), 5u * 60 + 70);  // the own sessions are all listed
  std::map<std::string, int> perSource;
  for (const auto& s : list) perSource[s.ID.substr(0, s.ID.find('_'))]++;
  EXPECT_EQ(perSource["cdx"], 60);
  EXPECT_EQ(perSource["agy"], 60);
  for (const auto& src : {agy_, codex_, claude_, dsh_, wb_}) EXPECT_EQ(src->lastLimit(), 60);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const SessionSummary& a, const SessionSummary& b) {
                               return a.UpdatedAt > b.UpdatedAt;
                             }));

  // A source that is not read is passed over.
  sources_.codex = nullptr;
  sources_.antigravity = nullptr;
  makeIndex();
  EXPECT_EQ(index_->listMergedSessions().size(), 3u * 60 + 70);
}

TEST_F(SessionsIndexTest, LookupGoesByExactPrefixAndFallsBackOnlyForMissingIndexes) {
  codex_->hold("x");
  agy_->hold("a");
  openStore({own("s_1", "codex", "", 5), own("cdx_y", "codex", "", 5),
             own("CDX_x", "codex", "", 5), own("agy_s", "codex", "", 5),
             own("cld_z", "claude", "", 5)});
  sources_.claude = nullptr;  // Claude Code's history is not read
  makeIndex();

  struct Case {
    const char* id;
    bool found;
    const char* source;  // of the detail when found
  };
  const Case cases[] = {
      {"cdx_x", true, "local"},    // the Codex loader with "x"
      {"cdx_y", false, ""},        // not in the history: never the store's "cdx_y"
      {"CDX_x", true, "bridge"},   // prefixes match with their case
      {"agy_a", true, "local"},    //
      {"agy_", false, ""},         // the loader with an empty id
      {"agy_s", false, ""},        // never the store
      {"cld_z", true, "bridge"},   // no Claude Code index: the store
      {"s_1", true, "bridge"},     //
      {"s_missing", false, ""},    //
      {"wb_nothing", false, ""},   //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = index_->loadAnySession(c.id);
    ASSERT_EQ(d.has_value(), c.found);
    if (!d) continue;
    EXPECT_EQ(d->ID, c.id);
    EXPECT_EQ(d->Source, c.source);
    EXPECT_EQ(d->Messages.size(), 1u);
  }
  EXPECT_THAT(codex_->loads(), ElementsAre("x", "y"));
  EXPECT_THAT(agy_->loads(), ElementsAre("a", "", "s"));
  EXPECT_THAT(wb_->loads(), ElementsAre("nothing"));

  // Without Antigravity, "agy_" ids still never reach the store.
  sources_.antigravity = nullptr;
  makeIndex();
  EXPECT_FALSE(index_->loadAnySession("agy_s"));

  // Running marks, by either id.
  EXPECT_FALSE(index_->loadAnySession("cdx_x")->Running);
  runs_.markRunStart("", "x");
  EXPECT_TRUE(index_->loadAnySession("cdx_x")->Running);
  runs_.markRunEnd("", "x");
  runs_.markRunStart("s_1", "");
  auto mine = index_->loadAnySession("s_1");
  EXPECT_TRUE(mine->Running);
  EXPECT_EQ(mine->ProjectName, "app");
  EXPECT_EQ(mine->Messages.at(0).Content, "stored");
  runs_.markRunEnd("s_1", "");
  EXPECT_FALSE(index_->loadAnySession("s_1")->Running);
  store_->Delete("s_1");
  EXPECT_FALSE(index_->loadAnySession("s_1"));
}

// The look-up of a turn, a cancel and the git tools takes a session's keys alone: a history's
// session too large to open is found and marked running by either id while its openings still
// fail as too large, and the store's sessions come without their messages.
TEST_F(SessionsIndexTest, FindingASessionTakesItsKeysAlone) {
  claude_->holdTooLarge("big");
  openStore({own("s_1", "codex", "", 5)});
  runs_.markRunStart("", "big");

  auto big = index_->findSession("cld_big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->RemoteSessionID, "big");
  EXPECT_EQ(big->Source, "local");
  EXPECT_TRUE(big->Running);
  EXPECT_TRUE(big->Messages.empty());
  EXPECT_FALSE(index_->loadAnySession("cld_big"));
  for (const discovery::PageWindow& w : {discovery::PageWindow{}, discovery::PageWindow{{}, 30}}) {
    auto opened = index_->loadSessionPage("cld_big", w);
    ASSERT_FALSE(opened);
    EXPECT_EQ(sessionOpenStatus(opened.error()), 413);
  }
  EXPECT_THAT(claude_->describes(), ElementsAre("big"));

  auto mine = index_->findSession("s_1");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Workdir, "/w/app");
  EXPECT_EQ(mine->Source, "bridge");
  EXPECT_TRUE(mine->Messages.empty());
  EXPECT_EQ(index_->loadAnySession("s_1")->Messages.size(), 1u);
  for (const char* missing : {"cld_other", "s_missing", "agy_s"}) {
    EXPECT_FALSE(index_->findSession(missing)) << missing;
  }
  runs_.markRunEnd("", "big");
}

TEST_F(SessionsIndexTest, RebuildsWriteTheCacheFileAtMostOncePerGap) {
  index_->initSyncAndCaches(dir_ + "/data");
  codex_->add("c1", base::ZonedTime(at(10)));
  index_->listMergedSessions();
  ASSERT_TRUE(tasks_.WaitIdle(5s));
  const std::string text = base::ReadFile(cachePath()).value_or("");
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  EXPECT_EQ(cacheFile(), base::Json::array({index_->listMergedSessions()[0].ToJson()}));
  struct stat st{};
  ASSERT_EQ(::stat(cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second rebuild within the gap leaves the file as it was.
  const auto gap = base::Timing().sessionsCacheWriteGap;
  codex_->add("c2", base::ZonedTime(at(20)));
  clock_->Advance(gap / 2);
  index_->invalidateSessionsCache();
  EXPECT_EQ(index_->listMergedSessions().size(), 2u);
  ASSERT_TRUE(tasks_.WaitIdle(5s));
  EXPECT_EQ(cacheFile().size(), 1u);
  // The gap has passed: the next rebuild writes.
  clock_->Advance(gap / 2);
  index_->invalidateSessionsCache();
  index_->listMergedSessions();
  ASSERT_TRUE(tasks_.WaitIdle(5s));
  EXPECT_EQ(cacheFile().size(), 2u);

  // A flush writes at once, even right after a write, and rebuilds although the cache is fresh.
  codex_->add("c3", base::ZonedTime(at(30)));
  auto [hub, unsubscribe] = bus_.subscribe();
  const base::Json reply = index_->flushAllCachesToDisk("desktop");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["sessions"], 3);
  EXPECT_TRUE(std::regex_match(reply["flushedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << reply["flushedAt"];
  EXPECT_EQ(cacheFile().size(), 3u);  // before the reply
  auto ev = hub->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->Type, "cache_flushed");
  EXPECT_EQ((*ev)->Source, "desktop");
  EXPECT_TRUE((*ev)->SubjectID.empty() && (*ev)->Title.empty() && !(*ev)->Running);
  unsubscribe();
}

TEST_F(SessionsIndexTest, AnOlderListNeverLandsOverANewerOne) {
  SessionsCacheFile file(clock_);
  EXPECT_FALSE(file.beginWrite(true));  // no path, no file
  file.setPath(dir_ + "/data/sessions_cache.json");
  SessionSummary newer = codex_->row("new", base::ZonedTime(at(2)));
  SessionSummary older = codex_->row("old", base::ZonedTime(at(1)));
  ASSERT_TRUE(file.beginWrite(false));
  file.write({newer}, 7);
  // The write of an earlier rebuild comes late, forced or not.
  ASSERT_TRUE(file.beginWrite(true));
  file.write({older}, 6);
  EXPECT_EQ(cacheFile().at(0)["id"], "cdx_new");
  ASSERT_TRUE(file.beginWrite(true));
  file.write({older, newer}, 8);
  EXPECT_EQ(cacheFile().size(), 2u);
}

TEST_F(SessionsIndexTest, WithoutADataDirectoryNothingIsWritten) {
  codex_->add("c1", base::ZonedTime(at(10)));
  const base::Json reply = index_->flushAllCachesToDisk("mobile");
  EXPECT_EQ(reply["sessions"], 1);
  EXPECT_EQ(reply["ok"], true);
  index_->flushSessionsCacheDisk(index_->listMergedSessions(), true);
  ASSERT_TRUE(tasks_.WaitIdle(5s));
  EXPECT_TRUE(index_->cacheFile().path().empty());
  EXPECT_FALSE(sync_.syncStore());
  index_->initSyncAndCaches("  ");
  EXPECT_TRUE(index_->cacheFile().path().empty());
  EXPECT_FALSE(sync_.syncStore());
}

// Lists, lookups, running marks, invalidations and flushes from many threads at once (TSan).
TEST_F(SessionsIndexTest, EveryOperationIsSafeFromManyThreads) {
  index_->initSyncAndCaches(dir_ + "/data");
  for (const auto& src : {agy_, codex_, claude_, dsh_, wb_}) {
    for (int i = 0; i < 5; ++i) src->add("r" + std::to_string(i), base::ZonedTime(at(i)));
  }
  codex_->hold("r1");
  auto mine = store_->Create("codex", "mine", "/w/app", "");
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        switch ((t + k) % 6) {
          case 0:
            if (index_->listMergedSessions().size() != 26) failed = true;
            break;
          case 1:
            if (!index_->loadAnySession("cdx_r1") || !index_->loadAnySession(mine.ID)) {
              failed = true;
            }
            break;
          case 2:
            runs_.markRunStart(mine.ID, "r1");
            index_->invalidateSessionsCache();
            runs_.markRunEnd(mine.ID, "r1");
            break;
          case 3:
            if (index_->flushAllCachesToDisk("mobile")["sessions"] != 26) failed = true;
            break;
          case 4:
            clock_->Advance(1s);
            break;
          default:
            (void)sync_.applySyncPatch(store::SyncPatch{}, "desktop");
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  ASSERT_TRUE(tasks_.WaitIdle(10s));
  EXPECT_EQ(cacheFile().size(), 26u);
  EXPECT_FALSE(runs_.isRunning(mine.ID, "r1"));
}

}  // namespace
}  // namespace quorvane::server
