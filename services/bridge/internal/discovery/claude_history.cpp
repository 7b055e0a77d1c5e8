#include "discovery/claude_history.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/strings.h"
#include "discovery/text.h"
#include "discovery/tool_summary.h"
#include "discovery/walk.h"
#include "platform/dirs.h"

namespace quorvane::discovery {
namespace {

constexpr int kWalkDepth = 6;
constexpr size_t kTitleLimit = 36;
constexpr size_t kPendingThinkingMax = 4096;  // bytes; one addition may pass it
constexpr size_t kPendingStepsMax = 24;
constexpr size_t kThoughtLimit = 2400;  // code points
constexpr int kFilesPerRow = 3;
constexpr int kLoadListLimit = 80;
constexpr auto kRunningWindow = std::chrono::seconds(20);

// The keys of one line that a read uses. A line that is no object, or whose used keys hold
// values of another type, is passed over by that read.
struct LineFields {
  std::string type;
  std::string sessionId;
  std::string cwd;
  std::string timestamp;
  std::string model;
  const base::Json* content = nullptr;  // message.content, when present and not null
};

bool readText(const base::Json& object, std::string_view key, std::string& out) {
  auto v = base::JsonString(object, key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool readLine(const base::Json& j, bool withSessionId, bool withTimestamp, LineFields& out) {
  if (!j.is_object()) return false;
  if (!readText(j, "type", out.type) || !readText(j, "cwd", out.cwd)) return false;
  if (withSessionId && !readText(j, "sessionId", out.sessionId)) return false;
  if (withTimestamp && !readText(j, "timestamp", out.timestamp)) return false;
  auto msg = j.find("message");
  if (msg == j.end() || msg->is_null()) return true;
  if (!msg->is_object()) return false;
  if (!readText(*msg, "model", out.model)) return false;
  auto content = msg->find("content");
  if (content != msg->end() && !content->is_null()) out.content = &*content;
  return true;
}

bool parseLine(std::string_view line, bool withSessionId, bool withTimestamp, base::Json& json,
               LineFields& out) {
  if (base::TrimSpace(line).empty()) return false;
  auto parsed = base::ParseJson(line);
  if (!parsed) return false;
  json = std::move(*parsed);
  return readLine(json, withSessionId, withTimestamp, out);
}

bool allKnown(const ClaudeHeader& h) {
  return !h.id.empty() && !h.cwd.empty() && !h.title.empty() && !h.model.empty();
}

// "<id>.jsonl" -> "<id>".
std::string fileIdOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base::EndsWith(name, ".jsonl")) name.remove_suffix(6);
  return std::string(name);
}

// "Claude " and the id's first 8 bytes, never splitting a character.
std::string fallbackTitle(std::string_view id) {
  size_t n = std::min<size_t>(8, id.size());
  while (n > 0 && n < id.size() && (static_cast<unsigned char>(id[n]) & 0xC0) == 0x80) --n;
  return "Claude " + std::string(id.substr(0, n));
}

bool recentlyChanged(base::TimePoint mtime, base::TimePoint now) {
  return now - mtime < kRunningWindow;
}


// What one line gives the full read: its keys, and the blocks of its content when it is a
// "user" or "assistant" line.
struct SessionLine {
  std::string type;
  std::string cwd;
  std::string timestamp;
  std::string model;
  ClaudeBlocks blocks;
};

// The library reader of one line for the full read; false for a line that is passed over.
bool treeSessionLine(std::string_view line, SessionLine& out) {
  base::Json json;
  LineFields f;
  if (!parseLine(line, /*withSessionId=*/false, /*withTimestamp=*/true, json, f)) return false;
  out.type = std::move(f.type);
  out.cwd = std::move(f.cwd);
  out.timestamp = std::move(f.timestamp);
  out.model = std::move(f.model);
  if ((out.type == "user" || out.type == "assistant") && f.content != nullptr) {
    out.blocks = extractClaudeBlocks(*f.content);
  }
  return true;
}

// The fast reader: a validating parse of the line into a flat tape, then a walk over the members
// the read uses. It answers only where it is sure to agree with the library reader above (the
// same checks as ScanJsonObject's fast path, and tool inputs whose summary comes from a keyed
// text); any other line is left to that reader.
enum class FastLine : uint8_t { kRead, kPassedOver, kUndecided };

// Lines longer than this are parsed by a parser of their own, freed after the line, rather than
// the thread's, which keeps its largest: the tape costs about 13 bytes per input byte.
constexpr size_t kFastThreadLineMax = size_t{1} << 20;
constexpr size_t kFastMinCapacity = size_t{64} << 10;
constexpr size_t kFastMaxDepth = 512;  // as base::ParseJson

struct FastParser {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> buffer;  // the line, copied, then SIMDJSON_PADDING zero bytes
  size_t capacity = 0;
};

FastParser& threadParser() {
  thread_local FastParser p;
  return p;
}

bool parseInto(FastParser& p, std::string_view text, simdjson::dom::element& root) {
  if (p.capacity < text.size() || p.buffer == nullptr) {
    const size_t capacity = std::max({kFastMinCapacity, text.size(), p.capacity * 2});
    if (p.parser.allocate(capacity, kFastMaxDepth) != simdjson::SUCCESS) return false;
    p.buffer = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    p.capacity = capacity;
  }
  std::memcpy(p.buffer.get(), text.data(), text.size());
  std::memset(p.buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return p.parser.parse(p.buffer.get(), text.size(), /*realloc_if_needed=*/false).get(root) ==
         simdjson::SUCCESS;
}

// The last value of member `key` (a repeated member counts with its last value, as in a tree).
std::optional<simdjson::dom::element> lastMember(simdjson::dom::object object,
                                                 std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// As readText: absent or null reads as "", a text as itself, anything else fails.
bool fastText(const std::optional<simdjson::dom::element>& v, std::string& out) {
  out.clear();
  if (!v || v->is_null()) return true;
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s.data(), s.size());
  return true;
}

// Whether readText would accept the value (absent, null or a text).
bool textOrNothing(const std::optional<simdjson::dom::element>& v) {
  return !v || v->is_null() || v->is_string();
}

// The summary of a tool's input when a keyed text gives it; nothing when the input's JSON text
// would decide (another kind of value, or no key given).
std::optional<std::string> fastToolSummary(simdjson::dom::element input) {
  simdjson::dom::object object;
  if (input.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  for (std::string_view key : kToolSummaryKeys) {
    const auto v = lastMember(object, key);
    if (!v || v->is_null()) continue;
    std::string_view text;
    if (v->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    if (std::string summary = summarizeToolValue(text); !summary.empty()) return summary;
  }
  return std::nullopt;
}

// extractClaudeBlocks over the tape; false when the library reader must decide. Without
// `summaries` the tool steps carry no summary, and the input never leaves a line undecided.
bool fastBlocks(simdjson::dom::element content, bool summaries, ClaudeBlocks& out) {
  out = {};
  std::string_view plain;
  if (content.get_string().get(plain) == simdjson::SUCCESS) {
    out.text = cleanText(plain);
    return true;
  }
  simdjson::dom::array list;
  if (content.get_array().get(list) != simdjson::SUCCESS) return true;
  std::vector<std::string_view> texts;
  std::vector<std::string_view> thinking;
  std::string type, name;
  // Views into the tape, which outlives their use here.
  auto view = [](const std::optional<simdjson::dom::element>& v) {
    std::string_view s;
    if (v && v->get_string().get(s) == simdjson::SUCCESS) return s;
    return std::string_view();
  };
  for (simdjson::dom::element block : list) {
    if (block.is_null()) continue;
    simdjson::dom::object object;
    if (block.get_object().get(object) != simdjson::SUCCESS) {
      out = {};
      return true;
    }
    std::optional<simdjson::dom::element> vType, vText, vThink, vName, vInput;
    for (simdjson::dom::key_value_pair field : object) {
      if (field.key == "type") {
        vType = field.value;
      } else if (field.key == "text") {
        vText = field.value;
      } else if (field.key == "thinking") {
        vThink = field.value;
      } else if (field.key == "name") {
        vName = field.value;
      } else if (field.key == "input") {
        vInput = field.value;
      }
    }
    if (!fastText(vType, type) || !fastText(vName, name) || !textOrNothing(vText) ||
        !textOrNothing(vThink)) {
      out = {};
      return true;
    }
    if (type == "text") {
      const std::string_view t = base::TrimSpace(view(vText));
      if (!t.empty()) texts.push_back(t);
    } else if (type == "thinking") {
      std::string_view t = base::TrimSpace(view(vThink));
      if (t.empty()) t = base::TrimSpace(view(vText));
      if (!t.empty()) thinking.push_back(t);
    } else if (type == "tool_use") {
      store::ToolStep step;
      step.ToolName = toolStepName(name);
      if (summaries && vInput && !vInput->is_null()) {
        auto summary = fastToolSummary(*vInput);
        if (!summary) return false;
        step.Summary = std::move(*summary);
      }
      out.toolSteps.push_back(std::move(step));
    }
  }
  auto join = [](const std::vector<std::string_view>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += parts[i];
    }
    return joined;
  };
  out.text = cleanText(join(texts));
  out.thinking = join(thinking);
  return true;
}

FastLine fastSessionLineIn(FastParser& p, std::string_view text, bool summaries,
                           SessionLine& out) {
  simdjson::dom::element root;
  if (!parseInto(p, text, root)) return FastLine::kUndecided;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return FastLine::kPassedOver;
  std::optional<simdjson::dom::element> vType, vCwd, vTime, vMessage;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == "type") {
      vType = field.value;
    } else if (field.key == "cwd") {
      vCwd = field.value;
    } else if (field.key == "timestamp") {
      vTime = field.value;
    } else if (field.key == "message") {
      vMessage = field.value;
    }
  }
  if (!fastText(vType, out.type) || !fastText(vCwd, out.cwd) ||
      !fastText(vTime, out.timestamp)) {
    return FastLine::kPassedOver;
  }
  out.model.clear();
  out.blocks = {};
  if (!vMessage || vMessage->is_null()) return FastLine::kRead;
  simdjson::dom::object message;
  if (vMessage->get_object().get(message) != simdjson::SUCCESS) return FastLine::kPassedOver;
  std::optional<simdjson::dom::element> vModel, vContent;
  for (simdjson::dom::key_value_pair field : message) {
    if (field.key == "model") {
      vModel = field.value;
    } else if (field.key == "content") {
      vContent = field.value;
    }
  }
  if (!fastText(vModel, out.model)) return FastLine::kPassedOver;
  if ((out.type == "user" || out.type == "assistant") && vContent && !vContent->is_null() &&
      !fastBlocks(*vContent, summaries, out.blocks)) {
    return FastLine::kUndecided;
  }
  return FastLine::kRead;
}

FastLine fastSessionLine(std::string_view text, bool summaries, SessionLine& out) {
  if (base::TrimSpace(text).empty()) return FastLine::kPassedOver;
  // The library parser skips a leading byte-order mark and stops at a NUL byte; this one does
  // neither.
  if (static_cast<unsigned char>(text.front()) == 0xEF) return FastLine::kUndecided;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return FastLine::kUndecided;
  try {
    if (text.size() <= kFastThreadLineMax) {
      return fastSessionLineIn(threadParser(), text, summaries, out);
    }
    FastParser own;
    return fastSessionLineIn(own, text, summaries, out);
  } catch (const std::exception&) {
    return FastLine::kUndecided;  // out of memory, most likely; the library reader decides
  }
}

// One line of the full read; false for a line that is passed over. Without `summaries` the
// tool steps carry no summary (the message map needs only the texts).
bool sessionLine(std::string_view line, bool treeOnly, bool summaries, SessionLine& f) {
  if (treeOnly) return treeSessionLine(line, f);
  switch (fastSessionLine(line, summaries, f)) {
    case FastLine::kRead: return true;
    case FastLine::kPassedOver: return false;
    case FastLine::kUndecided: break;
  }
  f = SessionLine{};
  return treeSessionLine(line, f);
}

// The working directory (the first given) and the model (the last kept) of the lines read.
void takeSessionKeys(SessionLine& f, std::string& cwd, std::string& model) {
  if (cwd.empty() && !f.cwd.empty()) cwd = std::move(f.cwd);
  if (std::string m = sanitizeClaudeModel(f.model); !m.empty()) model = std::move(m);
}

// Bytes a parsed session holds, roughly: what the cache counts.
size_t sessionBytes(const ClaudeSession& s) {
  size_t n = sizeof(ClaudeSession) + s.cwd.size() + s.title.size() + s.model.size();
  for (const auto& m : s.messages) {
    n += sizeof(store::Message) + m.ID.size() + m.Role.size() + m.Content.size() +
         m.Thought.size();
    for (const auto& step : m.ToolSteps) {
      n += sizeof(store::ToolStep) + step.ToolName.size() + step.Summary.size();
    }
  }
  return n;
}

}  // namespace

std::string sanitizeClaudeModel(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  if (t.front() == '<' && t.back() == '>') return {};
  return std::string(t);
}

ClaudeBlocks extractClaudeBlocks(const base::Json& content) {
  ClaudeBlocks out;
  if (content.is_string()) {
    out.text = cleanText(content.get_ref<const std::string&>());
    return out;
  }
  if (!content.is_array()) return out;
  std::vector<std::string> texts;
  std::vector<std::string> thinking;
  for (const auto& block : content) {
    if (block.is_null()) continue;
    if (!block.is_object()) return {};
    std::string type, text, think, name;
    if (!readText(block, "type", type) || !readText(block, "text", text) ||
        !readText(block, "thinking", think) || !readText(block, "name", name)) {
      return {};
    }
    if (type == "text") {
      const std::string_view t = base::TrimSpace(text);
      if (!t.empty()) texts.emplace_back(t);
    } else if (type == "thinking") {
      std::string_view t = base::TrimSpace(think);
      if (t.empty()) t = base::TrimSpace(text);
      if (!t.empty()) thinking.emplace_back(t);
    } else if (type == "tool_use") {
      store::ToolStep step;
      step.ToolName = toolStepName(name);
      auto input = block.find("input");
      if (input != block.end() && !input->is_null()) {
        step.Summary = summarizeToolArgs(
            input->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      }
      out.toolSteps.push_back(std::move(step));
    }
  }
  out.text = cleanText(base::Join(texts, "\n"));
  out.thinking = base::Join(thinking, "\n");
  return out;
}

bool ClaudeHeaderScanner::Line(std::string_view line) {
  base::Json json;
  LineFields f;
  if (!parseLine(line, /*withSessionId=*/true, /*withTimestamp=*/false, json, f)) return true;
  if (!f.sessionId.empty()) header_.id = std::move(f.sessionId);
  if (header_.cwd.empty() && !f.cwd.empty()) header_.cwd = std::move(f.cwd);
  if (std::string model = sanitizeClaudeModel(f.model); !model.empty()) {
    header_.model = std::move(model);
  }
  if (f.type == "user" && header_.title.empty() && f.content != nullptr) {
    const ClaudeBlocks blocks = extractClaudeBlocks(*f.content);
    if (!blocks.text.empty()) header_.title = truncateTitle(blocks.text, kTitleLimit);
  }
  return !allKnown(header_);
}

void ClaudeSessionScanner::Line(std::string_view line) {
  SessionLine f;
  if (!sessionLine(line, treeOnly_, /*summaries=*/true, f)) return;
  takeSessionKeys(f, session_.cwd, session_.model);
  const bool user = f.type == "user";
  if (!user && f.type != "assistant") return;

  ClaudeBlocks& blocks = f.blocks;
  if (user) {
    // The user's own words end the trace. A tool's result comes back as a user line with no
    // text of its own: the turn goes on, and so does its trace.
    if (!blocks.text.empty()) {
      pendingThinking_.clear();
      pendingSteps_.clear();
    }
  } else {
    if (!blocks.thinking.empty() && pendingThinking_.size() < kPendingThinkingMax) {
      if (!pendingThinking_.empty()) pendingThinking_ += '\n';
      pendingThinking_ += blocks.thinking;
    }
    for (auto& step : blocks.toolSteps) {
      if (pendingSteps_.size() >= kPendingStepsMax) break;
      pendingSteps_.push_back(std::move(step));
    }
  }
  if (blocks.text.empty()) return;

  if (user && session_.title.empty()) session_.title = truncateTitle(blocks.text, kTitleLimit);
  store::Message msg;
  msg.ID = "cl_" + std::to_string(++counter_);
  msg.Role = f.type;
  msg.Content = std::move(blocks.text);
  auto created = base::ParseRFC3339Zoned(f.timestamp);
  msg.CreatedAt = created ? *created : readAt_;
  if (!user) {
    msg.Thought = cutWithEllipsis(base::TrimSpace(pendingThinking_), kThoughtLimit);
    msg.ToolSteps = std::move(pendingSteps_);
    pendingThinking_.clear();
    pendingSteps_.clear();
  }
  session_.messages.push_back(std::move(msg));
}

ClaudeSession ClaudeSessionScanner::Finish() && { return std::move(session_); }

void ClaudeMapScanner::Line(const discovery::Line& line) {
  SessionLine f;
  if (!sessionLine(line.text, /*treeOnly=*/false, /*summaries=*/false, f)) return;
  takeSessionKeys(f, map_.cwd, map_.model);
  const bool user = f.type == "user";
  if ((!user && f.type != "assistant") || f.blocks.text.empty()) return;
  if (user && map_.title.empty()) map_.title = truncateTitle(f.blocks.text, kTitleLimit);
  map_.ends.push_back(line.endOffset);
}

ClaudeMessageMap mapClaudeSession(const OpenFile& file) {
  ClaudeMapScanner scanner;
  LineReadOptions opt;
  opt.maxLine = kClaudeSessionLineMax;
  ForEachLine(file, opt, [&](const discovery::Line& line) {
    scanner.Line(line);
    return true;
  });
  return std::move(scanner).Finish();
}

ClaudeMessageMap MapClaudeSession(std::string_view bytes) {
  ClaudeMapScanner scanner;
  LineSplitter split(kClaudeSessionLineMax, [&](const discovery::Line& line) {
    scanner.Line(line);
    return true;
  });
  if (split.Feed(bytes)) split.Finish();
  return std::move(scanner).Finish();
}

size_t messageMapBytes(const ClaudeMessageMap& map) {
  return sizeof(ClaudeMessageMap) + map.cwd.size() + map.title.size() + map.model.size() +
         map.ends.capacity() * sizeof(int64_t);
}

int64_t claudePageBytes(const ClaudeMessageMap& map, PageRange range) {
  range.end = std::min(range.end, map.ends.size());
  if (range.start >= range.end) return 0;
  return map.ends[range.end - 1] - (range.start == 0 ? 0 : map.ends[range.start - 1]);
}

std::vector<store::Message> readClaudePage(const OpenFile& file, const ClaudeMessageMap& map,
                                           PageRange range, base::ZonedTime readAt) {
  range.end = std::min(range.end, map.ends.size());
  if (range.start >= range.end) return {};
  // No trace is pending past a message's line: the read of the page begins there.
  ClaudeSessionScanner scanner(readAt, /*treeOnly=*/false, static_cast<int>(range.start));
  const size_t want = range.end - range.start;
  LineReadOptions opt;
  opt.maxLine = kClaudeSessionLineMax;
  opt.startOffset = range.start == 0 ? 0 : map.ends[range.start - 1];
  opt.dropPartialFirst = false;
  ForEachLine(file, opt, [&](const discovery::Line& line) {
    scanner.Line(line.text);
    return scanner.messages() < want;
  });
  return std::move(scanner).Finish().messages;
}

ClaudeHeader ScanClaudeHeader(std::string_view bytes, std::string fileId) {
  ClaudeHeaderScanner scanner(std::move(fileId));
  size_t given = 0;
  LineSplitter split(kClaudeHeaderLineMax, [&](const discovery::Line& line) {
    return scanner.Line(line.text) && ++given < kClaudeHeaderLines;
  });
  if (split.Feed(bytes)) split.Finish();
  return scanner.header();
}

ClaudeSession ScanClaudeSession(std::string_view bytes, base::ZonedTime readAt, bool treeOnly) {
  ClaudeSessionScanner scanner(readAt, treeOnly);
  LineSplitter split(kClaudeSessionLineMax, [&](const discovery::Line& line) {
    scanner.Line(line.text);
    return true;
  });
  if (split.Feed(bytes)) split.Finish();
  return std::move(scanner).Finish();
}

ClaudeHeader peekClaudeHeader(const std::string& path, std::optional<FileStat>* opened) {
  auto file = OpenFile::Open(path);
  if (!file) return {};
  if (opened != nullptr) *opened = file->stat();
  ClaudeHeaderScanner scanner(fileIdOf(path));
  LineReadOptions opt;
  opt.maxLine = kClaudeHeaderLineMax;
  opt.maxLines = kClaudeHeaderLines;
  ForEachLine(*file, opt, [&](const discovery::Line& line) { return scanner.Line(line.text); });
  return scanner.header();
}

ClaudeSession parseClaudeSession(const std::string& path, FileStat* opened, bool treeOnly) {
  auto file = OpenFile::Open(path);
  if (!file) return {};
  if (opened != nullptr) *opened = file->stat();
  if (file->stat().size > kHistoryReadLimit) {
    ClaudeSession none;
    none.tooLarge = true;
    return none;
  }
  ClaudeSessionScanner scanner{base::ZonedTime(base::Now()), treeOnly};
  LineReadOptions opt;
  opt.maxLine = kClaudeSessionLineMax;
  ForEachLine(*file, opt, [&](const discovery::Line& line) {
    scanner.Line(line.text);
    return true;
  });
  return std::move(scanner).Finish();
}

std::shared_ptr<const ClaudeSession> ClaudeSessionCache::Get(const std::string& path,
                                                             const FileStat& st) {
  if (auto kept = kept_.Find(path, st)) return kept;
  FileStat opened{};
  opened.size = -1;  // stays so when the file cannot be opened
  auto session = std::make_shared<const ClaudeSession>(parseClaudeSession(path, &opened));
  parses_.fetch_add(1);
  // A file that could not be opened is not kept: it may be readable next time without changing
  // its time or size.
  if (opened.size < 0) return session;
  kept_.Put(path, opened, session, sessionBytes(*session));
  return session;
}

ClaudeIndex::ClaudeIndex(std::string root) : root_(std::move(root)) {}

std::vector<SessionSummary> ClaudeIndex::List(int limit) {
  std::vector<WalkEntry> files;
  walkJSONLFiles(root_, kWalkDepth, [&](const WalkEntry& e) {
    if (base::StartsWith(e.name, "agent-") || e.stat.size == 0) return;
    files.push_back(e);
  });
  std::sort(files.begin(), files.end(), [](const WalkEntry& a, const WalkEntry& b) {
    if (a.stat.mtime != b.stat.mtime) return a.stat.mtime > b.stat.mtime;
    return a.path < b.path;
  });
  if (limit > 0 && files.size() > static_cast<size_t>(limit) * kFilesPerRow) {
    files.resize(static_cast<size_t>(limit) * kFilesPerRow);
  }

  const base::TimePoint now = base::Now();
  std::vector<SessionSummary> out;
  for (const auto& f : files) {
    ClaudeHeader header;
    bool cached = false;
    {
      base::ReaderLock lock(mu_);
      if (auto it = headers_.find(f.path);
          it != headers_.end() && it->second.stat.sameVersion(f.stat)) {
        header = it->second.header;
        cached = true;
      }
    }
    if (!cached) {
      // A file that could not be opened is tried again next time.
      std::optional<FileStat> opened;
      header = peekClaudeHeader(f.path, &opened);
      if (opened) {
        base::WriterLock lock(mu_);
        headers_[f.path] = CachedHeader{*opened, header};
      }
    }
    if (header.id.empty() || header.title.empty() || !IsSafeSessionID(header.id)) continue;
    {
      base::WriterLock lock(mu_);
      byID_[header.id] = f.path;
    }
    SessionSummary s;
    s.ID = std::string(kClaudePrefix) + header.id;
    s.ProviderID = "claude";
    s.ProjectName = projectNameFromPath(header.cwd);
    s.Title = std::move(header.title);
    s.Workdir = std::move(header.cwd);
    s.Model = std::move(header.model);
    s.Running = recentlyChanged(f.stat.mtime, now);
    s.RemoteSessionID = std::move(header.id);
    s.Source = "local";
    s.UpdatedAt = base::ZonedTime(f.stat.mtime);
    out.push_back(std::move(s));
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
  }
  return out;
}

base::Result<std::string> ClaudeIndex::pathOf(const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  auto lookup = [&]() -> std::string {
    base::ReaderLock lock(mu_);
    auto it = byID_.find(id);
    return it == byID_.end() ? std::string() : it->second;
  };
  std::string path = lookup();
  if (path.empty()) {
    List(kLoadListLimit);
    path = lookup();
  }
  if (path.empty()) return base::Fail("claude session not found", base::ErrorKind::kNotFound);
  return path;
}

SessionDetail ClaudeIndex::detailOf(const std::string& id, const std::string& cwd,
                                    const std::string& title, const std::string& model,
                                    const FileStat& st) const {
  SessionDetail d;
  d.ID = std::string(kClaudePrefix) + id;
  d.ProviderID = "claude";
  d.ProjectName = projectNameFromPath(cwd);
  d.Title = title.empty() ? fallbackTitle(id) : title;
  d.Workdir = cwd;
  d.Model = model;
  d.Running = recentlyChanged(st.mtime, base::Now());
  d.RemoteSessionID = id;
  d.Source = "local";
  d.UpdatedAt = base::ZonedTime(st.mtime);
  return d;
}

base::Result<SessionDetail> ClaudeIndex::Load(const std::string& id) {
  auto path = pathOf(id);
  if (!path) return std::unexpected(path.error());
  auto st = StatPath(*path);
  if (!st) return base::Fail(st.error());

  if (st->size > kHistoryReadLimit) return std::unexpected(HistoryTooLarge());
  const std::shared_ptr<const ClaudeSession> parsed = sessions_.Get(*path, *st);
  // The file grew past the bound after its stat.
  if (parsed->tooLarge) return std::unexpected(HistoryTooLarge());
  SessionDetail d = detailOf(id, parsed->cwd, parsed->title, parsed->model, *st);
  d.Messages = parsed->messages;
  return d;
}

base::Result<SessionDetail> ClaudeIndex::LoadPage(const std::string& id,
                                                  const PageWindow& window) {
  auto path = pathOf(id);
  if (!path) return std::unexpected(path.error());
  auto st = StatPath(*path);
  if (!st) return base::Fail(st.error());

  // A file that can be examined but not opened gives a session without messages, as Load does.
  auto map = std::make_shared<const ClaudeMessageMap>();
  std::vector<store::Message> page;
  PageRange range;
  if (auto file = OpenFile::Open(*path)) {
    map = messageMap(*path, *file);
    range = ResolvePage(map->ends.size(), window);
    if (claudePageBytes(*map, range) > kHistoryReadLimit) return std::unexpected(HistoryTooLarge());
    page = readClaudePage(*file, *map, range, base::ZonedTime(base::Now()));
  }
  SessionDetail d = detailOf(id, map->cwd, map->title, map->model, *st);
  d.Messages = std::move(page);
  SetPageFields(d, map->ends.size(), range);
  return d;
}

base::Result<SessionDetail> ClaudeIndex::Describe(const std::string& id) {
  auto path = pathOf(id);
  if (!path) return std::unexpected(path.error());
  auto st = StatPath(*path);
  if (!st) return base::Fail(st.error());
  // The message map reads the session's keys as the whole read does (the model is the last one
  // named), holding no message; a file that cannot be opened gives a session without them.
  auto map = std::make_shared<const ClaudeMessageMap>();
  if (auto file = OpenFile::Open(*path)) map = messageMap(*path, *file);
  return detailOf(id, map->cwd, map->title, map->model, *st);
}

std::shared_ptr<const ClaudeMessageMap> ClaudeIndex::messageMap(const std::string& path,
                                                                const OpenFile& file) {
  if (auto kept = maps_.Find(path, file.stat())) return kept;
  auto map = std::make_shared<const ClaudeMessageMap>(mapClaudeSession(file));
  mapReads_.fetch_add(1);
  maps_.Put(path, file.stat(), map, messageMapBytes(*map));
  return map;
}

std::shared_ptr<ClaudeIndex> NewClaudeIndex(const std::string& root) {
  if (!root.empty()) return std::make_shared<ClaudeIndex>(root);
  auto home = platform::HomeDir();
  return std::make_shared<ClaudeIndex>(home ? *home + "/.claude/projects" : ".claude/projects");
}

}  // namespace quorvane::discovery
