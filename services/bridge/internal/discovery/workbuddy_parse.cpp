#include "discovery/workbuddy_parse.h"

#include <filesystem>
#include <iterator>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/strings.h"
#include "discovery/dsh_parse.h"
#include "discovery/json_scan.h"
#include "discovery/text.h"

namespace quorvane::discovery {
namespace {

const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

bool readString(const base::Json& o, std::string_view key, std::string* out) {
  auto r = base::JsonString(o, key);
  if (!r) return false;
  *out = std::move(*r);
  return true;
}

// The record's keys, each of the type the format gives it.
struct WorkBuddyRecord {
  std::string type, id, sessionId, cwd, aiTitle, role, model;
  int64_t timestamp = 0;
  const base::Json* content = nullptr;
};

bool readRecord(const base::Json& j, WorkBuddyRecord* r) {
  if (!j.is_object()) return false;
  if (!readString(j, "type", &r->type) || !readString(j, "id", &r->id) ||
      !readString(j, "sessionId", &r->sessionId) || !readString(j, "cwd", &r->cwd) ||
      !readString(j, "aiTitle", &r->aiTitle) || !readString(j, "role", &r->role)) {
    return false;
  }
  auto ts = base::JsonInt(j, "timestamp");
  if (!ts) return false;
  r->timestamp = *ts;
  if (const base::Json* pd = member(j, "providerData"); pd != nullptr) {
    if (!pd->is_object() || !readString(*pd, "model", &r->model)) return false;
  }
  r->content = member(j, "content");
  return true;
}

bool carriesText(std::string_view type) {
  return type.empty() || type == "text" || type == "input_text" || type == "output_text";
}

const RE2& systemReminder() {
  static const RE2 re("(?s)<system-reminder[^>]*>.*?</system-reminder>");
  return re;
}

// A listing's reading of one line without building a tree. False when the line needs the
// full parse: a user message while the first user line is still unknown.
bool applyListedLine(WorkBuddyFileState& st, std::string_view line) {
  static constexpr std::string_view kNames[] = {"type",    "id",   "sessionId", "cwd",
                                                "aiTitle", "role", "timestamp", "providerData"};
  static constexpr ScanInner kInner[] = {{7, "model"}};  // providerData.model
  ScanValue v[std::size(kNames)];
  ScanValue model[std::size(kInner)];
  // Not JSON, or not an object: the full parse passes it over too.
  if (!ScanJsonObject(line, kNames, v, kInner, model)) return true;
  WorkBuddyRecord r;
  if (!ScanString(v[0], &r.type) || !ScanString(v[1], &r.id) || !ScanString(v[2], &r.sessionId) ||
      !ScanString(v[3], &r.cwd) || !ScanString(v[4], &r.aiTitle) || !ScanString(v[5], &r.role) ||
      !ScanInt(v[6], &r.timestamp)) {
    return true;
  }
  switch (v[7].kind) {
    case ScanKind::kAbsent:
    case ScanKind::kNull:
      break;
    case ScanKind::kObject:
      if (!ScanString(model[0], &r.model)) return true;
      break;
    default:
      return true;
  }
  std::string role;
  if (r.type == "message") {
    role = base::ToLowerASCII(base::TrimSpace(r.role));
    if (role == "user" && st.firstUserLine.empty()) return false;
  }
  base::ZonedTime at;
  if (r.timestamp >= 1 && unixMillisTime(r.timestamp, &at) && at > st.updatedAt) {
    st.updatedAt = at;
  }
  if (r.type == "ai-title") {
    if (std::string_view t = base::TrimSpace(r.aiTitle); !t.empty()) st.title = std::string(t);
  } else if (r.type == "reasoning") {
    if (std::string_view m = base::TrimSpace(r.model); !m.empty()) st.model = std::string(m);
  }
  if (!r.sessionId.empty()) st.sessionId = r.sessionId;
  if (!r.cwd.empty()) st.workdir = r.cwd;
  return true;
}

}  // namespace

std::string stripSystemReminders(std::string_view text) {
  if (text.find("<system-reminder") == std::string_view::npos) return std::string(text);
  std::string out(text);
  RE2::GlobalReplace(&out, systemReminder(), "");
  return out;
}

std::string extractWorkBuddyText(const base::Json* content) {
  if (content == nullptr) return {};
  if (content->is_string()) {
    return std::string(base::TrimSpace(stripSystemReminders(content->get_ref<const std::string&>())));
  }
  std::vector<TextPart> parts;
  if (!content->is_array() || !readTextParts(content, &parts)) return {};
  std::string out;
  for (const TextPart& p : parts) {
    if (!carriesText(p.type)) continue;
    std::string t(base::TrimSpace(stripSystemReminders(p.text)));
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return std::string(base::TrimSpace(out));
}

void parseWorkBuddyLine(WorkBuddyFileState& st, std::string_view line) {
  if (!st.wantMessages && applyListedLine(st, line)) return;
  auto parsed = base::ParseJson(line);
  if (!parsed) return;
  WorkBuddyRecord r;
  if (!readRecord(*parsed, &r)) return;
  base::ZonedTime at;
  const bool hasTime = r.timestamp >= 1 && unixMillisTime(r.timestamp, &at);
  if (hasTime && at > st.updatedAt) st.updatedAt = at;

  if (r.type == "ai-title") {
    if (std::string_view t = base::TrimSpace(r.aiTitle); !t.empty()) st.title = std::string(t);
  } else if (r.type == "reasoning") {
    if (std::string_view m = base::TrimSpace(r.model); !m.empty()) st.model = std::string(m);
  } else if (r.type == "message") {
    const std::string role = base::ToLowerASCII(base::TrimSpace(r.role));
    if (role == "user" || role == "assistant") {
      std::string text = extractWorkBuddyText(r.content);
      if (!text.empty()) {
        if (role == "user" && st.firstUserLine.empty()) {
          st.firstUserLine = text.substr(0, text.find('\n'));
        }
        if (st.wantMessages) {
          ++st.counter;
          store::Message m;
          m.ID = r.id.empty() ? fmt::format("wb_{}_{}", role, st.counter) : r.id;
          m.Role = role;
          m.Content = std::move(text);
          m.CreatedAt = hasTime ? at : st.updatedAt;
          st.messages.push_back(std::move(m));
        }
      }
    }
  }
  if (!r.sessionId.empty()) st.sessionId = r.sessionId;
  if (!r.cwd.empty()) st.workdir = r.cwd;
}

base::Result<WorkBuddyFileResult> parseWorkBuddyFile(const std::string& path, bool wantMessages,
                                                     size_t maxLine) {
  auto file = OpenFile::Open(path);
  if (!file) return base::Fail(file.error());
  WorkBuddyFileState st;
  st.wantMessages = wantMessages;
  // The name without its final extension (".jsonl", any case).
  std::string name = std::filesystem::path(path).filename().string();
  st.sessionId = name.substr(0, name.rfind('.'));
  st.updatedAt = base::ZonedTime(file->stat().mtime);

  LineReadOptions opt;
  opt.maxLine = maxLine;
  opt.bufferSize = 64 << 10;
  ForEachLine(*file, opt, [&st](const Line& line) {
    if (!line.text.empty()) parseWorkBuddyLine(st, line.text);
    return true;
  });

  WorkBuddyFileResult out;
  out.stat = file->stat();
  if (st.title.empty() && st.firstUserLine.empty()) {
    out.skip = true;
    return out;
  }
  SessionSummary& s = out.summary;
  s.ID = std::string(kWorkBuddyPrefix) + st.sessionId;
  s.ProviderID = "workbuddy";
  s.ProjectName = projectBaseName(st.workdir, "WorkBuddy");
  s.Title = trimRunes(!st.title.empty() ? st.title : st.firstUserLine, 64);
  s.Workdir = st.workdir;
  s.Model = st.model;
  s.RemoteSessionID = st.sessionId;
  s.Source = "workbuddy";
  s.UpdatedAt = st.updatedAt;
  if (wantMessages) out.messages = std::move(st.messages);
  return out;
}

}  // namespace quorvane::discovery
