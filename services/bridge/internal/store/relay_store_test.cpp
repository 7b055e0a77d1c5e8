#include "store/relay_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/sources.h"
#include "testing/temp_dir.h"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class RelayStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "home";  // not there yet
    path_ = dir_ + "/data/relays.json";
  }

  std::string fileText() const { return base::ReadFile(path_).value_or("<missing>"); }
  base::Json fileJson() const { return base::ParseJson(fileText()).value_or(base::Json()); }
  void writeFile(const std::string& text) const {
    ASSERT_TRUE(base::MakeDirs(dir_ + "/data"));
    ASSERT_TRUE(base::WriteFileAtomic(path_, text));
  }
  std::shared_ptr<RelayStore> open() const { return RelayStore::Open(path_); }

  RelayProfile add(RelayStore& s, const std::string& url) {
    RelayProfile p;
    p.URL = url;
    p.Secret = "sec-" + url;
    auto r = s.Upsert(p);
    EXPECT_TRUE(r.written);
    return r.profile;
  }

  testing::TempDir tmp_{"qv-relay-store"};
  std::string dir_, path_;
};

TEST_F(RelayStoreTest, FirstStartSeedsTheCommandLineRelayAsActive) {
  auto s = open();
  s->SeedDefault(" https://Relay.example.com:8443/ ", " s3cret ", " node-a ");
  auto [active, items] = s->List();
  ASSERT_EQ(items.size(), 1u);
  const RelayProfile& p = items[0];
  EXPECT_THAT(p.ID, MatchesRegex("rly_[0-9a-f]{8}"));
  EXPECT_EQ(active, p.ID);
  EXPECT_EQ(p.Name, "默认中继");
  EXPECT_EQ(p.URL, "https://Relay.example.com:8443");
  EXPECT_EQ(p.Secret, "s3cret");
  EXPECT_EQ(p.NodeID, "node-a");
  EXPECT_EQ(p.GhProxy, base::Sources().ghProxyDefault);

  // The file: two-space indentation, the fixed key order, empty SSH fields left out, no line
  // feed at the end, owner-only.
  EXPECT_EQ(fileText(), "{\n  \"activeId\": \"" + p.ID +
                            "\",\n  \"items\": [\n    {\n      \"id\": \"" + p.ID +
                            "\",\n      \"name\": \"默认中继\",\n      \"url\": "
                            "\"https://Relay.example.com:8443\",\n      \"secret\": \"s3cret\",\n"
                            "      \"nodeId\": \"node-a\",\n      \"ghProxy\": \"" +
                            base::Sources().ghProxyDefault + "\"\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The next start with the same URL in another case and another secret changes nothing.
  const std::string before = fileText();
  auto again = open();
  again->SeedDefault("HTTPS://relay.EXAMPLE.com:8443", "other", "node-b");
  EXPECT_EQ(again->List().second, items);
  EXPECT_EQ(again->Active()->Secret, "s3cret");
  EXPECT_EQ(fileText(), before);
}

TEST_F(RelayStoreTest, SeedingAKnownRelayActivatesItOnlyWhenNoneIsActive) {
  struct Case {
    const char* name;
    bool otherActive;
    bool seededBecomesActive;
  };
  for (const Case& c : {Case{"none active", false, true}, Case{"other active", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = open();
    RelayProfile known = add(*s, "http://known:1");
    RelayProfile other = add(*s, "http://other:2");
    if (c.otherActive) {
      ASSERT_TRUE(s->SetActive(other.ID).status);
    }
    auto reopened = open();
    reopened->SeedDefault("http://KNOWN:1/", "x", "y");
    EXPECT_EQ(reopened->List().second.size(), 2u);
    EXPECT_EQ(reopened->Active()->ID, c.seededBecomesActive ? known.ID : other.ID);
    EXPECT_EQ(open()->Active()->ID, reopened->Active()->ID);  // and on disk
  }
}

TEST_F(RelayStoreTest, SeedingANewRelayPutsItFirstAndActive) {
  auto s = open();
  RelayProfile old = add(*s, "http://old:1");
  ASSERT_TRUE(s->SetActive(old.ID).status);
  s->SeedDefault("http://new:2", "n", "node");
  auto [active, items] = s->List();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].URL, "http://new:2");
  EXPECT_EQ(items[1].ID, old.ID);
  EXPECT_EQ(active, items[0].ID);
  s->SeedDefault("  /// ", "x", "y");  // nothing left of the URL: nothing happens
  EXPECT_EQ(s->List().second.size(), 2u);
}

TEST_F(RelayStoreTest, UpsertNormalisesAndReplacesInPlace) {
  auto s = open();
  RelayProfile first = add(*s, "http://a:1");
  RelayProfile second = add(*s, "http://b:2");

  // An existing id: a blank secret keeps the stored one, every other field is the new one.
  RelayProfile edit;
  edit.ID = first.ID;
  edit.URL = " http://a-renamed:1// ";
  edit.Name = "  ";
  edit.NodeID = " n1 ";
  edit.SSHHost = " host ";
  edit.SSHPort = 70000;
  edit.SSHUser = "root";
  auto r = s->Upsert(edit);
  ASSERT_TRUE(r.written);
  EXPECT_EQ(r.profile.ID, first.ID);
  EXPECT_EQ(r.profile.URL, "http://a-renamed:1");
  EXPECT_EQ(r.profile.Name, "http://a-renamed:1");
  EXPECT_EQ(r.profile.Secret, first.Secret);
  EXPECT_EQ(r.profile.NodeID, "n1");
  EXPECT_EQ(r.profile.SSHHost, "host");
  EXPECT_EQ(r.profile.SSHPort, 0);
  EXPECT_EQ(s->List().second, (std::vector<RelayProfile>{r.profile, second}));
  EXPECT_FALSE(fileJson()["items"][0].contains("sshPort"));

  // An unknown id is replaced by a fresh one at the end; port -1 is dropped too.
  RelayProfile unknown;
  unknown.ID = "rly_deadbeef";
  unknown.URL = "http://c:3";
  unknown.SSHPort = -1;
  auto added = s->Upsert(unknown);
  ASSERT_TRUE(added.written);
  EXPECT_NE(added.profile.ID, "rly_deadbeef");
  EXPECT_THAT(added.profile.ID, MatchesRegex("rly_[0-9a-f]{8}"));
  EXPECT_EQ(added.profile.SSHPort, 0);
  EXPECT_EQ(s->List().second.back(), added.profile);
  EXPECT_EQ(open()->List().second, s->List().second);  // what was written reads back the same
}

TEST_F(RelayStoreTest, DeleteAndSetActive) {
  auto s = open();
  RelayProfile a = add(*s, "http://a:1");
  RelayProfile b = add(*s, "http://b:2");
  ASSERT_TRUE(s->SetActive(a.ID).status);

  auto unknown = s->SetActive("rly_00000000");
  EXPECT_FALSE(unknown.profile);
  ASSERT_FALSE(unknown.status);
  EXPECT_TRUE(unknown.status.error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(s->Active()->ID, a.ID);

  auto other = s->Delete(b.ID);
  EXPECT_FALSE(other.wasActive);
  EXPECT_TRUE(other.written);
  auto active = s->Delete(a.ID);
  EXPECT_TRUE(active.wasActive);
  EXPECT_FALSE(s->Active());
  EXPECT_EQ(fileJson()["activeId"], "");
  EXPECT_EQ(fileJson()["items"], base::Json::array());

  RelayProfile c = add(*s, "http://c:3");
  auto set = s->SetActive(c.ID);
  ASSERT_TRUE(set.profile);
  EXPECT_EQ(set.profile->ID, c.ID);
  auto cleared = s->SetActive("");
  EXPECT_FALSE(cleared.profile);
  EXPECT_TRUE(cleared.status);
  EXPECT_EQ(open()->List().first, "");
}

TEST_F(RelayStoreTest, NeverHeldListIsWrittenAsNull) {
  writeFile("{\"activeId\": \"rly_gone\", \"items\": null}");
  auto s = open();
  EXPECT_TRUE(s->List().second.empty());
  EXPECT_EQ(s->List().first, "rly_gone");
  ASSERT_TRUE(s->SetActive("").status);
  EXPECT_EQ(fileText(), "{\n  \"activeId\": \"\",\n  \"items\": null\n}");
}

TEST_F(RelayStoreTest, UnreadableFileIsMovedAsideAndNeverOverwritten) {
  const char* cases[] = {
      "{not json",
      "[]",
      "{\"activeId\": 5}",
      "{\"items\": {}}",
      "{\"items\": [{\"id\": \"rly_1\", \"sshPort\": \"22\"}]}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    fs::remove_all(dir_);
    writeFile(text);
    auto s = open();
    EXPECT_TRUE(s->List().second.empty());
    EXPECT_EQ(s->List().first, "");
    add(*s, "http://fresh:1");
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir_ + "/data")) {
      std::string name = e.path().filename().string();
      if (name.rfind("relays.json.corrupt-", 0) == 0) aside.push_back(e.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::ReadFile(aside[0]).value_or(""), text);
    EXPECT_EQ(open()->List().second.size(), 1u);
  }
}

TEST_F(RelayStoreTest, FailedWriteIsReportedAndTheChangeKept) {
  // The data folder's place is taken by a file: nothing can be written.
  ASSERT_TRUE(base::MakeDirs(dir_));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/data", "x"));
  auto s = open();
  RelayProfile p;
  p.URL = "http://kept:1";
  auto r = s->Upsert(p);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(s->Get(r.profile.ID), r.profile);
  auto d = s->Delete(r.profile.ID);
  EXPECT_FALSE(d.written);
  EXPECT_FALSE(s->Get(r.profile.ID));
}

TEST_F(RelayStoreTest, ConcurrentChangesAllLand) {
  auto s = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        RelayProfile p;
        p.URL = "http://h" + std::to_string(t) + "-" + std::to_string(i);
        auto r = s->Upsert(p);
        (void)s->SetActive(r.profile.ID);
        (void)s->List();
        (void)s->Active();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->List().second.size(), 60u);
  auto reread = open();
  EXPECT_EQ(reread->List(), s->List());
}

}  // namespace
}  // namespace quorvane::store
