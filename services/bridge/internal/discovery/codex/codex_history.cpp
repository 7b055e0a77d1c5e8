#include "discovery/codex/codex_history.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_set>

#include <re2/re2.h>

#include "base/strings.h"
#include "discovery/codex/codex_record.h"
#include "discovery/text.h"
#include "discovery/walk.h"
#include "platform/dirs.h"

namespace quorvane::discovery {
namespace {

constexpr std::chrono::seconds kRunningWindow{25};
constexpr size_t kTitleLimit = 36;

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The opening tag that a context block begins with: "<name attr...>".
const RE2& openingTagPattern() {
  static const RE2 re(R"(^<([a-zA-Z][a-zA-Z0-9_:-]{1,64})(?:\s[^>]*)?>)");
  return re;
}

// The user's text of a "UserMessage" item as the agent's own event log records it.
std::string userItemText(const base::Json& item) {
  std::string type;
  if (!item.is_object() || !codexText(item, "type", type) || type != "UserMessage") return {};
  std::string built;
  bool ok = codexTextParts(item, "content", [&](std::string_view part) {
    const std::string_view t = base::TrimSpace(part);
    if (isCodexSystemBlock(t)) return;
    const std::string clean = cleanText(t);
    if (!built.empty()) built += '\n';
    built += clean;
  });
  if (!ok) return {};
  return std::string(base::TrimSpace(built));
}

// What the header read gathers, line by line.
class HeaderReader {
 public:
  // False once the read is over.
  bool feed(std::string_view line) {
    CodexRecord rec;
    if (!parseCodexRecord(line, rec)) return true;
    const base::Json& p = rec.payload;
    if (rec.type == "session_meta") {
      CodexSessionMeta meta;
      if (h_.id.empty() && readCodexSessionMeta(p, meta)) {
        if (meta.subAgent) {
          h_ = CodexHeader{};
          h_.skip = true;
          return false;
        }
        h_.id = std::move(meta.id);
        h_.cwd = std::move(meta.cwd);
      }
    } else if (rec.type == "turn_context") {
      std::string model, cwd;
      if (p.is_object() && codexText(p, "model", model) && codexText(p, "cwd", cwd)) {
        if (!model.empty()) h_.model = std::move(model);
        if (!cwd.empty() && h_.cwd.empty()) h_.cwd = std::move(cwd);
      }
    } else if (rec.type == "response_item") {
      if (h_.title.empty()) {
        CodexMsg m = extractCodexMsg(p);
        if (m.role == "user") takeTitle(m.text);
      }
    } else if (rec.type == "event_msg") {
      std::string type, message;
      if (h_.title.empty() && p.is_object() && codexText(p, "type", type)) {
        if (type == "user_message" && codexText(p, "message", message)) {
          takeTitle(cleanText(message));
        } else if (type == "item_completed") {
          // The newer event log carries the prompt as a completed "UserMessage" item.
          auto item = p.find("item");
          if (item != p.end()) takeTitle(userItemText(*item));
        }
      }
    }
    return h_.id.empty() || h_.title.empty() || h_.model.empty();
  }
  CodexHeader take() && { return std::move(h_); }

 private:
  void takeTitle(const std::string& text) {
    if (!isInternalCodexTitle(text)) h_.title = truncateTitle(text, kTitleLimit);
  }
  CodexHeader h_;
};

std::string defaultRoot() {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return ".codex/sessions";
  return *home + "/.codex/sessions";
}

}  // namespace

CodexHeader peekCodexHeaderOpen(const OpenFile& file) {
  HeaderReader reader;
  LineReadOptions opt;
  opt.maxLine = kCodexHeaderLineMax;
  opt.maxLines = kCodexHeaderLines;
  ForEachLine(file, opt, [&](const Line& l) { return reader.feed(l.text); });
  return std::move(reader).take();
}

bool parseCodexRecord(std::string_view line, CodexRecord& out) {
  const std::string_view text = base::TrimSpace(line);
  if (text.empty() || text.front() != '{') return false;
  auto doc = base::ParseJson(text);
  if (!doc || !doc->is_object()) return false;
  if (!codexText(*doc, "type", out.type) || !codexText(*doc, "timestamp", out.timestamp)) {
    return false;
  }
  auto it = doc->find("payload");
  if (it != doc->end()) {
    out.payload = std::move(*it);
  } else {
    out.payload = nullptr;
  }
  return true;
}

bool readCodexSessionMeta(const base::Json& payload, CodexSessionMeta& out) {
  std::string nickname;
  if (!payload.is_object() || !codexText(payload, "id", out.id) ||
      !codexText(payload, "cwd", out.cwd) || !codexText(payload, "agent_nickname", nickname)) {
    return false;
  }
  auto source = payload.find("source");
  out.subAgent = !base::TrimSpace(nickname).empty() ||
                 (source != payload.end() && source->is_object());
  return true;
}

bool isCodexTurnEnd(std::string_view eventType) {
  return eventType == "turn_aborted" || eventType == "task_complete" ||
         eventType == "turn_complete" || eventType == "agent_turn_complete";
}

bool isCodexSystemBlock(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return true;
  for (std::string_view prefix : {"# agents.md", "you are a ", "system:", "<turn_aborted"}) {
    if (hasPrefixFold(text, prefix)) return true;
  }
  std::string_view whole, name;
  std::array<re2::StringPiece, 2> groups;
  if (!openingTagPattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                 RE2::ANCHOR_START, groups.data(), 2)) {
    return false;
  }
  whole = std::string_view(groups[0].data(), groups[0].size());
  name = std::string_view(groups[1].data(), groups[1].size());
  const std::string closing = "</" + std::string(name) + ">";
  if (text.ends_with(closing)) return true;
  std::string_view first = text;
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (base::TrimSpace(first) != whole) return false;
  return name.find('_') != std::string_view::npos || base::EqualFoldASCII(name, "INSTRUCTIONS") ||
         base::EqualFoldASCII(name, "permissions") || base::EqualFoldASCII(name, "skill");
}

bool isInternalCodexTitle(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || base::EqualFoldASCII(t, "guardian review")) return true;
  return isCodexSystemBlock(text);
}

CodexMsg extractCodexMsg(const base::Json& payload) {
  std::string type, role;
  if (!payload.is_object() || !codexText(payload, "type", type) || type != "message" ||
      !codexText(payload, "role", role) || (role != "user" && role != "assistant")) {
    return {};
  }
  std::string built;
  const bool ok = codexTextParts(payload, "content", [&](std::string_view part) {
    const std::string_view t = base::TrimSpace(part);
    if (isCodexSystemBlock(t)) return;
    const std::string clean = cleanText(t);
    if (!built.empty()) built += '\n';
    built += clean;
  });
  if (!ok) return {};
  return CodexMsg{std::move(role), std::string(base::TrimSpace(built))};
}

CodexHeader peekCodexHeader(const std::string& path, FileStat* opened) {
  auto file = OpenFile::Open(path);
  if (!file) {
    CodexHeader h;
    h.skip = true;
    return h;
  }
  if (opened != nullptr) *opened = file->stat();
  return peekCodexHeaderOpen(*file);
}

CodexHeader peekCodexHeaderBytes(std::string_view bytes) {
  HeaderReader reader;
  size_t lines = 0;
  LineSplitter split(kCodexHeaderLineMax, [&](const Line& l) {
    return reader.feed(l.text) && ++lines < kCodexHeaderLines;
  });
  if (split.Feed(bytes)) split.Finish();
  return std::move(reader).take();
}

std::unordered_map<std::string, std::string> loadCodexIndexNames(const std::string& folder) {
  std::unordered_map<std::string, std::string> names;
  auto file = OpenFile::Open((folder.empty() ? std::string(".") : folder) + "/session_index.jsonl");
  if (!file) return names;
  LineReadOptions opt;
  opt.maxLine = kCodexIndexLineMax;
  std::string id, name;
  ForEachLine(*file, opt, [&](const Line& l) {
    const std::string_view text = base::TrimSpace(l.text);
    if (text.empty() || text.front() != '{') return true;
    auto doc = base::ParseJson(text);
    if (!doc || !doc->is_object() || !codexText(*doc, "id", id) ||
        !codexText(*doc, "thread_name", name) || id.empty()) {
      return true;
    }
    names[id] = std::string(base::TrimSpace(name));
    return true;
  });
  return names;
}

bool codexTailShowsRunning(std::string_view tail) {
  std::string_view rest = base::TrimSpace(tail);
  CodexRecord rec;
  while (!rest.empty()) {
    const size_t nl = rest.rfind('\n');
    const std::string_view line =
        base::TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (line.empty() || !parseCodexRecord(line, rec)) continue;
    if (rec.type == "turn.completed" || rec.type == "thread.completed") return false;
    if (rec.type == "event_msg" && rec.payload.is_object()) {
      std::string type;
      if (codexText(rec.payload, "type", type) && isCodexTurnEnd(type)) return false;
    }
    return true;
  }
  return false;
}

bool isCodexFileRunning(const std::string& path, base::TimePoint changed) {
  if (base::Now() - changed > kRunningWindow) return false;
  auto file = OpenFile::Open(path);
  if (!file) return false;
  const int64_t size = file->stat().size;
  if (size <= 0) return false;
  const int64_t start = std::max<int64_t>(0, size - static_cast<int64_t>(kCodexRunningTailBytes));
  auto tail = file->ReadAt(start, static_cast<size_t>(size - start));
  if (!tail) return false;
  return codexTailShowsRunning(base::ValidUTF8(*tail));
}

CodexIndex::CodexIndex(std::string root) : root_(std::move(root)) {}

std::string CodexIndex::indexFolder() const {
  std::string_view root = base::TrimTrailingSlashes(root_);
  if (root.empty()) return root_.empty() ? "." : "/";
  const size_t slash = root.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(root.substr(0, slash));
}

std::optional<std::string> CodexIndex::pathOf(const std::string& id) const {
  base::ReaderLock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionSummary> CodexIndex::List(int limit) {
  struct Item {
    std::string path;
    FileStat stat;
  };
  std::vector<Item> files;
  walkJSONLFiles(root_, kCodexWalkDepth,
                 [&](const WalkEntry& e) { files.push_back(Item{e.path, e.stat}); });
  std::sort(files.begin(), files.end(), [](const Item& a, const Item& b) {
    if (a.stat.mtime != b.stat.mtime) return a.stat.mtime > b.stat.mtime;
    return a.path < b.path;
  });
  if (limit > 0 && files.size() / 8 >= static_cast<size_t>(limit)) {
    files.resize(static_cast<size_t>(limit) * 8);
  }
  const auto names = loadCodexIndexNames(indexFolder());

  std::vector<SessionSummary> out;
  std::unordered_set<std::string> listed;
  std::vector<std::pair<std::string, std::string>> found;  // id, path
  for (const Item& f : files) {
    std::optional<CodexHeader> cached;
    {
      base::ReaderLock lock(mu_);
      auto it = headers_.find(f.path);
      if (it != headers_.end() && it->second.stat.sameVersion(f.stat)) cached = it->second.header;
    }
    CodexHeader h;
    if (cached) {
      h = std::move(*cached);
    } else {
      // The entry carries the file as it was opened, so a change after the walk is seen.
      FileStat opened = f.stat;
      h = peekCodexHeader(f.path, &opened);
      base::WriterLock lock(mu_);
      headers_[f.path] = HeaderEntry{opened, h};
    }
    // An id that could not be opened by id is not listed either.
    if (h.skip || h.id.empty() || !IsSafeSessionID(h.id) || listed.contains(h.id)) continue;

    std::string title = h.title;
    if (auto name = names.find(h.id); name != names.end()) {
      if (base::EqualFoldASCII(base::TrimSpace(name->second), "guardian review")) continue;
      if (!name->second.empty() && !isInternalCodexTitle(name->second)) {
        title = cleanText(name->second);
      }
    }
    if (title.empty() || isInternalCodexTitle(title)) continue;

    listed.insert(h.id);
    found.emplace_back(h.id, f.path);
    SessionSummary s;
    s.ID = std::string(kCodexPrefix) + h.id;
    s.ProviderID = "codex";
    s.ProjectName = projectNameFromPath(h.cwd);
    s.Title = std::move(title);
    s.Workdir = h.cwd;
    s.Model = h.model;
    s.Running = isCodexFileRunning(f.path, f.stat.mtime);
    s.RemoteSessionID = h.id;
    s.Source = "local";
    s.ArtifactCount = 0;
    s.UpdatedAt = base::ZonedTime(f.stat.mtime);
    out.push_back(std::move(s));
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
  }
  if (!found.empty()) {
    base::WriterLock lock(mu_);
    for (auto& [id, path] : found) byID_[id] = std::move(path);
  }
  return out;
}

std::shared_ptr<CodexIndex> NewCodexIndex(const std::string& root) {
  return std::make_shared<CodexIndex>(root.empty() ? defaultRoot() : root);
}

}  // namespace quorvane::discovery
