// Opening one Codex session: its file's records turned into messages, the answers carrying the
// reasoning and tool calls that led to them, and the cache of the last files read.

#include <algorithm>
#include <atomic>

#include "base/mutex.h"
#include "base/strings.h"
#include "discovery/codex/codex_history.h"
#include "discovery/codex/codex_record.h"
#include "discovery/text.h"
#include "discovery/tool_summary.h"

namespace quorvane::discovery {
namespace {

constexpr size_t kTitleLimit = 36;
constexpr size_t kThoughtCut = 2400;       // code points of an answer's thought
constexpr size_t kPendingThoughtMax = 4096;  // bytes gathered before an answer
constexpr size_t kPendingStepsMax = 24;

void keepLastMessages(std::vector<store::Message>& msgs) {
  if (msgs.size() > kCodexMaxMessages) {
    msgs.erase(msgs.begin(), msgs.end() - static_cast<std::ptrdiff_t>(kCodexMaxMessages));
  }
}

// The process-wide cache of parsed files, keyed by path.
struct DetailEntry {
  FileStat stat;  // the file as it was opened for the parse
  CodexSessionText text;
  uint64_t savedAt = 0;  // order of storing; the smallest goes first
};
struct DetailCache {
  // Never held while a file is read.
  base::SharedMutex mu;
  std::unordered_map<std::string, DetailEntry> entries GUARDED_BY(mu);
  uint64_t seq GUARDED_BY(mu) = 0;
};
DetailCache& detailCache() {
  static DetailCache cache;
  return cache;
}
std::atomic<uint64_t> parses{0};

}  // namespace

CodexTrace extractCodexTrace(const base::Json& payload) {
  CodexTrace out;
  std::string type;
  if (!payload.is_object() || !codexText(payload, "type", type)) return out;
  if (type == "reasoning") {
    std::string joined;
    const bool ok = codexTextParts(payload, "summary", [&](std::string_view part) {
      const std::string_view t = base::TrimSpace(part);
      if (t.empty()) return;
      if (!joined.empty()) joined += '\n';
      joined += t;
    });
    if (ok) out.thought = std::move(joined);
    return out;
  }
  if (type == "function_call" || type == "custom_tool_call") {
    std::string name, arguments, input;
    if (!codexText(payload, "name", name) || !codexText(payload, "arguments", arguments) ||
        !codexText(payload, "input", input)) {
      return out;
    }
    const std::string& args = base::TrimSpace(arguments).empty() ? input : arguments;
    out.step = store::ToolStep{toolStepName(name), summarizeToolArgs(args)};
  }
  return out;
}

CodexMessageScanner::CodexMessageScanner(std::string cwd, std::string title, std::string model) {
  out_.cwd = std::move(cwd);
  out_.title = std::move(title);
  out_.model = std::move(model);
}

void CodexMessageScanner::Feed(std::string_view line) {
  CodexRecord rec;
  if (!parseCodexRecord(line, rec)) return;
  const base::Json& p = rec.payload;
  if (rec.type == "session_meta") {
    CodexSessionMeta meta;
    if (out_.cwd.empty() && readCodexSessionMeta(p, meta)) out_.cwd = std::move(meta.cwd);
    return;
  }
  if (rec.type == "turn_context") {
    std::string model, cwd;
    if (p.is_object() && codexText(p, "model", model) && codexText(p, "cwd", cwd) &&
        !model.empty()) {
      out_.model = std::move(model);
    }
    return;
  }
  if (rec.type != "response_item") return;

  CodexTrace trace = extractCodexTrace(p);
  if (!trace.thought.empty()) {
    // One addition may carry the thought past the bound; after that it stops growing.
    if (pendingThought_.size() < kPendingThoughtMax) {
      if (!pendingThought_.empty()) pendingThought_ += '\n';
      pendingThought_ += trace.thought;
    }
    return;
  }
  if (trace.step) {
    if (pendingSteps_.size() < kPendingStepsMax) pendingSteps_.push_back(std::move(*trace.step));
    return;
  }

  CodexMsg m = extractCodexMsg(p);
  if (m.text.empty()) return;
  store::Message msg;
  if (m.role == "user") {
    pendingThought_.clear();
    pendingSteps_.clear();
    if (out_.title.empty() && !isInternalCodexTitle(m.text)) {
      out_.title = truncateTitle(m.text, kTitleLimit);
    }
  }
  auto at = base::ParseRFC3339Zoned(rec.timestamp);
  msg.CreatedAt = (!rec.timestamp.empty() && at) ? *at : base::ZonedTime(base::Now());
  msg.ID = "cm_" + std::to_string(++counter_);
  if (m.role == "assistant") {
    msg.Thought = cutWithEllipsis(base::TrimSpace(pendingThought_), kThoughtCut);
    msg.ToolSteps = std::move(pendingSteps_);
    pendingThought_.clear();
    pendingSteps_.clear();
  }
  msg.Role = std::move(m.role);
  msg.Content = std::move(m.text);
  out_.msgs.push_back(std::move(msg));
}

CodexSessionText CodexMessageScanner::Finish() && {
  keepLastMessages(out_.msgs);
  return std::move(out_);
}

CodexSessionText scanCodexMessages(const std::vector<std::string_view>& lines, std::string cwd,
                                   std::string title, std::string model) {
  CodexMessageScanner scan(std::move(cwd), std::move(title), std::move(model));
  for (std::string_view l : lines) scan.Feed(l);
  return std::move(scan).Finish();
}

CodexSessionText parseCodexSession(const std::string& path, FileStat* opened) {
  auto file = OpenFile::Open(path);
  if (!file) return {};
  if (opened != nullptr) *opened = file->stat();
  // The header and the messages come from the same open file, so they describe one version.
  CodexHeader h = peekCodexHeaderOpen(*file);
  CodexMessageScanner scan(std::move(h.cwd), std::move(h.title), std::move(h.model));
  const int64_t size = file->stat().size;
  LineReadOptions opt;
  opt.maxLine = kCodexDetailLineMax;
  opt.startOffset = size > static_cast<int64_t>(kCodexTailBytes)
                        ? size - static_cast<int64_t>(kCodexTailBytes)
                        : 0;
  // A tail that starts inside a line loses that partial line only.
  opt.dropPartialFirst = true;
  ForEachLine(*file, opt, [&](const Line& l) {
    scan.Feed(l.text);
    return true;
  });
  return std::move(scan).Finish();
}

CodexSessionText parseCodexSessionBytes(std::string_view bytes) {
  CodexHeader h = peekCodexHeaderBytes(bytes);
  CodexMessageScanner scan(std::move(h.cwd), std::move(h.title), std::move(h.model));
  LineSplitter split(kCodexDetailLineMax, [&](const Line& l) {
    scan.Feed(l.text);
    return true;
  });
  if (split.Feed(bytes)) split.Finish();
  return std::move(scan).Finish();
}

uint64_t CodexDetailParses() { return parses.load(); }

CodexSessionText parseCodexSessionCached(const std::string& path, const FileStat& st,
                                         FileStat* used) {
  DetailCache& cache = detailCache();
  {
    base::ReaderLock lock(cache.mu);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.stat.sameFile(st)) {
      if (used != nullptr) *used = it->second.stat;
      return it->second.text;
    }
  }
  FileStat opened{};
  opened.size = -1;  // stays so when the file cannot be opened
  CodexSessionText text = parseCodexSession(path, &opened);
  const bool wasOpened = opened.size >= 0;
  parses.fetch_add(1);
  if (used != nullptr) *used = wasOpened ? opened : st;
  // A file that could not be opened is not remembered: it may be readable next time without
  // changing its time or size.
  if (!wasOpened) return text;
  base::WriterLock lock(cache.mu);
  if (!cache.entries.contains(path) && cache.entries.size() >= kCodexDetailCacheSize) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.savedAt < b.second.savedAt;
                                   });
    cache.entries.erase(oldest);
  }
  cache.entries[path] = DetailEntry{opened, text, ++cache.seq};
  return text;
}

base::Result<SessionDetail> CodexIndex::Load(const std::string& id) {
  if (!IsSafeSessionID(id)) return base::Fail("invalid session id", base::ErrorKind::kInvalid);
  std::optional<std::string> path = pathOf(id);
  if (!path) {
    (void)List(80);
    path = pathOf(id);
  }
  if (!path) return base::Fail("codex session not found", base::ErrorKind::kNotFound);
  auto st = StatPath(*path);
  if (!st) return std::unexpected(st.error());

  FileStat used = *st;
  CodexSessionText text = parseCodexSessionCached(*path, *st, &used);
  const auto names = loadCodexIndexNames(indexFolder());
  if (auto name = names.find(id);
      name != names.end() && !name->second.empty() && !isInternalCodexTitle(name->second)) {
    text.title = cleanText(name->second);
  }
  if (text.title.empty()) {
    // The first eight bytes of the id, not splitting a character.
    size_t n = std::min<size_t>(8, id.size());
    while (n > 0 && n < id.size() && (static_cast<unsigned char>(id[n]) & 0xC0) == 0x80) --n;
    text.title = "Codex " + id.substr(0, n);
  }

  SessionDetail d;
  d.ID = std::string(kCodexPrefix) + id;
  d.ProviderID = "codex";
  d.ProjectName = projectNameFromPath(text.cwd);
  d.Title = std::move(text.title);
  d.Workdir = std::move(text.cwd);
  d.Model = std::move(text.model);
  d.Running = isCodexFileRunning(*path, used.mtime);
  d.RemoteSessionID = id;
  d.Source = "local";
  d.ArtifactCount = 0;
  d.UpdatedAt = base::ZonedTime(used.mtime);
  d.Messages = std::move(text.msgs);
  return d;
}

}  // namespace quorvane::discovery
