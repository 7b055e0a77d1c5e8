// Antigravity's summary database (read only) and the two values of its rows that need reading:
// the workspace URIs and the last-modified time.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timing.h"
#include "base/strings.h"
#include "discovery/antigravity/antigravity_internal.h"
#include "discovery/text.h"
#include "discovery/texts.h"

namespace quorvane::discovery {
namespace {

constexpr std::string_view kNoProject = texts::kUngrouped;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as a URL's path is decoded: every "%" must begin a two-digit hex escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validEscapes(std::string_view s) { return percentDecode(s).has_value(); }

// The decoded path of a URL reference, or nothing when it does not parse: control characters,
// a bad escape, a bad port, or a colon in the first segment of a reference without a scheme.
// A URL with a scheme and no "/" after it (an opaque URL) has an empty path.
std::optional<std::string> urlPath(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view fragment;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  if (!validEscapes(fragment)) return std::nullopt;
  if (raw.empty()) return std::string();

  std::string_view scheme, rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (later) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with("/")) {
    if (!scheme.empty()) return std::string();  // opaque
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t end = authority.find('/');
    rest = end == std::string_view::npos ? std::string_view() : authority.substr(end);
    authority = authority.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validEscapes(authority.substr(0, at))) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    if (host.starts_with("[")) {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = host.substr(close + 1);
      if (!port.empty() && !port.starts_with(":")) return std::nullopt;
      host = host.substr(0, close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    for (char c : port.substr(port.empty() ? 0 : 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (!validEscapes(host)) return std::nullopt;
  }
  return percentDecode(rest);
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads one column as text; nothing for NULL.
std::optional<std::string> columnText(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  const int n = sqlite3_column_bytes(stmt, col);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<size_t>(n));
}

// A query that runs past its deadline is interrupted: a crafted database (a view over a query
// that never ends, say) must not hold the listing or an opening.
struct Connection {
  sqlite3* db = nullptr;
  std::chrono::steady_clock::time_point deadline;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (db != nullptr) sqlite3_close(db);
  }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (stmt != nullptr) sqlite3_finalize(stmt);
  }
};

// Asked every kAgyProgressSteps steps of the database's program: non-zero ends the query.
int pastDeadline(void* conn) {
  return std::chrono::steady_clock::now() >= static_cast<Connection*>(conn)->deadline ? 1 : 0;
}

// Bounds of everything a statement on the database may build or hold. The defaults let one value
// reach a gigabyte; these stay far above what the summaries need and what their schema uses.
void limitForeignDB(sqlite3* db) {
  static constexpr std::pair<int, int> kLimits[] = {
      {SQLITE_LIMIT_LENGTH, kAgyDBValueBytes},
      {SQLITE_LIMIT_SQL_LENGTH, 1 << 20},
      {SQLITE_LIMIT_EXPR_DEPTH, 100},
      {SQLITE_LIMIT_COMPOUND_SELECT, 20},
      {SQLITE_LIMIT_VDBE_OP, 1'000'000},
      {SQLITE_LIMIT_FUNCTION_ARG, 16},
      {SQLITE_LIMIT_ATTACHED, 0},
      {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000},
      {SQLITE_LIMIT_VARIABLE_NUMBER, 8},
      {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
      {SQLITE_LIMIT_WORKER_THREADS, 0},
  };
  for (const auto& [id, value] : kLimits) sqlite3_limit(db, id, value);
}

// Opens the database read-only by its file name (never as a URI, whatever the path holds).
// Only a regular file is opened: a FIFO in its place would block the open.
bool openSummaryDB(const std::string& brainDir, Connection& conn) {
  std::string path = agySummaryDBPath(brainDir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // This SQLite reads names beginning with "file:" as URIs even without the URI flag.
  if (!path.starts_with("/")) path = "./" + path;
  if (sqlite3_open_v2(path.c_str(), &conn.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return false;
  }
  limitForeignDB(conn.db);
  const auto limit = base::Timing().agySummaryQueryTimeout;
  conn.deadline = std::chrono::steady_clock::now() + limit;
  sqlite3_busy_timeout(conn.db, static_cast<int>(std::min<int64_t>(kAgyBusyTimeoutMillis, limit.count())));
  sqlite3_progress_handler(conn.db, kAgyProgressSteps, pastDeadline, &conn);
  return true;
}

constexpr const char* kListQuery =
    "SELECT conversation_id, title, workspace_uris, status, last_modified_time "
    "FROM conversation_summaries "
    "WHERE parent_conversation_id = '' AND nesting_depth = 0 AND killed = 0 "
    "ORDER BY last_modified_time DESC LIMIT ?1";
constexpr const char* kByIDQuery =
    "SELECT conversation_id, title, workspace_uris, status, last_modified_time "
    "FROM conversation_summaries WHERE conversation_id = ?1 LIMIT 1";

// The rows of a prepared query; false when a step fails (the rows read so far are then
// dropped by the caller). Rows with a NULL among the first four columns, or a column longer
// than kAgyDBColumnBytes, are passed over.
bool readRows(sqlite3_stmt* stmt, std::vector<AgySummaryRow>& out) {
  const base::TimePoint now = base::Now();
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return false;
    bool oversized = false;
    for (int col = 0; col < 5; ++col) oversized |= sqlite3_column_bytes(stmt, col) > kAgyDBColumnBytes;
    if (oversized) continue;
    auto id = columnText(stmt, 0);
    auto title = columnText(stmt, 1);
    auto uris = columnText(stmt, 2);
    auto status = columnText(stmt, 3);
    if (!id || !title || !uris || !status) continue;
    std::optional<std::string> modified;
    if (sqlite3_column_type(stmt, 4) == SQLITE_TEXT) modified = columnText(stmt, 4);
    AgySummaryRow row;
    row.ID = std::move(*id);
    row.Title = std::string(base::TrimSpace(*title));
    AgyWorkspace ws = parseWorkspaceURIs(*uris);
    row.Workdir = std::move(ws.workdir);
    row.ProjectName = std::move(ws.projectName);
    row.Running = *status == kAgyRunningStatus;
    row.UpdatedAt = parseDBTime(modified, now);
    out.push_back(std::move(row));
  }
}

// "2006-01-02 15:04:05[.fraction]" followed by `zone` ("" or "+hh:mm"/"-hh:mm"), read through
// the RFC 3339 reader.
std::optional<base::ZonedTime> spacedTime(std::string_view text, bool withOffset) {
  if (text.size() < 19 || text[10] != ' ') return std::nullopt;
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  std::string_view zone = text.substr(pos);
  if (withOffset) {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  } else if (!zone.empty()) {
    return std::nullopt;
  }
  std::string iso(text);
  iso[10] = 'T';
  if (!withOffset) iso += 'Z';
  auto t = base::ParseRFC3339Zoned(iso);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

std::string agySummaryDBPath(const std::string& brainDir) {
  const std::string parent = std::filesystem::path(brainDir).parent_path().string();
  // The folder of a bare name is ".", built whole: an assignment of the literal reads to g++ 12
  // as an overlapping copy of any size (-Wrestrict).
  return (parent.empty() ? std::string(".") : parent) + "/conversation_summaries.db";
}

AgyWorkspace parseWorkspaceURIs(std::string_view text) {
  const AgyWorkspace none{"", std::string(kNoProject)};
  auto doc = base::ParseJson(text);
  if (!doc || !doc->is_array() || doc->empty()) return none;
  const base::Json& first = doc->front();
  if (!first.is_string()) return none;
  std::string raw;
  try {
    raw = first.get<std::string>();
  } catch (const std::exception&) {
    return none;
  }
  auto path = urlPath(raw);
  if (!path) return none;
  if (auto again = percentDecode(*path)) path = std::move(*again);
  // A NUL would cut the folder short wherever it is handed to the system.
  if (hasNul(*path)) return none;
  std::string dir = std::move(*path);
  if (dir.size() > 2 && dir[0] == '/' && dir[2] == ':') {
    // A drive path ("/c:/Users/me") is a Windows folder: written with backslashes.
    dir.erase(0, 1);
    for (char& c : dir) {
      if (c == '/') c = '\\';
    }
  }
  return AgyWorkspace{dir, projectNameFromPath(dir)};
}

base::ZonedTime parseDBTime(const std::optional<std::string>& text, base::TimePoint now) {
  if (text) {
    if (auto t = base::ParseRFC3339Zoned(*text)) return *t;
    if (auto t = spacedTime(*text, true)) return *t;
    if (auto t = spacedTime(*text, false)) return *t;
  }
  return base::ZonedTime(now);
}

std::vector<AgySummaryRow> queryAntigravitySummaries(const std::string& brainDir, int n) {
  Connection conn;
  if (!openSummaryDB(brainDir, conn)) return {};
  Statement st;
  if (sqlite3_prepare_v2(conn.db, kListQuery, -1, &st.stmt, nullptr) != SQLITE_OK) return {};
  sqlite3_bind_int64(st.stmt, 1, n > 0 ? n : 40);
  std::vector<AgySummaryRow> rows;
  if (!readRows(st.stmt, rows)) return {};
  std::erase_if(rows, [](const AgySummaryRow& r) { return !IsSafeSessionID(r.ID); });
  return rows;
}

std::optional<AgySummaryRow> queryAntigravitySummaryByID(const std::string& brainDir,
                                                         const std::string& id) {
  Connection conn;
  if (!openSummaryDB(brainDir, conn)) return std::nullopt;
  Statement st;
  if (sqlite3_prepare_v2(conn.db, kByIDQuery, -1, &st.stmt, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_text(st.stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  std::vector<AgySummaryRow> rows;
  if (!readRows(st.stmt, rows) || rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace quorvane::discovery
