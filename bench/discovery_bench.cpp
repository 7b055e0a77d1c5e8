// Session discovery over a synthetic home of about 10,000 session files and 1 GB (see
// discovery_home.h), each figure beside its reference measured in the same run:
//   - the merged session list cold (a fresh server each time, so every reader's index starts
//     empty; the files are in the page cache) beside a bare walk + stat of the same trees.
//     Goal: <= 3x the walk, reading only the heads of the newest files (opens and bytes counted);
//   - the merged list warm (served from its cache). Goal: <= 1 ms;
//   - a rebuild over unchanged files (the readers' indexes reused, the merged cache invalidated);
//   - each source's cold listing, DeepSeek Harness and WorkBuddy beside reading the same bytes
//     (their logs are read whole when they change, the former decompressed);
//   - opening listed sessions by id: files opened (one session file each), bytes read (Codex:
//     at most its 4 MiB tail and the head), time, and the growth of the peak resident memory
//     while a 50 MB session opens.
// Opens are counted with inotify on every folder of the home and bytes with /proc/self/io, so
// nothing is preloaded into the process. The home is written once below the build folder and
// reused; HOME points at it before any server or index is made.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "discovery/antigravity/antigravity_history.h"
#include "discovery/claude_history.h"
#include "discovery/codex/codex_history.h"
#include "discovery/dsh_history.h"
#include "discovery/workbuddy_history.h"
#include "discovery_home.h"
#include "provider/registry.h"
#include "server/server.h"
#include "server/index/sessions_index.h"

namespace {

using quorvane::bench::Agent;
using quorvane::bench::DiscoveryHome;
using quorvane::bench::PlannedFile;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kDefaultSeed = 20250601;
constexpr int kListLimit = 60;  // what the merged list asks of every source
constexpr int64_t kCodexTail = 4 << 20;
constexpr int64_t kReadBlock = 64 << 10;

DiscoveryHome gHome;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string homePath(const std::string& rel) { return gHome.dir + "/" + rel; }

std::vector<const PlannedFile*> filesOf(Agent a) {
  std::vector<const PlannedFile*> out;
  for (const auto& f : gHome.files) {
    if (f.agent == a) out.push_back(&f);
  }
  return out;
}

// ---- what the process read: /proc/self/io, all threads together ----

struct IoCount {
  int64_t rchar = 0;
  int64_t syscr = 0;
  int64_t own = 0;  // bytes this reading of /proc/self/io took (counted by the next one)
};

IoCount readIo() {
  IoCount c;
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return c;
  buf[n] = '\0';
  c.own = n;
  if (const char* p = std::strstr(buf, "rchar:")) c.rchar = std::strtoll(p + 6, nullptr, 10);
  if (const char* p = std::strstr(buf, "syscr:")) c.syscr = std::strtoll(p + 6, nullptr, 10);
  return c;
}

// What was read between two readings, without the first reading's own read.
IoCount ioDelta(const IoCount& before, const IoCount& after) {
  return {after.rchar - before.rchar - before.own, after.syscr - before.syscr - 1, 0};
}

// ---- files opened: inotify on every folder of the home ----

class OpenWatch {
 public:
  explicit OpenWatch(const std::string& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) add(root);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !failed_; }
  size_t folders() const { return dirs_.size(); }

  struct Opens {
    std::vector<std::string> files;  // paths of the files opened, in order (repeats kept)
    int folders = 0;                 // folders opened (listed)
    bool overflow = false;
  };
  // The opens since the last call.
  Opens take() {
    Opens out;
    alignas(inotify_event) char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & IN_Q_OVERFLOW) out.overflow = true;
        if (ev->mask & IN_OPEN) {
          if (ev->mask & IN_ISDIR) {
            if (ev->len == 0) ++out.folders;  // the watched folder itself
          } else if (ev->len > 0) {
            auto d = dirs_.find(ev->wd);
            if (d != dirs_.end()) out.files.push_back(d->second + "/" + ev->name);
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return out;
  }

 private:
  void add(const std::string& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ONLYDIR);
    if (wd < 0) {
      failed_ = true;
      return;
    }
    dirs_[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        add(dir + "/" + e->d_name);
      }
    }
    ::closedir(d);
  }
  int fd_;
  bool failed_ = false;
  std::map<int, std::string> dirs_;
};

std::unique_ptr<OpenWatch> gWatch;

// ---- peak resident memory ----

int64_t statusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int64_t v = -1;
  const size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, len) == 0) {
      v = std::strtoll(line + len, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return v;
}

// Resets the peak to the current resident size; false where the kernel does not allow it.
// Free heap pages are given back first, so that what a call allocates shows as growth rather
// than landing in pages that earlier runs left resident.
bool resetPeak() {
  ::malloc_trim(0);
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// ---- the reference: a bare walk + stat of the same trees ----

int64_t walkStat(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int64_t files = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files += walkStat(dir + "/" + e->d_name);
    } else if (S_ISREG(st.st_mode)) {
      ++files;
    }
  }
  ::closedir(d);
  return files;
}

int64_t walkAllTrees() {
  int64_t files = 0;
  for (const auto& t : quorvane::bench::DiscoveryTrees()) files += walkStat(homePath(t));
  return files;
}

// Reads a file whole; with `zstd`, decompresses it too. Gives the bytes produced.
int64_t readWhole(const std::string& path, bool zstd) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static thread_local std::vector<char> in(1 << 16), out(1 << 16);
  ZSTD_DCtx* dctx = zstd ? ZSTD_createDCtx() : nullptr;
  int64_t produced = 0;
  for (;;) {
    const ssize_t n = ::read(fd, in.data(), in.size());
    if (n <= 0) break;
    if (!zstd) {
      produced += n;
      continue;
    }
    ZSTD_inBuffer ib{in.data(), static_cast<size_t>(n), 0};
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(dctx, &ob, &ib))) break;
      produced += static_cast<int64_t>(ob.pos);
    }
  }
  if (dctx) ZSTD_freeDCtx(dctx);
  ::close(fd);
  return produced;
}

// ---- the bridge ----

std::shared_ptr<quorvane::server::Server> newServer() {
  quorvane::server::ServerConfig config;
  config.deviceName = "bench";
  config.version = "bench";
  config.allowedDirs = {gHome.dir};
  config.registry = quorvane::provider::NewRegistry({});
  return quorvane::server::Server::New(std::move(config));
}

void endServer(std::shared_ptr<quorvane::server::Server>& srv) {
  if (!srv) return;
  srv->Shutdown();
  srv.reset();
}

// ---- the runs ----

void BM_WalkStat(benchmark::State& state) {
  int64_t files = 0;
  for (auto _ : state) files = walkAllTrees();
  state.counters["files"] = static_cast<double>(files);
}

void BM_MergedListCold(benchmark::State& state) {
  size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto srv = newServer();
    state.ResumeTiming();
    rows = srv->sessionsForTest().listMergedSessions().size();
    state.PauseTiming();
    endServer(srv);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_MergedListWarm(benchmark::State& state) {
  auto srv = newServer();
  size_t rows = srv->sessionsForTest().listMergedSessions().size();
  for (auto _ : state) rows = srv->sessionsForTest().listMergedSessions().size();
  state.counters["rows"] = static_cast<double>(rows);
  endServer(srv);
}

void BM_MergedListRebuild(benchmark::State& state) {
  auto srv = newServer();
  size_t rows = srv->sessionsForTest().listMergedSessions().size();
  for (auto _ : state) {
    srv->sessionsForTest().invalidateSessionsCache();
    rows = srv->sessionsForTest().listMergedSessions().size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  endServer(srv);
}

// One source listed by a fresh index of its own (Antigravity has no index: its listing is
// the function, with its process-wide metadata cache).
size_t listSource(Agent a) {
  namespace d = quorvane::discovery;
  switch (a) {
    case Agent::kCodex:
      return d::NewCodexIndex("")->List(kListLimit).size();
    case Agent::kClaude:
      return d::NewClaudeIndex("")->List(kListLimit).size();
    case Agent::kAntigravity:
      return d::ListAntigravitySessions(d::DefaultAntigravityBrainDir(), kListLimit).size();
    case Agent::kDsh:
      return d::NewDshIndex("")->List(kListLimit).size();
    case Agent::kWorkBuddy:
      return d::NewWorkBuddyIndex("")->List(kListLimit).size();
  }
  return 0;
}

void BM_SourceCold(benchmark::State& state) {
  const auto a = static_cast<Agent>(state.range(0));
  size_t rows = 0;
  for (auto _ : state) rows = listSource(a);
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(quorvane::bench::AgentName(a));
}

// The bytes a DeepSeek Harness or WorkBuddy listing cannot avoid: every log read whole, the
// former decompressed.
void BM_ReadSameBytes(benchmark::State& state) {
  const auto a = static_cast<Agent>(state.range(0));
  const auto files = filesOf(a);
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto* f : files) bytes += readWhole(homePath(f->path), a == Agent::kDsh);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.SetLabel(quorvane::bench::AgentName(a));
}

BENCHMARK(BM_WalkStat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_MergedListCold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// Short, so that the whole run stays inside the list's few seconds of freshness.
BENCHMARK(BM_MergedListWarm)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.3);
BENCHMARK(BM_MergedListRebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SourceCold)
    ->DenseRange(static_cast<int>(Agent::kCodex), static_cast<int>(Agent::kWorkBuddy))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(BM_ReadSameBytes)
    ->Arg(static_cast<int>(Agent::kDsh))
    ->Arg(static_cast<int>(Agent::kWorkBuddy))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);

std::map<std::string, double> gSeconds;  // run name -> seconds per iteration

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      gSeconds[r.benchmark_name()] =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
};

double timeOf(const std::string& prefix) {
  for (const auto& [name, s] : gSeconds) {
    if (name.rfind(prefix, 0) == 0) return s;
  }
  return 0;
}

// ---- one-shot measurements ----

const char* treeOf(const std::string& path) {
  for (const auto& t : quorvane::bench::DiscoveryTrees()) {
    if (path.rfind(homePath(t) + "/", 0) == 0) return t.c_str();
  }
  return nullptr;
}

// Rank of each planned file among its agent's files, newest first (the plan is in that order),
// counting only what the agent's walk considers.
std::map<std::string, int> ranksOf(Agent a) {
  std::map<std::string, int> out;
  int rank = 0;
  for (const auto* f : filesOf(a)) {
    const bool considered =
        a != Agent::kClaude || (f->path.find("/agent-") == std::string::npos && f->target > 0);
    if (considered) out[homePath(f->path)] = rank++;
  }
  return out;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct ColdIo {
  double seconds = 0;
  size_t rows = 0;
  IoCount io;
  OpenWatch::Opens opens;
};

ColdIo measureColdList() {
  ColdIo out;
  auto srv = newServer();
  (void)gWatch->take();
  const IoCount before = readIo();
  const auto t = Clock::now();
  out.rows = srv->sessionsForTest().listMergedSessions().size();
  out.seconds = secondsSince(t);
  out.io = ioDelta(before, readIo());
  out.opens = gWatch->take();
  endServer(srv);
  return out;
}

void printColdIo(const ColdIo& c, bool& headsOnly) {
  std::printf(
      "\none cold merged list: %zu rows, %.1f ms, %.2f MB read in %lld read calls, "
      "%d folders listed%s\n",
      c.rows, c.seconds * 1e3, static_cast<double>(c.io.rchar) / 1e6,
      static_cast<long long>(c.io.syscr), c.opens.folders,
      c.opens.overflow ? " (open events overflowed: counts are low)" : "");
  struct PerTree {
    std::set<std::string> files;
    int opens = 0;
    int64_t bytes = 0;
    int maxRank = -1;
  };
  std::map<std::string, PerTree> trees;
  std::vector<std::string> others;
  const std::map<Agent, std::map<std::string, int>> ranks = {
      {Agent::kCodex, ranksOf(Agent::kCodex)}, {Agent::kClaude, ranksOf(Agent::kClaude)}};
  for (const auto& p : c.opens.files) {
    const char* t = treeOf(p);
    if (t == nullptr) {
      others.push_back(p.substr(gHome.dir.size() + 1));
      continue;
    }
    auto& pt = trees[t];
    ++pt.opens;
    if (pt.files.insert(p).second) pt.bytes += fileSize(p);
    for (const auto& [agent, r] : ranks) {
      auto it = r.find(p);
      if (it != r.end()) pt.maxRank = std::max(pt.maxRank, it->second);
    }
  }
  std::printf("%-28s %8s %8s %12s %14s\n", "tree", "files", "opens", "their MB", "newest rank");
  const std::map<std::string, int> examined = {{".codex/sessions", 8 * kListLimit},
                                               {".claude/projects", 3 * kListLimit}};
  headsOnly = true;
  for (const auto& t : quorvane::bench::DiscoveryTrees()) {
    const auto& pt = trees[t];
    std::string rank = "-";
    if (auto e = examined.find(t); e != examined.end()) {
      const bool newest = pt.maxRank < e->second;
      headsOnly = headsOnly && newest;
      rank = fmt::format("{} (< {}{})", pt.maxRank, e->second, newest ? "" : " NOT MET");
    }
    std::printf("%-28s %8zu %8d %12.1f %14s\n", t.c_str(), pt.files.size(), pt.opens,
                static_cast<double>(pt.bytes) / 1e6, rank.c_str());
  }
  std::set<std::string> otherSet(others.begin(), others.end());
  for (const auto& o : otherSet) std::printf("  also opened: %s\n", o.c_str());
  int64_t openedBytes = 0;
  for (const auto& [name, pt] : trees) openedBytes += pt.bytes;
  std::printf(
      "bytes read / size of the files opened: %.3f (1.0 = read whole)\n",
      openedBytes > 0 ? static_cast<double>(c.io.rchar) / static_cast<double>(openedBytes) : 0.0);
}

constexpr size_t kPageMessages = 50;  // the newest messages a phone's first page shows

// The page a phone opens first, as the session-detail routes ask for it.
quorvane::discovery::PageWindow firstPage() {
  quorvane::discovery::PageWindow w;
  w.limit = static_cast<int64_t>(kPageMessages);
  return w;
}

struct LoadFigure {
  std::string what;
  std::string id;
  int64_t fileBytes = 0;
  bool listed = false;
  bool found = false;
  size_t messages = 0;  // of the page
  size_t total = 0;     // of the whole session
  double firstMs = 0, againMs = 0;
  IoCount firstIo, againIo;
  int sessionFiles = 0;  // distinct session files opened by the first load
  int opens = 0;         // every open of the first load
  std::vector<std::string> others;
  int64_t peakGrowthKiB = -1;
  int64_t headBytes = 0;  // Codex: the lines up to the first turn context (id, title, model)
};

// Bytes of a Codex file up to and including its first "turn_context" record: by then its id,
// first prompt and model are known, and a header read stops.
int64_t codexHeadBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string buf(1 << 18, '\0');
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  if (n <= 0) return 0;
  buf.resize(static_cast<size_t>(n));
  const size_t at = buf.find("\"type\":\"turn_context\"");
  if (at == std::string::npos) return 0;
  const size_t end = buf.find('\n', at);
  return end == std::string::npos ? 0 : static_cast<int64_t>(end + 1);
}

LoadFigure measureLoad(quorvane::server::Server& srv, const std::string& what,
                       const std::string& prefix, const PlannedFile& f,
                       const std::set<std::string>& listedIds) {
  LoadFigure out;
  out.what = what;
  out.id = prefix + f.id;
  out.fileBytes = fileSize(homePath(f.path));
  out.listed = listedIds.count(out.id) > 0;
  if (f.agent == Agent::kCodex) out.headBytes = codexHeadBytes(homePath(f.path));
  (void)gWatch->take();
  const bool peak = resetPeak();
  const int64_t rssBefore = statusKiB("VmRSS:");
  const IoCount before = readIo();
  auto t = Clock::now();
  {
    auto d = srv.sessionsForTest().loadSessionPage(out.id, firstPage());
    out.firstMs = secondsSince(t) * 1e3;
    out.firstIo = ioDelta(before, readIo());
    if (peak && rssBefore >= 0) out.peakGrowthKiB = statusKiB("VmHWM:") - rssBefore;
    out.found = static_cast<bool>(d);
    if (d) {
      out.messages = d->Messages.size();
      out.total = static_cast<size_t>(d->TotalMessages);
    }
  }
  const auto opens = gWatch->take();
  std::set<std::string> sessionFiles;
  for (const auto& p : opens.files) {
    ++out.opens;
    if (treeOf(p) != nullptr) {
      sessionFiles.insert(p);
    } else {
      out.others.push_back(p.substr(gHome.dir.size() + 1));
    }
  }
  out.sessionFiles = static_cast<int>(sessionFiles.size());
  const IoCount again = readIo();
  t = Clock::now();
  (void)srv.sessionsForTest().loadSessionPage(out.id, firstPage());
  out.againMs = secondsSince(t) * 1e3;
  out.againIo = ioDelta(again, readIo());
  (void)gWatch->take();
  return out;
}

const PlannedFile* newestListed(Agent a) {
  for (const auto* f : filesOf(a)) {
    if (f->listed && !f->big && f->target > 0) return f;
  }
  return nullptr;
}

const PlannedFile* largest(Agent a) {
  const PlannedFile* best = nullptr;
  for (const auto* f : filesOf(a)) {
    if (best == nullptr || f->target > best->target) best = f;
  }
  return best;
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

// ---- Claude Code: the page, the parse and the cache ----

constexpr int kLargestSessions = 10;

std::string readAll(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

// Bytes of the file from the line that gives the first message of the newest page to its end:
// what a bare read of the page's own lines costs. Each line alone says whether it gives a
// message (the trace carried from line to line only adds to one).
int64_t claudePageBytes(const std::string& bytes) {
  std::vector<size_t> starts;  // offset of each message's line
  size_t at = 0;
  const auto readAt = quorvane::base::ZonedTime(quorvane::base::Now());
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + at, end - at);
    if (!quorvane::discovery::ScanClaudeSession(line, readAt).messages.empty()) {
      starts.push_back(at);
    }
    at = end + 1;
  }
  if (starts.empty()) return 0;
  const size_t first = starts.size() > kPageMessages ? starts[starts.size() - kPageMessages] : 0;
  return static_cast<int64_t>(bytes.size() - first);
}

// Whether the fast reader gives what the library's tree reader gives, message by message.
bool sameAsTreeReader(const std::string& bytes) {
  namespace d = quorvane::discovery;
  const auto readAt = quorvane::base::ZonedTime(quorvane::base::Now());
  const d::ClaudeSession fast = d::ScanClaudeSession(bytes, readAt);
  const d::ClaudeSession tree = d::ScanClaudeSession(bytes, readAt, /*treeOnly=*/true);
  if (fast.cwd != tree.cwd || fast.title != tree.title || fast.model != tree.model ||
      fast.messages.size() != tree.messages.size()) {
    return false;
  }
  for (size_t i = 0; i < fast.messages.size(); ++i) {
    if (fast.messages[i].ToJson() != tree.messages[i].ToJson()) return false;
  }
  return true;
}

// Whether every page of the paged reader (the file's message map, then each page's own lines)
// is the whole-file reader's cut to the same page: the newest page, then back to the first.
bool pagesAsTheWholeRead(const std::string& path, const std::string& bytes) {
  namespace d = quorvane::discovery;
  auto file = d::OpenFile::Open(path);
  if (!file) return false;
  const auto readAt = quorvane::base::ZonedTime(quorvane::base::Now());
  const d::ClaudeSession whole = d::ScanClaudeSession(bytes, readAt);
  const d::ClaudeMessageMap map = d::mapClaudeSession(*file);
  if (map.cwd != whole.cwd || map.title != whole.title || map.model != whole.model ||
      map.ends.size() != whole.messages.size()) {
    return false;
  }
  for (size_t end = map.ends.size(); end > 0;) {
    const size_t start = end > kPageMessages ? end - kPageMessages : 0;
    const auto page = d::readClaudePage(*file, map, d::PageRange{start, end}, readAt);
    if (page.size() != end - start) return false;
    for (size_t i = 0; i < page.size(); ++i) {
      if (page[i].ToJson() != whole.messages[start + i].ToJson()) return false;
    }
    end = start;
  }
  return true;
}

struct ClaudeFigures {
  double parseSeconds = 0, treeSeconds = 0, bareSeconds = 0, mapSeconds = 0;
  int64_t fileBytes = 0, pageBytes = 0;
  size_t messages = 0;
  int compared = 0, differing = 0, pagesDiffering = 0;
  int64_t compareBytes = 0;
  int64_t rssBeforeKiB = -1, rssAfterKiB = -1;
  int opened = 0;
};

template <typename F>
double bestOf(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, secondsSince(t));
  }
  return best;
}

ClaudeFigures measureClaude(const PlannedFile& largestFile) {
  namespace d = quorvane::discovery;
  ClaudeFigures out;
  const std::string path = homePath(largestFile.path);
  {
    const std::string bytes = readAll(path);
    out.fileBytes = static_cast<int64_t>(bytes.size());
    out.pageBytes = claudePageBytes(bytes);
    const auto readAt = quorvane::base::ZonedTime(quorvane::base::Now());
    out.parseSeconds = bestOf(3, [&] { out.messages = d::ScanClaudeSession(bytes, readAt).messages.size(); });
    out.treeSeconds = bestOf(1, [&] { (void)d::ScanClaudeSession(bytes, readAt, true); });
    out.mapSeconds = bestOf(3, [&] { (void)d::MapClaudeSession(bytes); });
  }
  out.bareSeconds = bestOf(3, [&] { (void)readWhole(path, false); });

  // The pages of every Claude Code file of the home but the other large ones, beside the tree
  // reader's, and the paged reader's beside the whole-file reader's.
  for (const auto* f : filesOf(Agent::kClaude)) {
    if (f->big && f != &largestFile) continue;
    const std::string bytes = readAll(homePath(f->path));
    ++out.compared;
    out.compareBytes += static_cast<int64_t>(bytes.size());
    if (!sameAsTreeReader(bytes)) ++out.differing;
    if (!pagesAsTheWholeRead(homePath(f->path), bytes)) ++out.pagesDiffering;
  }

  // Resident memory before and after opening the largest sessions, their details dropped.
  std::vector<const PlannedFile*> big;
  for (const auto* f : filesOf(Agent::kClaude)) {
    if (!f->id.empty() && f->path.find("/agent-") == std::string::npos && f->target > 0) {
      big.push_back(f);
    }
  }
  std::sort(big.begin(), big.end(),
            [](const PlannedFile* a, const PlannedFile* b) { return a->target > b->target; });
  if (big.size() > kLargestSessions) big.resize(kLargestSessions);
  auto srv = newServer();
  (void)srv->sessionsForTest().listMergedSessions();
  out.rssBeforeKiB = statusKiB("VmRSS:");
  for (const auto* f : big) {
    out.opened += srv->sessionsForTest().loadSessionPage("cld_" + f->id, firstPage()) ? 1 : 0;
  }
  out.rssAfterKiB = statusKiB("VmRSS:");
  endServer(srv);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  uint64_t seed = kDefaultSeed;
  if (const char* s = std::getenv("QV_DISCOVERY_SEED"); s != nullptr && *s != '\0') {
    seed = std::strtoull(s, nullptr, 10);
  }
  // QV_DISCOVERY_HOME lets another build (a sanitizer one) reuse the home already written.
  std::string homeDir = QV_BENCH_BINARY_DIR "/discovery_home";
  if (const char* h = std::getenv("QV_DISCOVERY_HOME"); h != nullptr && *h != '\0') homeDir = h;
  auto home = quorvane::bench::EnsureDiscoveryHome(homeDir, seed, 3);
  if (!home) {
    std::printf("cannot make the home: %s\n", home.error().Message().c_str());
    return 1;
  }
  gHome = std::move(*home);
  size_t listedPlanned = 0;
  for (const auto& f : gHome.files) listedPlanned += f.listed;
  std::printf(
      "home %s: %zu session files, %.2f GB, seed %llu (%s)\n", gHome.dir.c_str(),
      gHome.files.size(), static_cast<double>(gHome.bytes) / 1e9,
      static_cast<unsigned long long>(gHome.seed),
      gHome.generated ? fmt::format("generated in {:.1f} s", gHome.seconds).c_str() : "reused");

  // The readers find their folders below HOME; set before any thread or server exists.
  ::setenv("HOME", gHome.dir.c_str(), 1);
  ::unsetenv("DSH_HOME");

  // Warm the page cache with every byte, so the runs compare work rather than the disk.
  {
    const auto t = Clock::now();
    int64_t bytes = 0;
    for (const auto& f : gHome.files) bytes += readWhole(homePath(f.path), false);
    std::printf("page cache warmed: %.2f GB in %.1f s\n", static_cast<double>(bytes) / 1e9,
                secondsSince(t));
  }
  gWatch = std::make_unique<OpenWatch>(gHome.dir);
  if (!gWatch->ok()) std::printf("inotify watches failed: open counts are incomplete\n");
  std::printf("on a shared machine: ratios, not absolute times, carry the meaning\n\n");

  // The first listing of the process, before any run: the process-wide caches (Antigravity's
  // metadata) are as empty as the indexes.
  const ColdIo cold = measureColdList();

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // ---- I/O of that cold listing, and opening listed sessions ----
  bool headsOnly = false;
  printColdIo(cold, headsOnly);

  auto srv = newServer();
  std::set<std::string> listedIds;
  for (const auto& s : srv->sessionsForTest().listMergedSessions()) listedIds.insert(s.ID);
  struct Pick {
    const char* what;
    const char* prefix;
    const PlannedFile* file;
  };
  const std::vector<Pick> picks = {
      {"Codex, largest", "cdx_", largest(Agent::kCodex)},
      {"Codex, newest", "cdx_", newestListed(Agent::kCodex)},
      {"Claude Code, largest", "cld_", largest(Agent::kClaude)},
      {"Claude Code, newest", "cld_", newestListed(Agent::kClaude)},
      {"Antigravity, newest", "agy_", newestListed(Agent::kAntigravity)},
      {"DeepSeek Harness, newest", "dsh_", newestListed(Agent::kDsh)},
      {"WorkBuddy, newest", "wb_", newestListed(Agent::kWorkBuddy)},
  };
  std::vector<LoadFigure> loads;
  for (const auto& p : picks) {
    if (p.file != nullptr) loads.push_back(measureLoad(*srv, p.what, p.prefix, *p.file, listedIds));
  }
  endServer(srv);
  const int64_t codexIndexBytes = fileSize(homePath(".codex/session_index.jsonl"));

  std::printf(
      "\nthe first page (the newest %zu messages) of a listed id, as a phone opens it: first "
      "opening, then again (unchanged file)\n",
      kPageMessages);
  std::printf("%-26s %9s %6s %5s %11s %9s %10s %7s %9s %9s %9s\n", "session", "file MB", "listed",
              "found", "page/total", "first ms", "read MB", "reads", "files", "again ms",
              "peak +MB");
  for (const auto& l : loads) {
    std::printf("%-26s %9.1f %6s %5s %11s %9.2f %10.2f %7lld %6d/%-2d %9.3f %9s\n", l.what.c_str(),
                static_cast<double>(l.fileBytes) / 1e6, l.listed ? "yes" : "no",
                l.found ? "yes" : "no", fmt::format("{}/{}", l.messages, l.total).c_str(), l.firstMs,
                static_cast<double>(l.firstIo.rchar) / 1e6, static_cast<long long>(l.firstIo.syscr),
                l.sessionFiles, l.opens, l.againMs,
                l.peakGrowthKiB < 0
                    ? "?"
                    : fmt::format("{:.1f}", static_cast<double>(l.peakGrowthKiB) / 1024).c_str());
    std::set<std::string> others(l.others.begin(), l.others.end());
    for (const auto& o : others) std::printf("%26s   also opened: %s\n", "", o.c_str());
  }
  std::printf(
      "(files: distinct session files / every open; the first opening of a Codex file also "
      "reads the session index, %.2f MB)\n",
      static_cast<double>(codexIndexBytes) / 1e6);

  // ---- the figures beside their references ----
  const double walk = timeOf("BM_WalkStat");
  const double coldList = timeOf("BM_MergedListCold");
  const double warm = timeOf("BM_MergedListWarm");
  const double rebuild = timeOf("BM_MergedListRebuild");
  auto source = [](Agent a) {
    return timeOf(fmt::format("BM_SourceCold/{}/", static_cast<int>(a)));
  };
  auto sameBytes = [](Agent a) {
    return timeOf(fmt::format("BM_ReadSameBytes/{}/", static_cast<int>(a)));
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

  std::printf(
      "\nsession discovery over %zu files, %.2f GB (%zu meant to be listed); this machine "
      "is shared, so the ratios carry the meaning\n",
      gHome.files.size(), static_cast<double>(gHome.bytes) / 1e9, listedPlanned);
  std::printf("%-46s %11s %11s %8s  %s\n", "", "figure ms", "ref ms", "ratio", "goal");
  std::printf("%-46s %11.2f\n", "bare walk + stat of the five trees (reference)", walk * 1e3);
  std::printf("%-46s %11.2f %11.2f %8.2f  <= 3.00 and heads of the newest only: %s, %s\n",
              "merged list, cold (fresh server)", coldList * 1e3, walk * 1e3, ratio(coldList, walk),
              verdict(coldList > 0 && walk > 0 && coldList <= 3 * walk), verdict(headsOnly));
  // The sources are read at once, so the slowest of them bounds the cold list from below.
  double slowest = 0;
  Agent slowestAgent = Agent::kCodex;
  for (Agent a :
       {Agent::kCodex, Agent::kClaude, Agent::kAntigravity, Agent::kDsh, Agent::kWorkBuddy}) {
    if (source(a) > slowest) {
      slowest = source(a);
      slowestAgent = a;
    }
  }
  std::printf("%-46s %11.2f %11.2f %8.2f  (figure; ref: %s alone)\n",
              "merged list, cold, beside its slowest source", coldList * 1e3, slowest * 1e3,
              ratio(coldList, slowest), quorvane::bench::AgentName(slowestAgent));
  std::printf("%-46s %11.4f %11s %8s  <= 1 ms: %s\n", "merged list, warm (cached)", warm * 1e3, "",
              "", verdict(warm > 0 && warm <= 1e-3));
  std::printf("%-46s %11.2f %11.2f %8.2f  (figure)\n", "rebuild over unchanged files",
              rebuild * 1e3, walk * 1e3, ratio(rebuild, walk));
  for (Agent a : {Agent::kCodex, Agent::kClaude, Agent::kAntigravity}) {
    std::printf(
        "%-46s %11.2f %11.2f %8.2f  (figure; ref: the walk)\n",
        fmt::format("{} List({}), fresh index", quorvane::bench::AgentName(a), kListLimit).c_str(),
        source(a) * 1e3, walk * 1e3, ratio(source(a), walk));
  }
  std::printf("%-46s %11.2f %11.2f %8.2f  (figure; ref: read + decompress every log)\n",
              fmt::format("DeepSeek Harness List({}), fresh index", kListLimit).c_str(),
              source(Agent::kDsh) * 1e3, sameBytes(Agent::kDsh) * 1e3,
              ratio(source(Agent::kDsh), sameBytes(Agent::kDsh)));
  std::printf("%-46s %11.2f %11.2f %8.2f  (figure; ref: read every transcript)\n",
              fmt::format("WorkBuddy List({}), fresh index", kListLimit).c_str(),
              source(Agent::kWorkBuddy) * 1e3, sameBytes(Agent::kWorkBuddy) * 1e3,
              ratio(source(Agent::kWorkBuddy), sameBytes(Agent::kWorkBuddy)));

  for (const auto& l : loads) {
    const bool one = l.found && l.sessionFiles == 1;
    std::string goal = fmt::format("one session file: {}", verdict(one));
    if (l.id.rfind("cdx_", 0) == 0) {
      // The head is read in the readers' 64 KiB blocks, so a block is what it costs at least.
      // A tail that starts inside the file costs the byte before it too (is it a line end?).
      const int64_t head = std::max<int64_t>(l.headBytes, kReadBlock);
      const int64_t tail = std::min(l.fileBytes, kCodexTail) + (l.fileBytes > kCodexTail);
      const int64_t bound = tail + head + codexIndexBytes;
      goal += fmt::format(
          "; read {} B <= tail {} + head {} (header lines {}) + session index {} = {}: {}",
          l.firstIo.rchar, tail, head, l.headBytes, codexIndexBytes, bound,
          verdict(l.found && l.firstIo.rchar <= bound));
    }
    std::printf("%-46s %11.2f %11s %8s  %s\n", fmt::format("open {}", l.what).c_str(), l.firstMs,
                "", "", goal.c_str());
  }
  for (const auto& l : loads) {
    if (l.fileBytes < 40'000'000) continue;
    std::printf("%-46s %11s %11s %8s  %s MB peak resident growth (figure)\n",
                fmt::format("opening the {:.0f} MB {}", static_cast<double>(l.fileBytes) / 1e6,
                            l.what.substr(0, l.what.find(',')))
                    .c_str(),
                "", "", "",
                l.peakGrowthKiB < 0
                    ? "?"
                    : fmt::format("{:.1f}", static_cast<double>(l.peakGrowthKiB) / 1024).c_str());
  }
  // ---- Claude Code's largest session: the first page, the parse, the cache ----
  if (const PlannedFile* big = largest(Agent::kClaude); big != nullptr) {
    const ClaudeFigures c = measureClaude(*big);
    const LoadFigure* open = nullptr;
    for (const auto& l : loads) {
      if (l.what == "Claude Code, largest") open = &l;
    }
    const double mb = static_cast<double>(c.fileBytes) / 1e6;
    std::printf("\nClaude Code, the largest session (%.1f MB, %zu messages; a page is the newest %zu)\n",
                mb, c.messages, kPageMessages);
    std::printf("%-46s %11s %11s %8s  %s\n", "", "figure", "reference", "ratio", "goal");
    if (open != nullptr) {
      std::printf("%-46s %11.2f %11.2f %8.2f  <= 300 ms: %s (ref: bare read of the file, ms)\n",
                  "first page, ms (fresh server)", open->firstMs, c.bareSeconds * 1e3,
                  ratio(open->firstMs, c.bareSeconds * 1e3),
                  verdict(open->found && open->firstMs <= 300));
      const double readMB = static_cast<double>(open->firstIo.rchar) / 1e6;
      const double pageMB = static_cast<double>(c.pageBytes) / 1e6;
      std::printf("%-46s %11.2f %11.2f %8.2f  <= 8x the page's lines: %s\n",
                  "first page, MB read (ref: the page's lines)", readMB, pageMB,
                  ratio(readMB, pageMB), verdict(c.pageBytes > 0 && readMB <= 8 * pageMB));
      std::printf("%-46s %11.2f %11.2f %8.2f  (figure; ref: the whole file: the total count "
                  "needs every line once)\n",
                  "first page, MB read (ref: the whole file)", readMB, mb, ratio(readMB, mb));
      const double againMB = static_cast<double>(open->againIo.rchar) / 1e6;
      std::printf("%-46s %11.2f %11.2f %8.2f  <= 8x the page's lines: %s (the map kept)\n",
                  "reopen, MB read (ref: the page's lines)", againMB, pageMB,
                  ratio(againMB, pageMB), verdict(c.pageBytes > 0 && againMB <= 8 * pageMB));
      std::printf("%-46s %11.3f %11.2f %8.3f  <= 30 ms: %s (ref: first opening)\n",
                  "reopen, file unchanged, ms", open->againMs, open->firstMs,
                  ratio(open->againMs, open->firstMs), verdict(open->found && open->againMs <= 30));
    }
    const double rssMB = static_cast<double>(c.rssAfterKiB - c.rssBeforeKiB) / 1024;
    std::printf("%-46s %11.1f %11.1f %8s  <= 64 MB: %s (ref: resident MB before; %d opened)\n",
                fmt::format("resident growth after the {} largest, MB", kLargestSessions).c_str(),
                rssMB, static_cast<double>(c.rssBeforeKiB) / 1024, "",
                verdict(c.rssBeforeKiB >= 0 && c.opened == kLargestSessions && rssMB <= 64),
                c.opened);
    const double fast = c.parseSeconds > 0 ? mb / c.parseSeconds : 0;
    const double tree = c.treeSeconds > 0 ? mb / c.treeSeconds : 0;
    const double bare = c.bareSeconds > 0 ? mb / c.bareSeconds : 0;
    std::printf("%-46s %11.0f %11.0f %8.2f  >= 150 MB/s: %s (ref: the tree reader of before)\n",
                "whole-file parse, MB/s", fast, tree, ratio(fast, tree), verdict(fast >= 150));
    std::printf("%-46s %11.0f %11.0f %8.2f  (figure; ref: a bare read, MB/s)\n",
                "whole-file parse beside a bare read, MB/s", fast, bare, ratio(fast, bare));
    const double map = c.mapSeconds > 0 ? mb / c.mapSeconds : 0;
    std::printf("%-46s %11.0f %11.0f %8.2f  (figure; ref: a bare read, MB/s)\n",
                "message map (the count; no message built), MB/s", map, bare, ratio(map, bare));
    std::printf("%-46s %11d %11d %8s  none differ: %s (%.0f MB compared)\n",
                "files whose pages differ from the tree reader's", c.differing, c.compared, "",
                verdict(c.compared > 0 && c.differing == 0),
                static_cast<double>(c.compareBytes) / 1e6);
    std::printf("%-46s %11d %11d %8s  none differ: %s (every page of %zu, newest first)\n",
                "files whose paged reads differ from the whole", c.pagesDiffering, c.compared, "",
                verdict(c.compared > 0 && c.pagesDiffering == 0), kPageMessages);
  }
  gWatch.reset();
  benchmark::Shutdown();
  return 0;
}
