// Antigravity's transcripts: the record of one line, the listing's peeks at a transcript's first
// lines, and the incremental reading behind the transcript cache.

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "discovery/antigravity/antigravity_internal.h"
#include "discovery/text.h"

namespace quorvane::discovery {
namespace {

constexpr std::string_view kUserInput = "USER_INPUT";
constexpr std::string_view kPlannerResponse = "PLANNER_RESPONSE";
constexpr std::string_view kRequestOpen = "<USER_REQUEST>";
constexpr std::string_view kRequestClose = "</USER_REQUEST>";

// The first `titleLines` lines give the title (when asked), the first `modelLines` the model.
AgyPeek peek(const std::string& path, size_t titleLines, size_t modelLines) {
  AgyPeek out;
  auto file = OpenFile::Open(path);
  if (!file) return out;
  LineReadOptions opt;
  opt.maxLine = kAgyPeekLineLimit;
  opt.maxLines = std::max(titleLines, modelLines);
  size_t seen = 0;
  ForEachLine(*file, opt, [&](const Line& line) {
    ++seen;
    auto rec = parseAntigravityRecord(line.text);
    if (!rec) return true;
    if (seen <= titleLines && out.title.empty() && rec->type == kUserInput) {
      if (std::string req = extractUserRequest(rec->content); !req.empty()) {
        out.title = truncateTitle(req, kAgyTitleLimit);
      }
    }
    if (seen <= modelLines && !rec->model.empty()) out.model = rec->model;
    return true;
  });
  return out;
}

// ---- the transcript cache ----

struct TranscriptEntry {
  FileStat stat;  // the version parsed
  int64_t offset = 0;
  int nextIdx = 0;
  std::vector<store::Message> msgs;
  std::string title;
  std::string model;
  base::TimePoint savedAt{};
};

struct TranscriptCache {
  base::SharedMutex mu;
  std::unordered_map<std::string, TranscriptEntry> entries GUARDED_BY(mu);  // by transcript path
};

TranscriptCache& transcriptCache() {
  static TranscriptCache* cache = new TranscriptCache();
  return *cache;
}

struct PathLocks {
  base::Mutex mu;  // held only to find or add a path's lock
  std::unordered_map<std::string, std::unique_ptr<base::Mutex>> locks GUARDED_BY(mu);
};

PathLocks& pathLocks() {
  static PathLocks* locks = new PathLocks();
  return *locks;
}

// A copy of the cached reading of `path` when it is of version `st`.
std::optional<AgyTranscript> cachedVersion(const std::string& path, const FileStat& st) {
  TranscriptCache& cache = transcriptCache();
  base::ReaderLock lock(cache.mu);
  auto it = cache.entries.find(path);
  if (it == cache.entries.end() || !it->second.stat.sameVersion(st)) return std::nullopt;
  return AgyTranscript{it->second.msgs, it->second.title, it->second.model, it->second.stat};
}

}  // namespace

std::optional<AgyRecord> parseAntigravityRecord(std::string_view line) {
  auto doc = base::ParseJson(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  AgyRecord rec;
  auto type = base::JsonString(*doc, "type");
  auto content = base::JsonString(*doc, "content");
  auto model = base::JsonString(*doc, "model");
  auto createdAt = base::JsonString(*doc, "created_at");
  if (!type || !content || !model || !createdAt) return std::nullopt;
  rec.type = std::move(*type);
  rec.content = std::move(*content);
  rec.model = std::move(*model);
  rec.createdAt = std::move(*createdAt);
  return rec;
}

std::string extractUserRequest(std::string_view content) {
  const size_t open = content.find(kRequestOpen);
  if (open == std::string_view::npos) return std::string(base::TrimSpace(content));
  std::string_view rest = content.substr(open + kRequestOpen.size());
  if (size_t close = rest.find(kRequestClose); close != std::string_view::npos) {
    rest = rest.substr(0, close);
  }
  return std::string(base::TrimSpace(rest));
}

AgyPeek peekAntigravityTranscript(const std::string& path, bool wantTitle) {
  return peek(path, wantTitle ? kAgyTitleLines : 0, kAgyModelLines);
}

std::string firstAntigravityTitle(const std::string& path) {
  return peek(path, kAgyTitleLines, 0).title;
}

std::string latestAntigravityModel(const std::string& path) {
  return peek(path, 0, kAgyModelLines).model;
}

AgyTranscriptState parseAntigravityTranscriptFromOffset(const OpenFile& file,
                                                        AgyTranscriptState state) {
  if (state.offset < 0 || state.offset > file.stat().size) {
    state.offset = 0;
    state.nextIdx = 0;
    state.msgs.clear();
  }
  const base::TimePoint now = base::Now();
  LineReadOptions opt;
  opt.maxLine = kUnboundedLineCap;
  opt.startOffset = state.offset;
  opt.dropPartialFirst = false;
  const int64_t reached = ForEachLine(file, opt, [&](const Line& line) {
    // A last line still being written is read once its newline is there.
    if (!line.terminated) return true;
    auto rec = parseAntigravityRecord(line.text);
    if (!rec) return true;
    if (!base::TrimSpace(rec->content).empty()) {
      base::ZonedTime at(now);
      if (auto t = base::ParseRFC3339Zoned(rec->createdAt)) at = *t;
      if (rec->type == kUserInput) {
        std::string req = extractUserRequest(rec->content);
        if (!req.empty()) {
          if (state.title.empty()) state.title = truncateTitle(req, kAgyTitleLimit);
          ++state.nextIdx;
          store::Message m;
          m.ID = "u_" + std::to_string(state.nextIdx);
          m.Role = "user";
          m.Content = std::move(req);
          m.CreatedAt = at;
          state.msgs.push_back(std::move(m));
        }
      } else if (rec->type == kPlannerResponse) {
        ++state.nextIdx;
        store::Message m;
        m.ID = "a_" + std::to_string(state.nextIdx);
        m.Role = "assistant";
        m.Content = std::string(base::TrimSpace(rec->content));
        m.CreatedAt = at;
        state.msgs.push_back(std::move(m));
      }
    }
    if (!rec->model.empty()) state.model = std::move(rec->model);
    return true;
  });
  state.offset = std::max(state.offset, reached);
  return state;
}

base::Mutex& transcriptPathLock(const std::string& path) {
  PathLocks& all = pathLocks();
  base::MutexLock guard(all.mu);
  auto& slot = all.locks[path];
  if (!slot) slot = std::make_unique<base::Mutex>();
  return *slot;
}

AgyTranscript parseAntigravityTranscriptCached(const std::string& path, const FileStat& st) {
  if (auto hit = cachedVersion(path, st)) return std::move(*hit);
  base::MutexLock held(transcriptPathLock(path));
  if (auto hit = cachedVersion(path, st)) return std::move(*hit);

  auto file = OpenFile::Open(path);
  if (!file) return AgyTranscript{{}, "", "", st};
  const FileStat& now = file->stat();
  // The file may have changed since the caller's stat: the open file's version decides.
  if (auto hit = cachedVersion(path, now)) return std::move(*hit);

  AgyTranscriptState start;
  {
    TranscriptCache& cache = transcriptCache();
    base::ReaderLock lock(cache.mu);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.offset > 0 && now.size >= it->second.offset) {
      start.offset = it->second.offset;
      start.nextIdx = it->second.nextIdx;
      start.msgs = it->second.msgs;
      start.title = it->second.title;
      start.model = it->second.model;
    }
  }
  AgyTranscriptState read = parseAntigravityTranscriptFromOffset(*file, std::move(start));

  AgyTranscript out{read.msgs, read.title, read.model, now};
  {
    TranscriptCache& cache = transcriptCache();
    base::WriterLock lock(cache.mu);
    if (cache.entries.size() >= kAgyTranscriptCacheSize) {
      auto oldest = std::min_element(
          cache.entries.begin(), cache.entries.end(),
          [](const auto& a, const auto& b) { return a.second.savedAt < b.second.savedAt; });
      cache.entries.erase(oldest);
    }
    TranscriptEntry& e = cache.entries[path];
    e.stat = now;
    e.offset = read.offset;
    e.nextIdx = read.nextIdx;
    e.msgs = std::move(read.msgs);
    e.title = std::move(read.title);
    e.model = std::move(read.model);
    e.savedAt = base::Now();
  }
  return out;
}

}  // namespace quorvane::discovery
