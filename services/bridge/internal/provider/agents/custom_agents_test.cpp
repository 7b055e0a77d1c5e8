#include "provider/agents/custom_agents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "provider/agents/agent_fixture_testing.h"

namespace quorvane::provider {
namespace {

using testing::FreshDir;
using testing::Slurp;

constexpr const char* kBadId = "id 必须为 2~32 位小写字母、数字、- 或 _";

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(CustomAgents, ValidateNormalisesOrReportsTheFirstBrokenRule) {
  struct Case {
    std::string id, name, command;
    std::string wantError;  // "" for success
    std::string wantId, wantName;
  } cases[] = {
      {"  MyAgent ", "  ", " my-agent ", "", "myagent", "myagent"},
      {"ab", " Named ", "x", "", "ab", "Named"},
      {std::string(32, 'a'), "", "x", "", std::string(32, 'a'), std::string(32, 'a')},
      {"9_-", "", "x", "", "9_-", "9_-"},
      {"opencode", "", "x", "", "opencode", "opencode"},
      {"a", "", "x", kBadId, "", ""},
      {std::string(33, 'a'), "", "x", kBadId, "", ""},
      {"-ab", "", "x", kBadId, "", ""},
      {"_ab", "", "x", kBadId, "", ""},
      {"my.agent", "", "x", kBadId, "", ""},
      {"ab\ncd", "", "x", kBadId, "", ""},
      {"a b", "", "", kBadId, "", ""},  // the id rule comes before the command rule
      {" Codex ", "", "x", "id \"codex\" 为内置保留名称", "", ""},
      {"DSH", "", "", "id \"dsh\" 为内置保留名称", "", ""},
      {"antigravity", "", "x", "id \"antigravity\" 为内置保留名称", "", ""},
      {"myagent", "", "  \t ", "command 不能为空", "", ""},
  };
  for (const Case& c : cases) {
    CustomACPAgentConfig in{c.id, c.name, c.command, {" a ", ""}, " e ", " d "};
    auto out = ValidateCustomACPAgent(in);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(out) << c.id;
      EXPECT_EQ(out.error().Message(), c.wantError) << c.id;
      continue;
    }
    ASSERT_TRUE(out) << c.id << ": " << out.error().Message();
    EXPECT_EQ(out->id, c.wantId);
    EXPECT_EQ(out->name, c.wantName);
    EXPECT_EQ(out->command, std::string(base::TrimSpace(c.command)));
    // Arguments, effort option and description are kept exactly.
    EXPECT_EQ(out->args, (std::vector<std::string>{" a ", ""}));
    EXPECT_EQ(out->effortConfigId, " e ");
    EXPECT_EQ(out->description, " d ");
  }
}

TEST(CustomAgents, SaveWritesTheRecordFormatAtomically) {
  const std::string dir = FreshDir("custom-save") + "/data/nested";
  const std::string path = dir + "/acp-agents.json";
  ASSERT_TRUE(SaveCustomACPAgentsFile(
      path, {{"a1", "A <1>", "/bin/a", {}, "", ""}, {"b2", "B", "b", {"x y", "z"}, "lvl", "desc"}}));
  EXPECT_EQ(Slurp(path),
            "[\n"
            "  {\n"
            "    \"id\": \"a1\",\n"
            "    \"name\": \"A \\u003c1\\u003e\",\n"
            "    \"command\": \"/bin/a\",\n"
            "    \"args\": []\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b2\",\n"
            "    \"name\": \"B\",\n"
            "    \"command\": \"b\",\n"
            "    \"args\": [\n"
            "      \"x y\",\n"
            "      \"z\"\n"
            "    ],\n"
            "    \"effortConfigId\": \"lvl\",\n"
            "    \"description\": \"desc\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  // Replacing keeps the mode of a file that was made wider, leaves no temporary file behind,
  // and an empty list is an empty array that loads as no agents.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(SaveCustomACPAgentsFile(path, {}));
  EXPECT_EQ(Slurp(path), "[]");
  EXPECT_EQ(modeOf(path), 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  const CustomAgentsFile loaded = ReadCustomACPAgentsFile(path);
  EXPECT_EQ(loaded.state, CustomAgentsFileState::kOk);
  EXPECT_TRUE(loaded.records.empty());

  // A folder that cannot be made is reported.
  const std::string blocker = FreshDir("custom-save-blocked") + "/file";
  writeText(blocker, "x");
  EXPECT_FALSE(SaveCustomACPAgentsFile(blocker + "/acp-agents.json", {}));
}

TEST(CustomAgents, LoaderTellsMissingFromUnparsableAndNeverTouchesTheFile) {
  const std::string dir = FreshDir("custom-load");
  const std::string path = dir + "/acp-agents.json";
  struct Case {
    const char* text;  // nullptr: no file
    CustomAgentsFileState state;
    size_t records, dropped;
  } cases[] = {
      {nullptr, CustomAgentsFileState::kMissing, 0, 0},
      {"null", CustomAgentsFileState::kOk, 0, 0},
      {"[]", CustomAgentsFileState::kOk, 0, 0},
      {"{\"id\":\"ab\",\"command\":\"x\"}", CustomAgentsFileState::kUnparsable, 0, 0},
      {"[{\"id\":\"ab\",\"command\":\"x\"},", CustomAgentsFileState::kUnparsable, 0, 0},
      // A record of the wrong shape spoils the whole list, so nobody rewrites it partially.
      {"[{\"id\":\"ab\",\"command\":\"x\"},{\"id\":\"cd\",\"command\":\"x\",\"args\":[1]}]",
       CustomAgentsFileState::kUnparsable, 0, 0},
      {"[{\"id\":\"ab\",\"command\":\"x\"},\"text\"]", CustomAgentsFileState::kUnparsable, 0, 0},
      {"[{\"id\":\"ab\",\"command\":\"x\"},{\"id\":7}]", CustomAgentsFileState::kUnparsable, 0,
       0},
      {"[{\"id\":\"ab\",\"command\":\"x\",\"args\":null,\"name\":null,\"extra\":1},null]",
       CustomAgentsFileState::kOk, 1, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.text != nullptr) writeText(path, c.text);
    const CustomAgentsFile got = ReadCustomACPAgentsFile(path);
    EXPECT_EQ(got.state, c.state) << (c.text ? c.text : "(none)");
    EXPECT_EQ(got.records.size(), c.records) << (c.text ? c.text : "(none)");
    EXPECT_EQ(got.dropped, c.dropped) << (c.text ? c.text : "(none)");
    EXPECT_EQ(got.replaceable(), c.state != CustomAgentsFileState::kUnparsable);
    if (c.text != nullptr) {
      EXPECT_EQ(Slurp(path), c.text);
    }
    EXPECT_EQ(LoadCustomACPAgentsFile(path).size(), c.records);
  }

  // A folder in the file's place cannot be read and is not replaceable either.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(ReadCustomACPAgentsFile(path).state, CustomAgentsFileState::kUnreadable);
  EXPECT_FALSE(ReadCustomACPAgentsFile(path).replaceable());
  std::filesystem::remove(path);

  // Three records, one with a blank command: the other two, normalised, in file order, both
  // records of a repeated id included.
  writeText(path,
            "[{\"id\":\" Zed \",\"command\":\" z \",\"args\":[\"--acp\"]},"
            "{\"id\":\"bad\",\"command\":\"  \"},"
            "{\"id\":\"zed\",\"name\":\"Second\",\"command\":\"y\"}]");
  const auto records = LoadCustomACPAgentsFile(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (CustomACPAgentConfig{"zed", "zed", "z", {"--acp"}, "", ""}));
  EXPECT_EQ(records[1], (CustomACPAgentConfig{"zed", "Second", "y", {}, "", ""}));
}

TEST(CustomAgents, ClientKeyKeepsArgumentBoundaries) {
  EXPECT_EQ(customACPClientKey("my", "/bin/agent", {"a b", "c\"d"}),
            "custom:my|/bin/agent|[\"a b\",\"c\\\"d\"]");
  EXPECT_EQ(customACPClientKey("my", "/bin/agent", {}), "custom:my|/bin/agent|[]");
  EXPECT_NE(customACPClientKey("my", "p", {"a b"}), customACPClientKey("my", "p", {"a", "b"}));
  EXPECT_NE(customACPClientKey("my", "p", {""}), customACPClientKey("my", "p", {}));
}

TEST(CustomAgents, DetectsTheProgram) {
  DetectionCache cache(base::RealClock(), testing::LookPath());
  const std::string onPath = testing::InstallFake("qv-custom-agent", "echo 'custom 1.4.2'");
  const std::string dir = FreshDir("custom-detect");
  const std::string plainFile = dir + "/launcher.cmd";  // not executable: the search skips it
  writeText(plainFile, "x");

  struct Case {
    std::string command;
    DetectedBinary want;
  } cases[] = {
      {"qv-custom-agent", {onPath, "custom 1.4.2"}},
      {onPath, {onPath, "custom 1.4.2"}},
      {plainFile, {plainFile, ""}},
      {dir, {}},  // a folder is never the program
      {"qv-no-such-agent", {}},
      {dir + "/missing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(detectCustomCommand(cache, c.command), c.want) << c.command;
  testing::Uninstall("qv-custom-agent");
}

TEST(CustomAgents, Description) {
  CustomACPAgentConfig c{"ab", "AB", "agent", {}, "", ""};
  EXPECT_EQ(customACPDescription(c), "自定义标准 ACP Agent (agent )");
  c.args = {"--acp", "x y"};
  EXPECT_EQ(customACPDescription(c), "自定义标准 ACP Agent (agent --acp x y)");
  c.description = "  Mine \n";
  EXPECT_EQ(customACPDescription(c), "Mine");
}

}  // namespace
}  // namespace quorvane::provider
