#include "store/sync_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SyncStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "home";  // not there yet
    path_ = dir_ + "/data/workspace_sync.json";
  }

  std::string fileText() const { return base::ReadFile(path_).value_or("<missing>"); }
  base::Json fileJson() const { return base::ParseJson(fileText()).value_or(base::Json()); }
  static SyncPatch patch(const std::string& json) {
    auto p = SyncPatch::FromJson(*base::ParseJson(json));
    EXPECT_TRUE(p) << json;
    return p.value_or(SyncPatch{});
  }
  std::vector<std::string> asideFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/data")) {
      const std::string name = e.path().filename().string();
      if (name.find(".corrupt-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  testing::TempDir tmp_{"qv-sync-store"};
  std::string dir_, path_;
};

TEST_F(SyncStoreTest, FreshStoreIsEmptyWithTheZeroTime) {
  auto s = SyncStore::Open(path_);
  const base::Json doc = s->Get().ToJson();
  EXPECT_EQ(doc, base::Json::parse(R"({"updatedAt":"0001-01-01T00:00:00Z"})"));
  EXPECT_FALSE(fs::exists(path_));  // opening writes nothing
}

// Each row: the patch, then the lists that the document holds afterwards. The store starts from
// watched ["a","b"], collapsed ["p"] and one template.
TEST_F(SyncStoreTest, PatchReplacesOnlyTheListsItCarries) {
  struct Case {
    const char* name;
    const char* patch;
    std::vector<std::string> watched;
    std::vector<std::string> collapsed;
    size_t templates;
  };
  const Case cases[] = {
      {"empty object changes no list", "{}", {"a", "b"}, {"p"}, 1},
      {"null leaves the list", R"({"watchedSessions":null,"promptTemplates":null})", {"a", "b"},
       {"p"}, 1},
      {"empty list clears", R"({"watchedSessions":[]})", {}, {"p"}, 1},
      {"list replaces whole", R"({"collapsedProjects":["x","x",""]})", {"a", "b"}, {"x", "x", ""},
       1},
      {"other keys are ignored", R"({"theme":"dark","updatedAt":5})", {"a", "b"}, {"p"}, 1},
      {"templates replaced", R"({"promptTemplates":[]})", {"a", "b"}, {"p"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = SyncStore::Open(path_);
    ASSERT_TRUE(s->Update(patch(
        R"({"watchedSessions":["a","b"],"collapsedProjects":["p"],)"
        R"("promptTemplates":[{"id":"t","title":"T","prompt":"P"}]})")));
    const base::ZonedTime before = s->Get().UpdatedAt;
    auto out = s->Update(patch(c.patch));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->WatchedSessions, c.watched);
    EXPECT_EQ(out->CollapsedProjects, c.collapsed);
    EXPECT_EQ(out->PromptTemplates.size(), c.templates);
    EXPECT_GE(out->UpdatedAt, before);
    EXPECT_FALSE(out->UpdatedAt.zero);
    // The file follows memory; empty lists leave their key out.
    const base::Json file = fileJson();
    EXPECT_EQ(file, out->ToJson());
    EXPECT_EQ(file.contains("watchedSessions"), !c.watched.empty());
  }
}

TEST_F(SyncStoreTest, TemplatesAreKeptAsSentAndTheFileIsPrivate) {
  auto s = SyncStore::Open(path_);
  auto out = s->Update(patch(R"({"promptTemplates":[
      {"id":"t1","title":"","prompt":"  spaced  ","autoSend":false},
      {"id":"t1","title":"again","prompt":"p","autoSend":true},
      null]})"));
  ASSERT_TRUE(out);
  const base::Json doc = out->ToJson();
  EXPECT_EQ(doc["promptTemplates"],
            base::Json::parse(R"([{"id":"t1","title":"","prompt":"  spaced  "},
                                  {"id":"t1","title":"again","prompt":"p","autoSend":true},
                                  {"id":"","title":"","prompt":""}])"));
  // UTC with the fraction of a second.
  EXPECT_TRUE(std::regex_match(doc["updatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << doc["updatedAt"];
  EXPECT_FALSE(out->UpdatedAt.local);
  EXPECT_EQ(out->UpdatedAt.offsetSeconds, 0);

  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(fileText(), HasSubstr("\n  \"promptTemplates\": ["));  // indented by two

  // A second store reads the file back as it was written.
  auto again = SyncStore::Open(path_);
  EXPECT_EQ(again->Get().ToJson(), doc);
}

TEST_F(SyncStoreTest, PatchesOfTheWrongShapeFail) {
  for (const char* body : {R"([])", R"("x")", R"({"promptTemplates":{}})",
                           R"({"promptTemplates":[1]})", R"({"promptTemplates":[{"id":3}]})",
                           R"({"promptTemplates":[{"autoSend":"yes"}]})",
                           R"({"watchedSessions":"a"})", R"({"collapsedProjects":[1]})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(SyncPatch::FromJson(*base::ParseJson(body)));
  }
  // A null body changes nothing.
  auto p = SyncPatch::FromJson(base::Json());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->PromptTemplates || p->WatchedSessions || p->CollapsedProjects);
}

TEST_F(SyncStoreTest, DamagedFileIsMovedAsideBeforeTheFirstWrite) {
  for (const char* damaged : {"{not json", R"({"watchedSessions":"x"})", "[]"}) {
    SCOPED_TRACE(damaged);
    fs::remove_all(dir_);
    ASSERT_TRUE(base::MakeDirs(dir_ + "/data"));
    ASSERT_TRUE(base::WriteFileAtomic(path_, damaged));
    auto s = SyncStore::Open(path_);
    EXPECT_TRUE(s->Get().WatchedSessions.empty());
    EXPECT_EQ(fileText(), damaged);  // untouched until something is written
    EXPECT_TRUE(asideFiles().empty());

    ASSERT_TRUE(s->Update(patch(R"({"watchedSessions":["w"]})")));
    auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::ReadFile(dir_ + "/data/" + aside[0]).value_or(""), damaged);
    EXPECT_EQ(fileJson()["watchedSessions"], base::Json::array({"w"}));
    // Only once.
    ASSERT_TRUE(s->Flush());
    EXPECT_EQ(asideFiles().size(), 1u);
  }
}

TEST_F(SyncStoreTest, FailedWriteKeepsTheChangeInMemory) {
  auto s = SyncStore::Open(path_);
  ASSERT_TRUE(s->Update(patch(R"({"watchedSessions":["old"]})")));
  // The data folder becomes a file: nothing can be written below it (also as root).
  fs::remove_all(dir_ + "/data");
  std::ofstream(dir_ + "/data") << "x";
  auto out = s->Update(patch(R"({"watchedSessions":["new"]})"));
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().Message().empty());
  EXPECT_THAT(s->Get().WatchedSessions, ElementsAre("new"));
  EXPECT_FALSE(s->Flush());

  // Memory only: nothing to fail.
  auto mem = SyncStore::Open("");
  ASSERT_TRUE(mem->Update(patch(R"({"collapsedProjects":["c"]})")));
  EXPECT_TRUE(mem->Flush());
  EXPECT_THAT(mem->Get().CollapsedProjects, ElementsAre("c"));
}

TEST_F(SyncStoreTest, ConcurrentUpdatesAndReadsSeeWholeDocuments) {
  auto s = SyncStore::Open(path_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 8; ++k) {
        const std::string v = std::to_string(i) + "-" + std::to_string(k);
        SyncPatch p;
        p.WatchedSessions = std::vector<std::string>{v, v};
        EXPECT_TRUE(s->Update(p));
        auto got = s->Get();
        ASSERT_EQ(got.WatchedSessions.size(), 2u);
        EXPECT_EQ(got.WatchedSessions[0], got.WatchedSessions[1]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fileJson(), s->Get().ToJson());
}

}  // namespace
}  // namespace quorvane::store
