#include "discovery/dsh_parse.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "discovery/dsh_zstd.h"
#include "discovery/json_scan.h"
#include "discovery/text.h"

namespace quorvane::discovery {
namespace {

constexpr size_t kReadChunk = 64 << 10;

// The member `key` of an object, or nullptr when it is missing or null.
const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value that must be an object when present: false for any other type.
bool objectOrAbsent(const base::Json* v) { return v == nullptr || v->is_object(); }

bool readString(const base::Json& o, std::string_view key, std::string* out) {
  auto r = base::JsonString(o, key);
  if (!r) return false;
  *out = std::move(*r);
  return true;
}

bool readInt(const base::Json& o, std::string_view key, int64_t* out) {
  auto r = base::JsonInt(o, key);
  if (!r) return false;
  *out = *r;
  return true;
}

bool carriesText(std::string_view type) {
  return type.empty() || type == "text" || type == "output_text";
}

// The event's top-level keys, each of the type the format gives it.
struct DshEvent {
  std::string type, id, cwd;
  int64_t createdAt = 0, time = 0, delegationDepth = 0;
  const base::Json* data = nullptr;
};

bool readEvent(const base::Json& j, DshEvent* ev) {
  if (!j.is_object()) return false;
  if (!readString(j, "type", &ev->type) || !readString(j, "id", &ev->id) ||
      !readString(j, "cwd", &ev->cwd) || !readInt(j, "createdAt", &ev->createdAt) ||
      !readInt(j, "time", &ev->time) || !readInt(j, "delegationDepth", &ev->delegationDepth)) {
    return false;
  }
  ev->data = member(j, "data");
  return true;
}

void raiseTime(DshFileState& st, int64_t ms) {
  base::ZonedTime t;
  if (ms > 0 && unixMillisTime(ms, &t) && t > st.updatedAt) st.updatedAt = t;
}

// The time of a message: its event's own when it has one, else the session's so far.
base::ZonedTime messageTime(const DshFileState& st, int64_t ms) {
  base::ZonedTime t;
  if (ms >= 1 && unixMillisTime(ms, &t)) return t;
  return st.updatedAt;
}

void addMessage(DshFileState& st, std::string id, std::string_view role, std::string text,
                int64_t ms) {
  ++st.counter;
  store::Message m;
  m.ID = id.empty() ? fmt::format("dsh_{}_{}", role == "user" ? "u" : "a", st.counter)
                    : std::move(id);
  m.Role = std::string(role);
  m.Content = std::move(text);
  m.CreatedAt = messageTime(st, ms);
  if (st.page) {
    st.page->Add(std::move(m));
  } else {
    st.messages.push_back(std::move(m));
  }
}

void onUserMessage(DshFileState& st, const DshEvent& ev) {
  if (ev.data == nullptr) return;
  const base::Json& d = *ev.data;
  if (!d.is_object()) return;
  std::string id;
  std::vector<TextPart> parts;
  std::string kind;
  const base::Json* source = member(d, "source");
  if (!readString(d, "id", &id) || !readTextParts(member(d, "content"), &parts) ||
      !objectOrAbsent(source) || (source != nullptr && !readString(*source, "kind", &kind))) {
    return;
  }
  if (kind == "user-approval" || kind == "system") return;
  std::string text = joinDshTextParts(parts);
  if (text.empty()) return;
  if (st.firstUserLine.empty()) st.firstUserLine = text.substr(0, text.find('\n'));
  if (st.wantMessages) addMessage(st, std::move(id), "user", std::move(text), ev.time);
}

void onAssistantMessage(DshFileState& st, const DshEvent& ev) {
  if (!st.wantMessages || ev.data == nullptr || !ev.data->is_object()) return;
  const base::Json* message = member(*ev.data, "message");
  if (!objectOrAbsent(message)) return;
  std::vector<TextPart> parts;
  if (message != nullptr && !readTextParts(member(*message, "content"), &parts)) return;
  std::string text = joinDshTextParts(parts);
  if (text.empty()) return;
  addMessage(st, std::string(), "assistant", std::move(text), ev.time);
}

// A payload's text field, trimmed; empty when the payload does not read.
std::string payloadText(const base::Json* data, std::string_view key,
                        std::string_view alsoString = {}) {
  if (data == nullptr || !data->is_object()) return {};
  std::string value, other;
  if (!readString(*data, key, &value)) return {};
  if (!alsoString.empty() && !readString(*data, alsoString, &other)) return {};
  return std::string(base::TrimSpace(value));
}

// A listing's reading of one line without building a tree: the event's top-level keys are
// checked and the line is applied when nothing below them is needed (answers, tool output,
// user messages once the first line is known). False when the line needs the full parse.
bool applyListedLine(DshFileState& st, std::string_view line) {
  static constexpr std::string_view kNames[] = {"type", "id", "cwd", "createdAt", "time",
                                                "delegationDepth"};
  ScanValue v[std::size(kNames)];
  // Not JSON, or not an object: the full parse changes nothing either.
  if (!ScanJsonObject(line, kNames, v)) return true;
  DshEvent ev;
  if (!ScanString(v[0], &ev.type) || !ScanString(v[1], &ev.id) || !ScanString(v[2], &ev.cwd) ||
      !ScanInt(v[3], &ev.createdAt) || !ScanInt(v[4], &ev.time) ||
      !ScanInt(v[5], &ev.delegationDepth)) {
    return true;
  }
  if (ev.type == "session/title" || ev.type == "model/selection" ||
      (ev.type == "user/message" && st.firstUserLine.empty())) {
    return false;
  }
  raiseTime(st, ev.time);
  if (ev.type == "session") {
    if (ev.delegationDepth > 0) {
      st.skip = true;
      return true;
    }
    if (!ev.id.empty()) st.sessionId = ev.id;
    if (!ev.cwd.empty()) st.workdir = ev.cwd;
    if (ev.createdAt >= 1) raiseTime(st, ev.createdAt);
  }
  return true;
}

}  // namespace

bool unixMillisTime(int64_t ms, base::ZonedTime* out) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms > kMax || ms < -kMax) return false;
  *out = base::ZonedTime::Local(base::FromUnixMillis(ms));
  return true;
}

bool readTextParts(const base::Json* value, std::vector<TextPart>* out) {
  out->clear();
  if (value == nullptr) return true;
  if (!value->is_array()) return false;
  for (const base::Json& item : *value) {
    if (item.is_null()) {
      out->push_back({});
      continue;
    }
    if (!item.is_object()) return false;
    TextPart p;
    if (!readString(item, "type", &p.type) || !readString(item, "text", &p.text)) return false;
    out->push_back(std::move(p));
  }
  return true;
}

std::string joinDshTextParts(const std::vector<TextPart>& parts) {
  std::string out;
  for (const TextPart& p : parts) {
    if (!carriesText(p.type)) continue;
    std::string_view t = base::TrimSpace(p.text);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return std::string(base::TrimSpace(out));
}

void parseDshLine(DshFileState& st, std::string_view line) {
  if (!st.wantMessages && applyListedLine(st, line)) return;
  auto parsed = base::ParseJson(line);
  if (!parsed) return;
  DshEvent ev;
  if (!readEvent(*parsed, &ev)) return;
  raiseTime(st, ev.time);
  if (ev.type == "session") {
    if (ev.delegationDepth > 0) {
      st.skip = true;
      return;
    }
    if (!ev.id.empty()) st.sessionId = ev.id;
    if (!ev.cwd.empty()) st.workdir = ev.cwd;
    if (ev.createdAt >= 1) raiseTime(st, ev.createdAt);
  } else if (ev.type == "user/message") {
    onUserMessage(st, ev);
  } else if (ev.type == "assistant/message") {
    onAssistantMessage(st, ev);
  } else if (ev.type == "session/title") {
    if (std::string t = payloadText(ev.data, "title"); !t.empty()) st.title = std::move(t);
  } else if (ev.type == "model/selection") {
    if (std::string m = payloadText(ev.data, "model", "reasoningEffort"); !m.empty()) {
      st.model = std::move(m);
    }
  }
}

SessionSummary dshSummary(const DshFileState& st) {
  SessionSummary s;
  s.ID = std::string(kDshPrefix) + st.sessionId;
  s.ProviderID = "dsh";
  s.ProjectName = projectBaseName(st.workdir, "DeepSeek");
  const std::string& title = !st.title.empty()           ? st.title
                             : !st.firstUserLine.empty() ? st.firstUserLine
                                                         : std::string("DeepSeek 会话");
  s.Title = trimRunes(title, 64);
  s.Workdir = st.workdir;
  s.Model = st.model;
  s.RemoteSessionID = st.sessionId;
  s.Source = "dsh";
  s.UpdatedAt = st.updatedAt;
  return s;
}

base::Result<DshFileResult> parseDshFile(const std::string& path, bool wantMessages,
                                         size_t maxLine) {
  DshReadOptions opt;
  opt.wantMessages = wantMessages;
  opt.maxLine = maxLine;
  return parseDshFile(path, opt);
}

base::Result<DshFileResult> parseDshFile(const std::string& path, const DshReadOptions& opt) {
  auto file = OpenFile::Open(path);
  if (!file) return base::Fail(file.error());
  // Messages are read only from a log that stays within the bound: counted first, keeping
  // nothing, so that an oversized one fails before its lines are parsed.
  if (opt.wantMessages) {
    auto decoded = ZstdDecodedSize(*file, opt.maxDecoded);
    if (!decoded) return base::Fail(decoded.error());
    if (*decoded > opt.maxDecoded) return std::unexpected(HistoryTooLarge());
  }
  DshFileState st;
  st.wantMessages = opt.wantMessages;
  if (opt.wantMessages && opt.page) st.page.emplace(*opt.page);
  st.sessionId = std::filesystem::path(path).parent_path().filename().string();
  st.updatedAt = base::ZonedTime(file->stat().mtime);

  auto decoder = ZstdLineDecoder::Create(opt.maxLine, [&st](const Line& line) {
    std::string_view text = base::TrimSpace(line.text);
    if (!text.empty()) parseDshLine(st, text);
    return !st.skip;
  });
  if (!decoder) return base::Fail(decoder.error());
  (*decoder)->StopAfter(opt.maxDecoded);

  // The bytes the open's fstat saw, so that the stored stat describes what was read.
  const int64_t size = file->stat().size;
  for (int64_t offset = 0; offset < size;) {
    auto chunk = file->ReadAt(offset, static_cast<size_t>(std::min<int64_t>(kReadChunk, size - offset)));
    if (!chunk || chunk->empty()) break;
    offset += static_cast<int64_t>(chunk->size());
    if (!(*decoder)->Feed(*chunk)) break;
  }
  (*decoder)->Finish();
  // The log changed in place between the count and the reading.
  if (opt.wantMessages && (*decoder)->cut()) return std::unexpected(HistoryTooLarge());

  DshFileResult out;
  out.stat = file->stat();
  if (st.skip) {
    out.skip = true;
    return out;
  }
  out.summary = dshSummary(st);
  if (st.page) {
    out.totalMessages = st.page->total();
    out.messages = std::move(*st.page).Take(&out.range);
  } else if (opt.wantMessages) {
    out.totalMessages = st.messages.size();
    out.range = PageRange{0, st.messages.size()};
    out.messages = std::move(st.messages);
  }
  return out;
}

}  // namespace quorvane::discovery
