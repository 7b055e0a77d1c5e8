// The trust store: first contact recorded, later keys compared, a damaged store refusing all.

#include "relayssh/known_hosts.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "relayssh/relayssh_testing.h"
#include "testing/temp_dir.h"

namespace quorvane::relayssh {
namespace {

using ::testing::HasSubstr;

TEST(KnownHosts, TrustsOnFirstUseAndRefusesAChangedKey) {
  const testing::TempDir tmp("qv-relayssh-kh");
  const std::string store = tmp / "data/ssh_known_hosts.json";
  auto first = tofuHostKeyCallback(" Relay.Example.com:22 ", "SHA256:one", store);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, HostKeyTrust::kRecorded);
  struct stat st{};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(*tofuHostKeyCallback("relay.example.com:22", "SHA256:one", store), HostKeyTrust::kKnown);
  auto changed = tofuHostKeyCallback("relay.example.com:22", "SHA256:two", store);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(),
            "SSH 主机指纹变更（疑似中间人攻击或重装了服务器）：relay.example.com:22 期望 SHA256:one，"
            "实际 SHA256:two；若确认是自己重装了 VPS，请删除 " + store + " 中对应记录后重试");

  // Another port is another host; the file keeps its keys sorted, indented by two spaces.
  EXPECT_EQ(*tofuHostKeyCallback("[2001:db8::1]:2222", "SHA256:v6", store), HostKeyTrust::kRecorded);
  EXPECT_EQ(*tofuHostKeyCallback("relay.example.com:2222", "SHA256:two", store),
            HostKeyTrust::kRecorded);
  EXPECT_EQ(testutil::ReadText(store),
            "{\n  \"[2001:db8::1]:2222\": \"SHA256:v6\",\n  \"relay.example.com:22\": "
            "\"SHA256:one\",\n  \"relay.example.com:2222\": \"SHA256:two\"\n}\n");
}

TEST(KnownHosts, ADamagedStoreRefusesEveryKeyAndStaysAsItWas) {
  const testing::TempDir tmp("qv-relayssh-khbad");
  const std::string dir = tmp.path();
  for (const std::string text : {"{not json", "[]", "{\"h:22\": 5}"}) {
    const std::string store = dir + "/ssh_known_hosts.json";
    testutil::WriteText(store, text);
    auto res = tofuHostKeyCallback("h:22", "SHA256:x", store);
    ASSERT_FALSE(res) << text;
    EXPECT_THAT(res.error().Message(), HasSubstr(store));
    EXPECT_EQ(testutil::ReadText(store), text);
  }
}

TEST(KnownHosts, ConcurrentFirstContactsAllLand) {
  const testing::TempDir tmp("qv-relayssh-khrace");
  const std::string store = tmp / "ssh_known_hosts.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto res = tofuHostKeyCallback("host" + std::to_string(i) + ":22", "SHA256:k", store);
      EXPECT_TRUE(res);
    });
  }
  for (auto& t : threads) t.join();
  auto doc = base::ParseJson(testutil::ReadText(store));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 16u);
}

TEST(KnownHosts, TheStoreLivesInTheDataDirectory) {
  auto path = knownHostsPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, testutil::Home() + "/.quorvane/ssh_known_hosts.json");
}

}  // namespace
}  // namespace quorvane::relayssh
