// No history lists a session that cannot be opened by its id: every reader gives its ids to the
// one check that the openings use.

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "discovery/claude_history.h"
#include "discovery/codex/codex_history.h"
#include "discovery/dsh_history.h"
#include "discovery/records.h"
#include "discovery/workbuddy_history.h"
#include "testing/temp_dir.h"

namespace quorvane::discovery {
namespace {

namespace fs = std::filesystem;

void writeSessionFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string jsonLine(const base::Json& j) { return j.dump() + "\n"; }

std::string zstdOf(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// One reader: writes the session `id` as file number `n` below `root`, and makes the index.
struct Source {
  std::string_view name;
  std::function<void(const std::string& root, int n, const std::string& id)> write;
  std::function<std::shared_ptr<HistorySource>(const std::string& root)> index;
};

const Source kSources[] = {
    {"claude",
     [](const std::string& root, int n, const std::string& id) {
       const base::Json rec = {{"type", "user"},
                               {"sessionId", id},
                               {"cwd", "/w/app"},
                               {"message", {{"role", "user"}, {"content", "hello"}}}};
       writeSessionFile(root + "/-w-app/file" + std::to_string(n) + ".jsonl", jsonLine(rec));
     },
     [](const std::string& root) { return NewClaudeIndex(root); }},
    {"codex",
     [](const std::string& root, int n, const std::string& id) {
       const base::Json meta = {{"type", "session_meta"},
                                {"payload", {{"id", id}, {"cwd", "/w/app"}, {"source", "cli"}}}};
       const base::Json user = {
           {"type", "response_item"},
           {"payload",
            {{"type", "message"},
             {"role", "user"},
             {"content", {{{"type", "input_text"}, {"text", "hello"}}}}}}};
       writeSessionFile(root + "/2026/03/01/rollout-" + std::to_string(n) + ".jsonl",
                 jsonLine(meta) + jsonLine(user));
     },
     [](const std::string& root) { return NewCodexIndex(root); }},
    {"dsh",
     [](const std::string& root, int n, const std::string& id) {
       const base::Json session = {{"type", "session"}, {"id", id}, {"cwd", "/w/app"}};
       const base::Json user = {{"type", "user/message"},
                                {"data", {{"content", {{{"type", "text"}, {"text", "hello"}}}}}}};
       writeSessionFile(root + "/s" + std::to_string(n) + "/session.v4.jsonl.zstd",
                 zstdOf(jsonLine(session) + jsonLine(user)));
     },
     [](const std::string& root) { return NewDshIndex(root); }},
    {"workbuddy",
     [](const std::string& root, int n, const std::string& id) {
       const base::Json start = {{"type", "session-start"}, {"sessionId", id}, {"cwd", "/w/app"}};
       const base::Json user = {{"type", "message"},
                                {"role", "user"},
                                {"content", {{{"type", "text"}, {"text", "hello"}}}}};
       writeSessionFile(root + "/app/file" + std::to_string(n) + ".jsonl", jsonLine(start) + jsonLine(user));
     },
     [](const std::string& root) { return NewWorkBuddyIndex(root); }},
};

const std::string kBadIDs[] = {
    "../../../etc/passwd",
    "a/b",
    "..",
    std::string("a\0b", 3),
    "line\nbreak",
    "carriage\rreturn",
    "\xe2\x80\xa5\xe2\x80\xa5/x",  // "‥‥/x"
    "back\\slash",
};

TEST(ListedIDsTest, NoHistoryListsAnIDThatCannotBeOpened) {
  for (const Source& src : kSources) {
    testing::TempDir tmp{"qv-ids"};
    const std::string root = tmp.path();
    src.write(root, 0, "good-id");
    int n = 1;
    for (const std::string& bad : kBadIDs) src.write(root, n++, bad);
    auto index = src.index(root);
    std::vector<std::string> listed;
    for (const SessionSummary& s : index->List(0)) listed.push_back(s.RemoteSessionID);
    EXPECT_EQ(listed, std::vector<std::string>{"good-id"}) << src.name;
    EXPECT_TRUE(index->Load("good-id").has_value()) << src.name;
  }
}

}  // namespace
}  // namespace quorvane::discovery
