#include "discovery/claude_history.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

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
  base::Json json;
  LineFields f;
  if (!parseLine(line, /*withSessionId=*/false, /*withTimestamp=*/true, json, f)) return;
  if (session_.cwd.empty() && !f.cwd.empty()) session_.cwd = std::move(f.cwd);
  if (std::string model = sanitizeClaudeModel(f.model); !model.empty()) {
    session_.model = std::move(model);
  }
  const bool user = f.type == "user";
  if (!user && f.type != "assistant") return;

  ClaudeBlocks blocks;
  if (f.content != nullptr) blocks = extractClaudeBlocks(*f.content);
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

ClaudeHeader ScanClaudeHeader(std::string_view bytes, std::string fileId) {
  ClaudeHeaderScanner scanner(std::move(fileId));
  size_t given = 0;
  LineSplitter split(kClaudeHeaderLineMax, [&](const discovery::Line& line) {
    return scanner.Line(line.text) && ++given < kClaudeHeaderLines;
  });
  if (split.Feed(bytes)) split.Finish();
  return scanner.header();
}

ClaudeSession ScanClaudeSession(std::string_view bytes, base::ZonedTime readAt) {
  ClaudeSessionScanner scanner(readAt);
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

ClaudeSession parseClaudeSession(const std::string& path) {
  auto file = OpenFile::Open(path);
  if (!file) return {};
  ClaudeSessionScanner scanner{base::ZonedTime(base::Now())};
  LineReadOptions opt;
  opt.maxLine = kClaudeSessionLineMax;
  ForEachLine(*file, opt, [&](const discovery::Line& line) {
    scanner.Line(line.text);
    return true;
  });
  return std::move(scanner).Finish();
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
      std::shared_lock lock(mu_);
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
        std::unique_lock lock(mu_);
        headers_[f.path] = CachedHeader{*opened, header};
      }
    }
    if (header.id.empty() || header.title.empty() || !IsSafeSessionID(header.id)) continue;
    {
      std::unique_lock lock(mu_);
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

base::Result<SessionDetail> ClaudeIndex::Load(const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  auto lookup = [&]() -> std::string {
    std::shared_lock lock(mu_);
    auto it = byID_.find(id);
    return it == byID_.end() ? std::string() : it->second;
  };
  std::string path = lookup();
  if (path.empty()) {
    List(kLoadListLimit);
    path = lookup();
  }
  if (path.empty()) return base::Fail("claude session not found", base::ErrorKind::kNotFound);
  auto st = StatPath(path);
  if (!st) return base::Fail(st.error());

  ClaudeSession parsed = parseClaudeSession(path);
  SessionDetail d;
  d.ID = std::string(kClaudePrefix) + id;
  d.ProviderID = "claude";
  d.ProjectName = projectNameFromPath(parsed.cwd);
  d.Title = parsed.title.empty() ? fallbackTitle(id) : std::move(parsed.title);
  d.Workdir = std::move(parsed.cwd);
  d.Model = std::move(parsed.model);
  d.Running = recentlyChanged(st->mtime, base::Now());
  d.RemoteSessionID = id;
  d.Source = "local";
  d.UpdatedAt = base::ZonedTime(st->mtime);
  d.Messages = std::move(parsed.messages);
  return d;
}

std::shared_ptr<ClaudeIndex> NewClaudeIndex(const std::string& root) {
  if (!root.empty()) return std::make_shared<ClaudeIndex>(root);
  auto home = platform::HomeDir();
  return std::make_shared<ClaudeIndex>(home ? *home + "/.claude/projects" : ".claude/projects");
}

}  // namespace quorvane::discovery
