#pragma once
// Fixtures of the Antigravity and artifact tests: a brain directory in a temporary folder,
// transcripts written line by line, file times set by hand, and a summary database made with
// SQLite itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "discovery/antigravity/antigravity_internal.h"
#include "testing/temp_dir.h"

namespace quorvane::discovery::agytest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void writeFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline void appendFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

// Sets a file's change time (links not followed).
inline void setMtime(const std::string& path, base::TimePoint t) {
  const auto ns = base::UnixNanos(t);
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One transcript line.
inline std::string rec(std::string_view type, std::string_view content, std::string_view model = "",
                       std::string_view createdAt = "2026-03-01T10:00:00+08:00") {
  base::Json j = base::Json::object();
  j["type"] = type;
  j["content"] = content;
  if (!model.empty()) j["model"] = model;
  j["created_at"] = createdAt;
  return base::EncodeJson(j) + "\n";
}
inline std::string userLine(std::string_view request, std::string_view model = "") {
  return rec("USER_INPUT", "<context>ide</context>\n<USER_REQUEST>\n" + std::string(request) +
                               "\n</USER_REQUEST>",
             model);
}

// A database row; nullopt writes NULL.
struct Row {
  std::optional<std::string> id;
  std::optional<std::string> title = "";
  std::optional<std::string> uris = "[]";
  std::optional<std::string> status = "CASCADE_RUN_STATUS_IDLE";
  std::string modifiedSQL = "'2026-03-01T10:00:00Z'";  // an SQL literal: text, number, NULL
  std::string parent = "";
  int depth = 0;
  int killed = 0;
};

inline void execSQL(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "") << "\n" << sql;
}

inline std::string sqlText(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  char* q = sqlite3_mprintf("%Q", v->c_str());
  std::string out(q);
  sqlite3_free(q);
  return out;
}

class BrainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    brain_ = root_ + "/antigravity/brain";
    fs::create_directories(brain_);
  }

  std::string sessionDir(const std::string& id) const { return brain_ + "/" + id; }
  std::string transcript(const std::string& id) const {
    return agyTranscriptPath(sessionDir(id));
  }
  std::string dbPath() const { return agySummaryDBPath(brain_); }

  void writeTranscript(const std::string& id, std::string_view lines) {
    writeFile(transcript(id), lines);
  }

  // Creates the summary database with Antigravity's columns (and one it has that is not read).
  void makeDB(std::initializer_list<Row> rows, const std::string& journal = "DELETE") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    execSQL(db, "PRAGMA journal_mode=" + journal);
    execSQL(db,
            "CREATE TABLE IF NOT EXISTS conversation_summaries (conversation_id TEXT PRIMARY KEY,"
            " title TEXT, workspace_uris TEXT, status TEXT, last_modified_time DATETIME,"
            " parent_conversation_id TEXT, nesting_depth INTEGER, killed INTEGER, extra BLOB)");
    for (const Row& r : rows) insertRow(db, r);
    sqlite3_close(db);
  }
  static std::string insertSQL(const Row& r) {
    return "INSERT INTO conversation_summaries VALUES (" + sqlText(r.id) + "," + sqlText(r.title) +
           "," + sqlText(r.uris) + "," + sqlText(r.status) + "," + r.modifiedSQL + "," +
           sqlText(r.parent) + "," + std::to_string(r.depth) + "," + std::to_string(r.killed) +
           ",NULL)";
  }
  static void insertRow(sqlite3* db, const Row& r) { execSQL(db, insertSQL(r)); }

  testing::TempDir tmp_{"qv-agy"};
  std::string root_, brain_;
};

}  // namespace quorvane::discovery::agytest
