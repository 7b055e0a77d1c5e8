// The synthetic home of the discovery benchmark. The plan (every file's path, id, size and
// change time) is a pure function of the seed; the writers then fill the files from it. Bulk
// bodies are a few dozen pre-rendered turns per agent, repeated until a file reaches its size,
// with the session id, working directory and model put in per file, so a gigabyte is written
// in seconds with large writes.

#include "discovery_home.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

namespace quorvane::bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Bumped whenever the plan or the contents change, so an old home is written anew.
constexpr int kGeneratorVersion = 3;
constexpr const char* kStampName = ".discovery_home_stamp";

constexpr int kCodexFiles = 6000;
constexpr int kClaudeFiles = 3800;
constexpr int kClaudeAgentFiles = 76;  // sub-agent transcripts, never listed
constexpr int kClaudeEmptyFiles = 20;
constexpr int kAgyConversations = 40;
constexpr int kDshLogs = 80;
constexpr int kWorkBuddyFiles = 80;
constexpr int kBigPerAgent = 10;  // per Codex and Claude Code, 20 to 50 MB each

// The newest change time of the plan: 2025-06-01T00:00:00Z.
constexpr int64_t kNewestSec = 1748736000;
constexpr int64_t kNs = 1'000'000'000;

// Markers in pre-rendered bodies, replaced per file.
constexpr std::string_view kSidMark = "@@SID@@";
constexpr std::string_view kCwdMark = "@@CWD@@";
constexpr std::string_view kModelMark = "@@MODEL@@";

// ---- deterministic randomness (splitmix64; no std distributions, whose output varies) ----

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  int range(int lo, int hi) {
    return lo + static_cast<int>(below(static_cast<uint64_t>(hi - lo + 1)));
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  uint64_t s_;
};

uint64_t mix(uint64_t seed, uint64_t salt) {
  return Rng(seed ^ (salt * 0xD1B54A32D192ED03ull)).next();
}

const std::vector<std::string> kWords = {
    "the",      "handler",   "returns",    "an",       "error",   "when",      "config",
    "file",     "is",        "missing",    "and",      "we",      "should",    "retry",
    "request",  "with",      "backoff",    "cache",    "entry",   "stale",     "after",
    "refactor", "module",    "into",       "two",      "parts",   "test",      "fails",
    "on",       "CI",        "because",    "of",       "timeout", "in",        "parser",
    "token",    "stream",    "session",    "list",     "merge",   "sort",      "by",
    "time",     "newest",    "first",      "update",   "schema",  "migration", "add",
    "index",    "query",     "slow",       "page",     "render",  "component", "state",
    "hook",     "effect",    "route",      "server",   "client",  "socket",    "reconnect",
    "log",      "level",     "debug",      "warning",  "build",   "script",    "docker",
    "image",    "layer",     "dependency", "version",  "bump",    "lock",      "mutex",
    "thread",   "pool",      "worker",     "queue",    "job",     "retry",     "limit",
    "rate",     "header",    "body",       "JSON",     "field",   "null",      "optional",
    "type",     "check",     "lint",       "format",   "rename",  "variable",  "function",
    "class",    "interface", "method",     "argument", "default", "value",     "path",
    "folder",   "link",      "permission", "user",     "group",   "read",      "write",
    "flush",    "sync",      "async",      "await",    "promise", "callback",  "event",
    "emit",     "listener",  "memory",     "leak",     "profile", "benchmark", "faster",
    "slower",   "please",    "fix",        "explain",  "why",     "how",       "can",
    "you",      "make",      "this",       "work",     "again",   "without",   "breaking",
    "existing", "behaviour", "keep",       "API",      "stable",  "document",  "edge",
    "case",     "empty",     "input"};

const std::vector<std::string> kProjects = {
    "api-gateway",   "web-console",   "billing-service", "mobile-app",  "infra",
    "data-pipeline", "auth-server",   "notebook",        "cli-tools",   "search",
    "payments",      "docs-site",     "ml-training",     "edge-proxy",  "scheduler",
    "chat-backend",  "design-system", "telemetry",       "game-engine", "firmware",
    "crawler",       "ledger",        "image-resizer",   "dotfiles"};

const std::vector<std::string> kCodexModels = {"gpt-5-codex", "gpt-5", "gpt-5-codex-mini"};
const std::vector<std::string> kClaudeModels = {
    "claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"};

std::string words(Rng& r, int lo, int hi) {
  const int n = r.range(lo, hi);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += r.pick(kWords);
  }
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string paragraphs(Rng& r, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += words(r, 8, 24);
    out += r.chance(0.2) ? ".\n\n" : ". ";
  }
  return out;
}

std::string hex(Rng& r, int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(n), '0');
  for (auto& c : out) c = kHex[r.below(16)];
  return out;
}

std::string base64ish(Rng& r, size_t n) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, 'A');
  for (auto& c : out) c = kB64[r.below(64)];
  return out;
}

std::string uuid(Rng& r) {
  return hex(r, 8) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 12);
}

std::string rfc3339(int64_t ns) {
  const time_t sec = static_cast<time_t>(ns / kNs);
  std::tm tm{};
  gmtime_r(&sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (ns % kNs) / 1'000'000);
}

std::tm utc(int64_t ns) {
  const time_t sec = static_cast<time_t>(ns / kNs);
  std::tm tm{};
  gmtime_r(&sec, &tm);
  return tm;
}

std::string line(const Json& j) { return j.dump() + "\n"; }

// Output that some programs print, the bulk of tool results.
std::string toolOutput(Rng& r, size_t bytes) {
  std::string out;
  int n = 1;
  while (out.size() < bytes) {
    switch (r.below(3)) {
      case 0:
        out += fmt::format("src/{}/{}.ts:{}:  {}\n", r.pick(kWords), r.pick(kWords),
                           r.range(1, 900), words(r, 4, 12));
        break;
      case 1:
        out += fmt::format("{:6}\t  const {} = {}({});\n", n, r.pick(kWords), r.pick(kWords),
                           r.pick(kWords));
        break;
      default:
        out +=
            fmt::format("{} {} {}\n",
                        rfc3339(kNewestSec * kNs - static_cast<int64_t>(r.below(1u << 30)) * 1000),
                        r.chance(0.2) ? "WARN" : "INFO", words(r, 5, 14));
    }
    ++n;
  }
  return out;
}

std::string cwdOf(const std::string& project, Rng& r) {
  return r.chance(0.7) ? "/home/dev/work/" + project : "/home/dev/src/github.com/acme/" + project;
}

// ---- the plan ----

struct Texts {
  std::string codexInstructions;                 // the shared base instructions, ~7 KB
  std::vector<std::string> agentsMd;             // one per project, ~3 KB
  std::vector<std::vector<std::string>> bodies;  // per agent (Codex, Claude): turns with markers
};

struct FileJob {
  PlannedFile file;
  uint64_t seed = 0;
  std::string cwd;
  std::string model;
  int project = 0;
  int variant = 0;  // Codex: 0 plain, 1 sub-agent source, 2 agent nickname
  bool empty = false;
};

struct Plan {
  std::vector<FileJob> jobs;
  std::string codexIndex;  // ~/.codex/session_index.jsonl
};

int64_t normalSize(Rng& r, double base) {
  return static_cast<int64_t>(base * std::exp(3.0 * r.unit()));
}

Plan makePlan(uint64_t seed) {
  Plan plan;
  Rng r(mix(seed, 1));

  // Codex: newest first, about 43 minutes apart; the big ones among the newest 60.
  std::vector<int> bigRanks;
  for (int i = 0; i < kBigPerAgent; ++i) bigRanks.push_back(3 + 5 * i);
  std::string index;
  for (int rank = 0; rank < kCodexFiles; ++rank) {
    FileJob j;
    j.seed = mix(seed, 1000 + static_cast<uint64_t>(rank));
    Rng fr(j.seed);
    j.project = static_cast<int>(fr.below(kProjects.size()));
    j.cwd = cwdOf(kProjects[static_cast<size_t>(j.project)], fr);
    j.model = fr.pick(kCodexModels);
    const int64_t mtime = (kNewestSec - rank * 2600 - static_cast<int64_t>(fr.below(600))) * kNs +
                          static_cast<int64_t>(fr.below(kNs));
    const int64_t start = mtime - static_cast<int64_t>(fr.below(7200)) * kNs;
    const std::tm t = utc(start);
    j.file.agent = Agent::kCodex;
    j.file.id = uuid(fr);
    j.file.path = fmt::format(
        ".codex/sessions/{:04}/{:02}/{:02}/rollout-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}-{}.jsonl",
        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
        t.tm_hour, t.tm_min, t.tm_sec, j.file.id);
    j.file.mtimeNs = mtime;
    const auto big = std::find(bigRanks.begin(), bigRanks.end(), rank);
    if (big != bigRanks.end()) {
      const auto i = static_cast<int64_t>(big - bigRanks.begin());
      j.file.big = true;
      j.file.target = 20'000'000 + i * 30'000'000 / (kBigPerAgent - 1);
    } else {
      j.file.target = normalSize(fr, 4000);
      const double u = fr.unit();
      if (u < 0.02)
        j.variant = 1;
      else if (u < 0.03)
        j.variant = 2;
      j.file.listed = j.variant == 0;
    }
    // About a quarter of the sessions carry a name in the session index; a few are reviews.
    if (fr.chance(0.25)) {
      const bool review = !j.file.big && fr.chance(0.02);
      if (review) j.file.listed = false;
      index +=
          line(Json{{"id", j.file.id},
                    {"thread_name", review ? std::string(" Guardian Review ") : words(fr, 2, 7)},
                    {"updated_at", rfc3339(mtime)}});
    }
    plan.jobs.push_back(std::move(j));
  }
  plan.codexIndex = std::move(index);

  // Claude Code: one folder per project, sub-agent files and a few empty files among them.
  std::vector<int> kinds(kClaudeFiles, 0);  // 0 session, 1 sub-agent, 2 empty
  {
    int placed = 0;
    while (placed < kClaudeAgentFiles + kClaudeEmptyFiles) {
      const int at = static_cast<int>(r.below(kClaudeFiles));
      if (kinds[static_cast<size_t>(at)] != 0 || at < 60) continue;
      kinds[static_cast<size_t>(at)] = placed < kClaudeAgentFiles ? 1 : 2;
      ++placed;
    }
  }
  for (int rank = 0; rank < kClaudeFiles; ++rank) {
    FileJob j;
    j.seed = mix(seed, 100000 + static_cast<uint64_t>(rank));
    Rng fr(j.seed);
    j.project = static_cast<int>(fr.below(kProjects.size()));
    j.cwd = "/home/dev/work/" + kProjects[static_cast<size_t>(j.project)];
    j.model = fr.pick(kClaudeModels);
    std::string folder = j.cwd;
    std::replace(folder.begin(), folder.end(), '/', '-');
    j.file.agent = Agent::kClaude;
    j.file.mtimeNs = (kNewestSec - 1300 - rank * 4000 - static_cast<int64_t>(fr.below(900))) * kNs +
                     static_cast<int64_t>(fr.below(kNs));
    const int kind = kinds[static_cast<size_t>(rank)];
    if (kind == 1) {
      j.file.path = ".claude/projects/" + folder + "/agent-" + hex(fr, 8) + ".jsonl";
      j.file.id = uuid(fr);  // the parent session's id, carried in the lines
      j.file.listed = false;
      j.variant = 1;
      j.file.target = normalSize(fr, 3000);
    } else {
      j.file.id = uuid(fr);
      j.file.path = ".claude/projects/" + folder + "/" + j.file.id + ".jsonl";
      if (kind == 2) {
        j.empty = true;
        j.file.listed = false;
      } else if (std::find(bigRanks.begin(), bigRanks.end(), rank) != bigRanks.end()) {
        const auto i = static_cast<int64_t>(std::find(bigRanks.begin(), bigRanks.end(), rank) -
                                            bigRanks.begin());
        j.file.big = true;
        j.file.target = 20'000'000 + i * 30'000'000 / (kBigPerAgent - 1);
      } else {
        j.file.target = normalSize(fr, 4000);
      }
    }
    plan.jobs.push_back(std::move(j));
  }

  // Antigravity: conversation folders with their transcripts.
  for (int rank = 0; rank < kAgyConversations; ++rank) {
    FileJob j;
    j.seed = mix(seed, 200000 + static_cast<uint64_t>(rank));
    Rng fr(j.seed);
    j.project = static_cast<int>(fr.below(kProjects.size()));
    j.cwd = "/home/dev/work/" + kProjects[static_cast<size_t>(j.project)];
    j.model = fr.chance(0.5) ? "gemini-3-pro-high" : "claude-sonnet-4-5-thinking";
    j.file.agent = Agent::kAntigravity;
    j.file.id = uuid(fr);
    j.file.path =
        ".gemini/antigravity/brain/" + j.file.id + "/.system_generated/logs/transcript.jsonl";
    j.file.mtimeNs = (kNewestSec - 700 - rank * 20000) * kNs + static_cast<int64_t>(fr.below(kNs));
    j.file.target = normalSize(fr, 20000);
    plan.jobs.push_back(std::move(j));
  }

  // DeepSeek Harness: one folder per session, a few delegated sub-sessions.
  for (int rank = 0; rank < kDshLogs; ++rank) {
    FileJob j;
    j.seed = mix(seed, 300000 + static_cast<uint64_t>(rank));
    Rng fr(j.seed);
    j.project = static_cast<int>(fr.below(kProjects.size()));
    j.cwd = "/home/dev/work/" + kProjects[static_cast<size_t>(j.project)];
    j.model = fr.chance(0.6) ? "deepseek-chat" : "deepseek-reasoner";
    j.file.agent = Agent::kDsh;
    j.file.id = uuid(fr);
    j.file.path = ".dsh/sessions/" + j.file.id + "/session.v4.jsonl.zstd";
    j.file.mtimeNs = (kNewestSec - 500 - rank * 15000) * kNs + static_cast<int64_t>(fr.below(kNs));
    j.file.target = normalSize(fr, 25000);
    if (rank % 27 == 13) {
      j.variant = 1;
      j.file.listed = false;
    }
    plan.jobs.push_back(std::move(j));
  }

  // WorkBuddy: transcripts per project folder, a few without any title.
  for (int rank = 0; rank < kWorkBuddyFiles; ++rank) {
    FileJob j;
    j.seed = mix(seed, 400000 + static_cast<uint64_t>(rank));
    Rng fr(j.seed);
    j.project = static_cast<int>(fr.below(kProjects.size()));
    j.cwd = "/home/dev/work/" + kProjects[static_cast<size_t>(j.project)];
    j.model = fr.chance(0.5) ? "glm-4.6" : "kimi-k2";
    j.file.agent = Agent::kWorkBuddy;
    j.file.id = uuid(fr);
    j.file.path = ".workbuddy/projects/" + kProjects[static_cast<size_t>(j.project)] + "/" +
                  j.file.id + ".jsonl";
    j.file.mtimeNs = (kNewestSec - 900 - rank * 15000) * kNs + static_cast<int64_t>(fr.below(kNs));
    j.file.target = normalSize(fr, 20000);
    if (rank % 23 == 11) {
      j.variant = 1;
      j.file.listed = false;
    }
    plan.jobs.push_back(std::move(j));
  }
  return plan;
}

// ---- pre-rendered bulk ----

Json codexRecord(int64_t ns, const char* type, Json payload) {
  return Json{{"timestamp", rfc3339(ns)}, {"type", type}, {"payload", std::move(payload)}};
}

Json codexUserMessage(const std::string& text) {
  return Json{{"type", "message"},
              {"role", "user"},
              {"content", Json::array({Json{{"type", "input_text"}, {"text", text}}})}};
}

Json codexTurnContext() {
  return Json{{"cwd", std::string(kCwdMark)},
              {"approval_policy", "on-request"},
              {"sandbox_policy",
               {{"mode", "workspace-write"},
                {"network_access", false},
                {"exclude_tmpdir_env_var", false},
                {"exclude_slash_tmp", false}}},
              {"model", std::string(kModelMark)},
              {"effort", "medium"},
              {"summary", "auto"}};
}

Json tokenCount(Rng& r) {
  auto usage = [&r] {
    const int in = r.range(2000, 180000);
    const int out = r.range(50, 4000);
    return Json{{"input_tokens", in},
                {"cached_input_tokens", in / 2},
                {"output_tokens", out},
                {"reasoning_output_tokens", out / 3},
                {"total_tokens", in + out}};
  };
  return Json{{"type", "token_count"},
              {"info",
               {{"total_token_usage", usage()},
                {"last_token_usage", usage()},
                {"model_context_window", 272000}}},
              {"rate_limits",
               {{"primary",
                 {{"used_percent", r.range(0, 90)},
                  {"window_minutes", 299},
                  {"resets_in_seconds", r.range(60, 18000)}}},
                {"secondary",
                 {{"used_percent", r.range(0, 60)},
                  {"window_minutes", 10079},
                  {"resets_in_seconds", r.range(600, 600000)}}}}}};
}

// One Codex turn after its opening: reasoning, tool calls and their output, the answer and the
// turn's end; then the next prompt with its turn context.
std::string codexTurn(Rng& r, int64_t ns) {
  std::string out;
  const int steps = r.range(1, 4);
  for (int s = 0; s < steps; ++s) {
    ns += 900'000'000;
    out += line(codexRecord(ns, "event_msg", tokenCount(r)));
    const std::string thought = "**" + words(r, 2, 5) + "**\n\n" + words(r, 15, 45) + ".";
    out += line(codexRecord(
        ns, "response_item",
        Json{{"type", "reasoning"},
             {"summary", Json::array({Json{{"type", "summary_text"}, {"text", thought}}})},
             {"content", nullptr},
             {"encrypted_content",
              "gAAAAB" + base64ish(r, static_cast<size_t>(r.range(600, 2600)))}}));
    out += line(codexRecord(ns, "event_msg", Json{{"type", "agent_reasoning"}, {"text", thought}}));
    const std::string call = "call_" + base64ish(r, 24);
    const std::string cmd = r.chance(0.5) ? "rg -n \"" + r.pick(kWords) + "\" src"
                                          : "sed -n '1,200p' src/" + r.pick(kWords) + ".ts";
    out += line(codexRecord(ns, "response_item",
                            Json{{"type", "function_call"},
                                 {"name", "shell"},
                                 {"arguments", Json{{"command", Json::array({"bash", "-lc", cmd})},
                                                    {"workdir", std::string(kCwdMark)},
                                                    {"timeout_ms", 120000}}
                                                   .dump()},
                                 {"call_id", call}}));
    out += line(codexRecord(
        ns, "response_item",
        Json{{"type", "function_call_output"},
             {"call_id", call},
             {"output", Json{{"output", toolOutput(r, static_cast<size_t>(r.range(300, 3000)))},
                             {"metadata", {{"exit_code", 0}, {"duration_seconds", 0.2}}}}
                            .dump()}}));
  }
  ns += 2'000'000'000;
  const std::string answer = paragraphs(r, static_cast<size_t>(r.range(200, 1800)));
  out += line(codexRecord(
      ns, "response_item",
      Json{{"type", "message"},
           {"role", "assistant"},
           {"content", Json::array({Json{{"type", "output_text"}, {"text", answer}}})}}));
  out += line(codexRecord(ns, "event_msg", Json{{"type", "agent_message"}, {"message", answer}}));
  out += line(codexRecord(ns, "event_msg", tokenCount(r)));
  out += line(codexRecord(ns, "event_msg",
                          Json{{"type", "task_complete"}, {"last_agent_message", answer}}));
  ns += 30'000'000'000;
  const std::string prompt = words(r, 6, 40);
  out += line(codexRecord(ns, "response_item", codexUserMessage(prompt)));
  out += line(
      codexRecord(ns, "event_msg",
                  Json{{"type", "user_message"}, {"message", prompt}, {"images", Json::array()}}));
  out += line(codexRecord(ns, "turn_context", codexTurnContext()));
  return out;
}

Json claudeLine(const char* type, Json message, const std::string& uuidText,
                const std::string& parent, int64_t ns, bool sidechain) {
  Json j{{"parentUuid", parent.empty() ? Json(nullptr) : Json(parent)},
         {"isSidechain", sidechain},
         {"userType", "external"},
         {"cwd", std::string(kCwdMark)},
         {"sessionId", std::string(kSidMark)},
         {"version", "2.0.14"},
         {"gitBranch", "main"},
         {"type", type},
         {"message", std::move(message)},
         {"uuid", uuidText},
         {"timestamp", rfc3339(ns)}};
  return j;
}

Json claudeAssistant(Rng& r, Json content) {
  return Json{
      {"id", "msg_01" + base64ish(r, 22)},
      {"type", "message"},
      {"role", "assistant"},
      {"model", std::string(kModelMark)},
      {"content", std::move(content)},
      {"stop_reason", nullptr},
      {"stop_sequence", nullptr},
      {"usage",
       {{"input_tokens", r.range(1, 12)},
        {"cache_creation_input_tokens", r.range(0, 9000)},
        {"cache_read_input_tokens", r.range(10000, 90000)},
        {"cache_creation",
         {{"ephemeral_5m_input_tokens", r.range(0, 9000)}, {"ephemeral_1h_input_tokens", 0}}},
        {"output_tokens", r.range(1, 900)},
        {"service_tier", "standard"}}}};
}

// One Claude Code exchange: thinking, tool uses with their results, the answer, the next prompt.
std::string claudeTurn(Rng& r, int64_t ns) {
  std::string out;
  std::string parent = uuid(r);
  auto emit = [&](const char* type, Json message, Json extra = nullptr) {
    const std::string u = uuid(r);
    Json j = claudeLine(type, std::move(message), u, parent, ns, false);
    if (type[0] == 'a') j["requestId"] = "req_011C" + base64ish(r, 20);
    if (!extra.is_null()) j["toolUseResult"] = std::move(extra);
    out += line(j);
    parent = u;
    ns += 700'000'000;
  };
  emit("assistant",
       claudeAssistant(
           r, Json::array(
                  {Json{{"type", "thinking"},
                        {"thinking", words(r, 20, 90) + "."},
                        {"signature", base64ish(r, static_cast<size_t>(r.range(600, 2400)))}}})));
  const int tools = r.range(1, 3);
  for (int t = 0; t < tools; ++t) {
    const std::string id = "toolu_01" + base64ish(r, 22);
    const bool read = r.chance(0.5);
    Json input = read
                     ? Json{{"file_path", std::string(kCwdMark) + "/src/" + r.pick(kWords) + ".ts"}}
                     : Json{{"command", "rg -n \"" + r.pick(kWords) + "\" src"},
                            {"description", words(r, 3, 8)}};
    emit("assistant", claudeAssistant(r, Json::array({Json{{"type", "tool_use"},
                                                           {"id", id},
                                                           {"name", read ? "Read" : "Bash"},
                                                           {"input", input}}})));
    const std::string output = toolOutput(r, static_cast<size_t>(r.range(300, 2500)));
    Json result =
        read ? Json{{"type", "text"},
                    {"file",
                     {{"filePath", input["file_path"]},
                      {"content", output},
                      {"numLines", 120},
                      {"startLine", 1},
                      {"totalLines", 120}}}}
             : Json{{"stdout", output}, {"stderr", ""}, {"interrupted", false}, {"isImage", false}};
    emit("user",
         Json{{"role", "user"},
              {"content", Json::array({Json{{"tool_use_id", id},
                                            {"type", "tool_result"},
                                            {"content", output},
                                            {"is_error", false}}})}},
         std::move(result));
  }
  emit("assistant",
       claudeAssistant(r, Json::array({Json{
                              {"type", "text"},
                              {"text", paragraphs(r, static_cast<size_t>(r.range(200, 1800)))}}})));
  ns += 40'000'000'000;
  emit("user", Json{{"role", "user"}, {"content", words(r, 6, 40)}});
  return out;
}

Texts makeTexts(uint64_t seed) {
  Texts t;
  Rng r(mix(seed, 2));
  t.codexInstructions =
      "You are Codex, a coding agent running in a terminal.\n\n" + paragraphs(r, 7000);
  for (size_t p = 0; p < kProjects.size(); ++p) {
    t.agentsMd.push_back("# Repository guidelines for " + kProjects[p] + "\n\n" +
                         paragraphs(r, 2800));
  }
  t.bodies.resize(2);
  for (int v = 0; v < 32; ++v) {
    const int64_t ns = (kNewestSec - 86400 * 30) * kNs + v * 3'600'000'000'000;
    t.bodies[0].push_back(codexTurn(r, ns));
    t.bodies[1].push_back(claudeTurn(r, ns));
  }
  return t;
}

// ---- writing ----

// Writes one file through a large buffer.
class Out {
 public:
  explicit Out(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    buf_.reserve(kFlushAt + (1 << 20));
  }
  ~Out() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !failed_; }
  int64_t written() const { return written_ + static_cast<int64_t>(buf_.size()); }
  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) flush();
  }
  // `s` with the markers replaced.
  void putFilled(std::string_view s, const std::string& sid, const std::string& cwd,
                 const std::string& model) {
    size_t at = 0;
    while (at < s.size()) {
      const size_t m = s.find("@@", at);
      if (m == std::string_view::npos) {
        buf_.append(s.substr(at));
        break;
      }
      buf_.append(s.substr(at, m - at));
      const std::string_view rest = s.substr(m);
      if (rest.starts_with(kSidMark)) {
        buf_ += sid;
        at = m + kSidMark.size();
      } else if (rest.starts_with(kCwdMark)) {
        buf_ += cwd;
        at = m + kCwdMark.size();
      } else if (rest.starts_with(kModelMark)) {
        buf_ += model;
        at = m + kModelMark.size();
      } else {
        buf_ += "@@";
        at = m + 2;
      }
    }
    if (buf_.size() >= kFlushAt) flush();
  }
  bool close(int64_t mtimeNs) {
    flush();
    if (fd_ < 0) return false;
    const timespec times[2] = {
        {static_cast<time_t>(mtimeNs / kNs), static_cast<long>(mtimeNs % kNs)},
        {static_cast<time_t>(mtimeNs / kNs), static_cast<long>(mtimeNs % kNs)}};
    if (::futimens(fd_, times) != 0) failed_ = true;
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return !failed_;
  }

 private:
  static constexpr size_t kFlushAt = 4 << 20;
  void flush() {
    size_t off = 0;
    while (fd_ >= 0 && off < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n <= 0) {
        failed_ = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    written_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
  }
  int fd_;
  bool failed_ = false;
  int64_t written_ = 0;
  std::string buf_;
};

void writeCodex(const FileJob& j, const Texts& t, Out& out) {
  Rng r(j.seed ^ 0xC0DEull);
  const int64_t start = j.file.mtimeNs - 3600 * kNs;
  Json meta{{"id", j.file.id},
            {"timestamp", rfc3339(start)},
            {"cwd", j.cwd},
            {"originator", "codex_cli_rs"},
            {"cli_version", "0.46.0"},
            {"instructions", t.codexInstructions}};
  if (j.variant == 2) meta["agent_nickname"] = "reviewer";
  meta["source"] = j.variant == 1 ? Json{{"subagent", "review"}} : Json("cli");
  meta["model_provider"] = "openai";
  meta["git"] = Json{{"commit_hash", hex(r, 40)},
                     {"branch", "main"},
                     {"repository_url", "git@example.com:acme/" +
                                            kProjects[static_cast<size_t>(j.project)] + ".git"}};
  out.put(line(codexRecord(start, "session_meta", meta)));
  out.put(line(codexRecord(
      start, "response_item",
      codexUserMessage("# AGENTS.md instructions for " + j.cwd + "\n\n<INSTRUCTIONS>\n" +
                       t.agentsMd[static_cast<size_t>(j.project)] + "\n</INSTRUCTIONS>"))));
  out.put(line(codexRecord(
      start, "response_item",
      codexUserMessage("<environment_context>\n  <cwd>" + j.cwd +
                       "</cwd>\n  <approval_policy>on-request</approval_policy>\n  "
                       "<sandbox_mode>workspace-write</sandbox_mode>\n  "
                       "<network_access>restricted</network_access>\n  <shell>bash</shell>\n"
                       "</environment_context>"))));
  std::string prompt = words(r, 8, 60);
  if (r.chance(0.3))
    prompt += "\n\n```\n" + toolOutput(r, static_cast<size_t>(r.range(200, 3000))) + "```";
  out.put(line(codexRecord(start, "response_item", codexUserMessage(prompt))));
  out.put(line(
      codexRecord(start, "event_msg",
                  Json{{"type", "user_message"}, {"message", prompt}, {"images", Json::array()}})));
  out.putFilled(line(codexRecord(start, "turn_context", codexTurnContext())), j.file.id, j.cwd,
                j.model);
  const auto& bodies = t.bodies[0];
  do {  // at least the first turn's work and answer
    out.putFilled(bodies[r.below(bodies.size())], j.file.id, j.cwd, j.model);
  } while (out.written() < j.file.target);
}

void writeClaude(const FileJob& j, const Texts& t, Out& out) {
  if (j.empty) return;
  Rng r(j.seed ^ 0xC1A0ull);
  const bool sidechain = j.variant == 1;
  const int64_t start = j.file.mtimeNs - 3600 * kNs;
  if (!sidechain && r.chance(0.3)) {
    out.put(line(Json{{"type", "summary"}, {"summary", words(r, 3, 8)}, {"leafUuid", uuid(r)}}));
  }
  std::string parent;
  auto emit = [&](const char* type, Json message, bool meta) {
    const std::string u = uuid(r);
    Json l = claudeLine(type, std::move(message), u, parent, start, sidechain);
    if (sidechain) l["agentId"] = hex(r, 8);
    if (meta) l["isMeta"] = true;
    out.putFilled(line(l), j.file.id, j.cwd, j.model);
    parent = u;
  };
  if (r.chance(0.05)) {
    emit(
        "user",
        Json{{"role", "user"},
             {"content",
              "Caveat: The messages below were generated by the user while running local commands. "
              "DO NOT respond to these messages or otherwise consider them in your response unless "
              "the user explicitly asks you to."}},
        true);
  }
  std::string prompt = words(r, 8, 60);
  if (r.chance(0.4)) prompt += "\n\n" + toolOutput(r, static_cast<size_t>(r.range(300, 4000)));
  emit("user",
       r.chance(0.5) ? Json{{"role", "user"}, {"content", prompt}}
                     : Json{{"role", "user"},
                            {"content", Json::array({Json{{"type", "text"}, {"text", prompt}}})}},
       false);
  emit("assistant",
       claudeAssistant(
           r, Json::array(
                  {Json{{"type", "thinking"},
                        {"thinking", paragraphs(r, static_cast<size_t>(r.range(300, 2000)))},
                        {"signature", base64ish(r, static_cast<size_t>(r.range(800, 3000)))}}})),
       false);
  const auto& bodies = t.bodies[1];
  do {
    out.putFilled(bodies[r.below(bodies.size())], j.file.id, j.cwd, j.model);
  } while (out.written() < j.file.target);
}

void writeAntigravity(const FileJob& j, Out& out) {
  Rng r(j.seed ^ 0xA6Aull);
  int64_t ns = j.file.mtimeNs - 7200 * kNs;
  bool first = true;
  while (out.written() < j.file.target) {
    std::string request = words(r, 6, 50);
    std::string content = "<USER_REQUEST>\n" + request +
                          "\n</USER_REQUEST>\n<ADDITIONAL_METADATA>\n" +
                          "The current local time is: " + rfc3339(ns) + ".\n";
    if (first) {
      content += "The user has the following files open: " + j.cwd + "/src/main.ts, " + j.cwd +
                 "/README.md\n<user_rules>\n" + paragraphs(r, 3000) + "</user_rules>\n";
    }
    content += "</ADDITIONAL_METADATA>";
    first = false;
    out.put(line(Json{
        {"type", "USER_INPUT"}, {"content", content}, {"model", ""}, {"created_at", rfc3339(ns)}}));
    const int steps = r.range(1, 5);
    for (int s = 0; s < steps; ++s) {
      ns += 3 * kNs;
      out.put(line(Json{{"type", r.chance(0.5) ? "VIEW_FILE" : "RUN_COMMAND"},
                        {"content", toolOutput(r, static_cast<size_t>(r.range(300, 6000)))},
                        {"model", j.model},
                        {"created_at", rfc3339(ns)}}));
    }
    ns += 5 * kNs;
    out.put(line(Json{{"type", "PLANNER_RESPONSE"},
                      {"content", paragraphs(r, static_cast<size_t>(r.range(200, 2000)))},
                      {"model", j.model},
                      {"created_at", rfc3339(ns)}}));
    ns += 60 * kNs;
  }
}

// Artifacts beside a transcript: plan, task list, walkthrough and a screenshot or two.
bool writeAntigravityArtifacts(const std::string& home, const FileJob& j) {
  Rng r(j.seed ^ 0xA27ull);
  const std::string dir = home + "/.gemini/antigravity/brain/" + j.file.id;
  for (const char* name : {"task.md", "implementation_plan.md", "walkthrough.md"}) {
    if (name[0] == 'w' && r.chance(0.4)) continue;
    Out out(dir + "/" + name);
    out.put("# " + words(r, 2, 6) + "\n\n" +
            paragraphs(r, static_cast<size_t>(r.range(800, 6000))));
    if (!out.close(j.file.mtimeNs - 60 * kNs)) return false;
  }
  const int shots = r.range(0, 2);
  for (int s = 0; s < shots; ++s) {
    Out out(fmt::format("{}/screenshot_{}_{}.png", dir, s, hex(r, 6)));
    out.put(std::string_view("\x89PNG\r\n\x1a\n", 8));
    out.put(base64ish(r, static_cast<size_t>(r.range(20000, 120000))));
    if (!out.close(j.file.mtimeNs - 30 * kNs)) return false;
  }
  return true;
}

std::string dshEvents(const FileJob& j) {
  Rng r(j.seed ^ 0xD5Bull);
  int64_t ms = (j.file.mtimeNs - 5400 * kNs) / 1'000'000;
  std::string out;
  out += line(Json{{"type", "session"},
                   {"id", j.file.id},
                   {"cwd", j.cwd},
                   {"createdAt", ms},
                   {"time", ms},
                   {"delegationDepth", j.variant == 1 ? 1 : 0}});
  out += line(Json{{"type", "model/selection"},
                   {"time", ms},
                   {"data", {{"model", j.model}, {"reasoningEffort", "medium"}}}});
  int turn = 0;
  while (static_cast<int64_t>(out.size()) < j.file.target) {
    ms += 20000;
    out +=
        line(Json{{"type", "user/message"},
                  {"time", ms},
                  {"data",
                   {{"id", "msg_" + hex(r, 16)},
                    {"content", Json::array({Json{{"type", "text"}, {"text", words(r, 6, 50)}}})},
                    {"source", {{"kind", "user"}}}}}});
    const int tools = r.range(0, 4);
    for (int t = 0; t < tools; ++t) {
      ms += 1500;
      out += line(
          Json{{"type", "tool/call"},
               {"time", ms},
               {"data",
                {{"name", "read_file"}, {"args", {{"path", j.cwd + "/src/" + r.pick(kWords)}}}}}});
      out += line(
          Json{{"type", "tool/result"},
               {"time", ms},
               {"data", {{"output", toolOutput(r, static_cast<size_t>(r.range(300, 6000)))}}}});
    }
    ms += 4000;
    out += line(
        Json{{"type", "assistant/message"},
             {"time", ms},
             {"data",
              {{"message",
                {{"content", Json::array({Json{{"type", "text"},
                                               {"text", paragraphs(r, static_cast<size_t>(r.range(
                                                                          200, 2000)))}}})}}}}}});
    if (turn++ == 0) {
      out += line(
          Json{{"type", "session/title"}, {"time", ms}, {"data", {{"title", words(r, 3, 9)}}}});
    }
  }
  return out;
}

// Compressed as the agent appends: one frame per chunk of events.
bool writeDsh(const FileJob& j, Out& out) {
  const std::string plain = dshEvents(j);
  constexpr size_t kChunk = 128 << 10;
  std::string frame;
  for (size_t at = 0; at < plain.size(); at += kChunk) {
    const size_t n = std::min(kChunk, plain.size() - at);
    frame.resize(ZSTD_compressBound(n));
    const size_t z = ZSTD_compress(frame.data(), frame.size(), plain.data() + at, n, 3);
    if (ZSTD_isError(z)) return false;
    out.put(std::string_view(frame.data(), z));
  }
  return true;
}

void writeWorkBuddy(const FileJob& j, Out& out) {
  Rng r(j.seed ^ 0x3B0ull);
  int64_t ms = (j.file.mtimeNs - 5400 * kNs) / 1'000'000;
  const bool titled = j.variant == 0;
  int turn = 0;
  while (out.written() < j.file.target) {
    ms += 20000;
    if (titled) {
      std::string text = words(r, 6, 50);
      if (turn == 0) {
        text = "<system-reminder>\n" + paragraphs(r, 2500) + "\n</system-reminder>\n" + text;
      }
      out.put(line(Json{{"type", "message"},
                        {"id", "msg_" + hex(r, 16)},
                        {"sessionId", j.file.id},
                        {"timestamp", ms},
                        {"cwd", j.cwd},
                        {"role", "user"},
                        {"content", Json::array({Json{{"type", "input_text"}, {"text", text}}})}}));
    }
    ms += 2000;
    out.put(line(Json{
        {"type", "reasoning"},
        {"id", "rs_" + hex(r, 16)},
        {"sessionId", j.file.id},
        {"timestamp", ms},
        {"providerData", {{"model", j.model}}},
        {"content", Json::array({Json{{"type", "reasoning_text"}, {"text", words(r, 20, 80)}}})}}));
    const int tools = r.range(0, 4);
    for (int t = 0; t < tools; ++t) {
      const std::string call = "call_" + hex(r, 20);
      out.put(line(Json{{"type", "function_call"},
                        {"sessionId", j.file.id},
                        {"timestamp", ms},
                        {"name", "read_file"},
                        {"callId", call},
                        {"arguments", Json{{"path", j.cwd + "/src/" + r.pick(kWords)}}.dump()}}));
      out.put(line(Json{
          {"type", "function_call_result"},
          {"sessionId", j.file.id},
          {"timestamp", ms},
          {"callId", call},
          {"output",
           {{"type", "text"}, {"text", toolOutput(r, static_cast<size_t>(r.range(300, 6000)))}}}}));
    }
    ms += 3000;
    out.put(line(Json{
        {"type", "message"},
        {"id", "msg_" + hex(r, 16)},
        {"sessionId", j.file.id},
        {"timestamp", ms},
        {"role", "assistant"},
        {"content",
         Json::array({Json{{"type", "output_text"},
                           {"text", paragraphs(r, static_cast<size_t>(r.range(200, 2000)))}}})}}));
    if (titled && turn == 0) {
      out.put(line(Json{{"type", "ai-title"},
                        {"sessionId", j.file.id},
                        {"timestamp", ms},
                        {"aiTitle", words(r, 3, 9)}}));
    }
    ++turn;
  }
}

bool writeOne(const std::string& home, const FileJob& j, const Texts& t) {
  const std::string path = home + "/" + j.file.path;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return false;
  Out out(path);
  if (!out.ok()) return false;
  switch (j.file.agent) {
    case Agent::kCodex:
      writeCodex(j, t, out);
      break;
    case Agent::kClaude:
      writeClaude(j, t, out);
      break;
    case Agent::kAntigravity:
      writeAntigravity(j, out);
      break;
    case Agent::kDsh:
      if (!writeDsh(j, out)) return false;
      break;
    case Agent::kWorkBuddy:
      writeWorkBuddy(j, out);
      break;
  }
  if (!out.close(j.file.mtimeNs)) return false;
  return j.file.agent != Agent::kAntigravity || writeAntigravityArtifacts(home, j);
}

// The summary database: a row for most conversations, child conversations that the listing
// leaves out, and a couple of conversations without a row.
base::Status writeAgyDatabase(const std::string& home, const Plan& plan, uint64_t seed) {
  const std::string path = home + "/.gemini/antigravity/conversation_summaries.db";
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  fs::remove(path, ec);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return base::Fail("cannot create " + path);
  }
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return base::Fail(msg);
  };
  const char* schema =
      "CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, title TEXT, "
      "workspace_uris TEXT, status TEXT, last_modified_time TEXT, parent_conversation_id TEXT "
      "NOT NULL DEFAULT '', nesting_depth INTEGER NOT NULL DEFAULT 0, killed INTEGER NOT NULL "
      "DEFAULT 0, created_time TEXT, step_count INTEGER);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("schema");
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("begin");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO conversation_summaries VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                         "0, ?5, ?8)",
                         -1, &st, nullptr) != SQLITE_OK) {
    return fail("prepare");
  }
  Rng r(mix(seed, 3));
  auto insert = [&](const std::string& id, const std::string& title, const std::string& cwd,
                    int64_t ns, const std::string& parent, int depth) {
    const std::string uris = Json::array({"file://" + cwd}).dump();
    const std::string when = rfc3339(ns);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, uris.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, "CASCADE_RUN_STATUS_IDLE", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, when.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, parent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 7, depth);
    sqlite3_bind_int(st, 8, r.range(3, 300));
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  };
  int n = 0;
  for (const auto& j : plan.jobs) {
    if (j.file.agent != Agent::kAntigravity) continue;
    ++n;
    if (n % 17 == 5) continue;  // no row: only the folder tells of it
    const std::string title = n % 9 == 2 ? std::string() : words(r, 3, 8);
    if (!insert(j.file.id, title, j.cwd, j.file.mtimeNs - 2 * kNs, "", 0)) {
      sqlite3_finalize(st);
      return fail("insert");
    }
    if (n % 8 == 0 && !insert(uuid(r), words(r, 3, 6), j.cwd, j.file.mtimeNs, j.file.id, 1)) {
      sqlite3_finalize(st);
      return fail("insert");
    }
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("commit");
  sqlite3_close(db);
  // Its change time too follows from the plan.
  const timespec times[2] = {{static_cast<time_t>(kNewestSec), 0},
                             {static_cast<time_t>(kNewestSec), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return base::Fail("cannot date " + path);
  return {};
}

std::string stampText(uint64_t seed, size_t files) {
  return fmt::format("seed={} version={} files={}\n", seed, kGeneratorVersion, files);
}

}  // namespace

const char* AgentName(Agent a) {
  switch (a) {
    case Agent::kCodex:
      return "Codex";
    case Agent::kClaude:
      return "Claude Code";
    case Agent::kAntigravity:
      return "Antigravity";
    case Agent::kDsh:
      return "DeepSeek Harness";
    case Agent::kWorkBuddy:
      return "WorkBuddy";
  }
  return "?";
}

const std::vector<std::string>& DiscoveryTrees() {
  static const std::vector<std::string> trees = {".codex/sessions", ".claude/projects",
                                                 ".gemini/antigravity/brain", ".dsh/sessions",
                                                 ".workbuddy/projects"};
  return trees;
}

base::Result<DiscoveryHome> EnsureDiscoveryHome(const std::string& dir, uint64_t seed,
                                                int threads) {
  DiscoveryHome home;
  home.dir = dir;
  home.seed = seed;
  Plan plan = makePlan(seed);
  for (const auto& j : plan.jobs) home.files.push_back(j.file);
  const std::string stamp = stampText(seed, plan.jobs.size());

  {
    std::ifstream in(dir + "/" + kStampName);
    std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (have == stamp) {
      for (const auto& f : home.files) {
        struct stat st {};
        if (::stat((dir + "/" + f.path).c_str(), &st) != 0) {
          have.clear();
          break;
        }
        home.bytes += st.st_size;
      }
      if (!have.empty()) return home;
      home.bytes = 0;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return base::Fail("cannot create " + dir + ": " + ec.message());
  const Texts texts = makeTexts(seed);

  // Largest first, so the big files do not all land at the end of one writer.
  std::vector<size_t> order(plan.jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return plan.jobs[a].file.target > plan.jobs[b].file.target;
  });
  std::atomic<size_t> nextJob{0};
  std::atomic<bool> failed{false};
  std::mutex failMu;
  std::string failedPath;
  std::vector<std::thread> writers;
  for (int t = 0; t < std::max(1, threads); ++t) {
    writers.emplace_back([&] {
      for (size_t k; (k = nextJob.fetch_add(1)) < order.size() && !failed;) {
        const FileJob& j = plan.jobs[order[k]];
        if (!writeOne(dir, j, texts)) {
          std::lock_guard lock(failMu);
          failed = true;
          failedPath = j.file.path;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  if (failed) return base::Fail("cannot write " + dir + "/" + failedPath);

  {
    Out idx(dir + "/.codex/session_index.jsonl");
    idx.put(plan.codexIndex);
    if (!idx.close(kNewestSec * kNs)) return base::Fail("cannot write the Codex session index");
  }
  if (auto st = writeAgyDatabase(dir, plan, seed); !st) return std::unexpected(st.error());

  for (const auto& f : home.files) {
    struct stat st {};
    if (::stat((dir + "/" + f.path).c_str(), &st) == 0) home.bytes += st.st_size;
  }
  {
    Out s(dir + "/" + kStampName);
    s.put(stamp);
    if (!s.close(kNewestSec * kNs)) return base::Fail("cannot write the stamp");
  }
  home.generated = true;
  home.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return home;
}

}  // namespace quorvane::bench
