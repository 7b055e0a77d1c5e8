#include "server/tools/terminal.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "server/tools/texts.h"

namespace quorvane::server {

std::pair<std::string, bool> parseStandaloneCD(std::string_view command) {
  std::string_view trimmed = base::TrimSpace(command);
  if (trimmed == "cd") return {"", true};
  std::string lower = base::ToLowerASCII(trimmed);
  if (lower.size() <= 2 || !base::StartsWith(lower, "cd ")) return {"", false};
  std::string_view rest = base::TrimSpace(trimmed.substr(3));
  if (rest.find_first_of("&|;\n") != std::string_view::npos) return {"", false};
  size_t b = rest.find_first_not_of("\"'");
  if (b == std::string_view::npos) return {"", true};
  size_t e = rest.find_last_not_of("\"'");
  return {std::string(rest.substr(b, e - b + 1)), true};
}

procutil::Command buildShellCommand(const base::ContextPtr& ctx, const std::string& command,
                                    const std::string& dir,
                                    std::function<void(std::string_view)> onStdout,
                                    std::function<void(std::string_view)> onStderr) {
  procutil::Command cmd;
  cmd.program = "bash";
  cmd.args = {"--noprofile", "--norc", "-c", command};
  cmd.dir = dir;
  cmd.ctx = ctx;
  cmd.env = {{"LANG", "C.UTF-8"}};
  cmd.stdoutMode = procutil::Output::kCallback;
  cmd.stderrMode = procutil::Output::kCallback;
  cmd.onStdout = std::move(onStdout);
  cmd.onStderr = std::move(onStderr);
  cmd.readChunk = 4096;
  procutil::PrepareProcessTree(&cmd);
  return cmd;
}

base::Json terminalEvent(std::string_view type, std::string_view text, std::string_view cwd,
                         int code) {
  base::Json ev = base::Json::object();
  ev["type"] = std::string(type);
  if (!text.empty()) ev["text"] = std::string(text);
  if (!cwd.empty()) ev["cwd"] = std::string(cwd);
  if (code != 0) ev["code"] = code;
  return ev;
}

namespace {

// Bytes that stand for themselves inside a JSON string as base::EncodeJson writes it: printable
// ASCII (DEL included) except the quote, the backslash and the three that replies escape.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The length of the well-formed UTF-8 sequence of a non-ASCII character at s[i], or 0.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  auto at = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;  // <= U+10FFFF
  return 0;
}

// Whether any byte of `w` needs more than copying: below 0x20, above 0x7F, or one of the five
// escaped characters. Exact for the question "any such byte?" (no false alarms).
bool wordNeedsEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto hasByte = [&](unsigned char c) { return hasZero(w ^ (kOnes * c)); };
  const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below20 | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') |
          hasByte('&')) != 0;
}

// The end of the run of plain bytes that starts at s[i], sixteen (else eight) bytes at a time
// where it can.
size_t plainRunEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // Bytes below 0x20 and above 0x7F are both below 0x20 as signed bytes.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, less)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, amp))));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (wordNeedsEscape(w)) break;
    i += 8;
  }
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Appends `s` as a JSON string, escaped as base::EncodeJson escapes it. False when `s` is not
// valid UTF-8: the general writer then decides how its faulty bytes are replaced.
bool appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t j = plainRunEnd(s, i);
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8SequenceAt(s, i);
      if (n == 0) return false;
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {  // other control characters, and <, >, &
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

}  // namespace

std::string terminalEventJSON(std::string_view type, std::string_view text, std::string_view cwd,
                              int code) {
  std::string out;
  out.reserve(type.size() + text.size() + cwd.size() + 48);
  out.append(R"({"type":)");
  bool ok = appendJSONString(out, type);
  if (ok && !text.empty()) {
    out.append(R"(,"text":)");
    ok = appendJSONString(out, text);
  }
  if (ok && !cwd.empty()) {
    out.append(R"(,"cwd":)");
    ok = appendJSONString(out, cwd);
  }
  if (!ok) return base::EncodeJson(terminalEvent(type, text, cwd, code));
  if (code != 0) out.append(R"(,"code":)").append(std::to_string(code));
  out.push_back('}');
  return out;
}

std::string Utf8Carry::take(std::string_view chunk) {
  std::string data = std::exchange(pending_, std::string());
  data.append(chunk);
  // The last lead byte within the final four bytes, and how long its character is.
  size_t n = data.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (need > back) {
      pending_ = data.substr(n - back);
      data.resize(n - back);
    }
    break;
  }
  return data;
}

base::Result<int> TerminalRuns::runCommand(const base::ContextPtr& ctx, const std::string& command,
                                           const std::string& dir, const TerminalOutput& out) {
  // Each reader runs on its own thread and is the only user of its carry.
  // Output chunks are the stream's bulk: their JSON is written directly, without a JSON value.
  Utf8Carry outCarry, errCarry;
  auto forward = [&out](const char* type, Utf8Carry& carry) {
    return [&out, type, &carry](std::string_view chunk) {
      std::string whole = carry.take(chunk);
      if (whole.empty()) return;
      out.chunk(terminalEventJSON(type, whole));
    };
  };
  procutil::Command cmd = buildShellCommand(ctx, command, dir, forward("stdout", outCarry),
                                            forward("stderr", errCarry));
  auto proc = procutil::Process::Start(std::move(cmd));
  if (!proc) return std::unexpected(proc.error());
  base::Status waited = (*proc)->Wait();
  // The readers have stopped: what a cut left over is sent as it is.
  if (std::string rest = outCarry.rest(); !rest.empty()) out.event(terminalEvent("stdout", rest));
  if (std::string rest = errCarry.rest(); !rest.empty()) out.event(terminalEvent("stderr", rest));

  if (waited) return 0;
  std::optional<base::Error> ended = ctx->Err();
  if (ended && ended->Is(base::ErrorKind::kCanceled)) {
    out.event(terminalEvent("status", texts::kTerminalInterrupted));
    return 130;
  }
  if (ended && ended->Is(base::ErrorKind::kDeadlineExceeded)) {
    out.event(terminalEvent("status", texts::kTerminalTimedOut));
    return 124;
  }
  if (waited.error().Is(base::ErrorKind::kExited)) return (*proc)->ExitCode();
  return 1;
}

uint64_t TerminalRuns::registerRun(const std::string& runId, base::CancelFunc cancel) {
  uint64_t token;
  bool closing;
  {
    base::MutexLock lock(mu_);
    token = ++seq_;
    active_[token] = cancel;
    if (!runId.empty()) runs_[runId] = Entry{token, cancel};
    closing = closing_;
  }
  if (closing && cancel) cancel();
  return token;
}

void TerminalRuns::unregisterRun(const std::string& runId, uint64_t token) {
  {
    base::MutexLock lock(mu_);
    active_.erase(token);
    auto it = runId.empty() ? runs_.end() : runs_.find(runId);
    // A later command under the same id replaced this one's entry: leave it in place.
    if (it != runs_.end() && it->second.token == token) runs_.erase(it);
  }
  idle_.NotifyAll();
}

bool TerminalRuns::cancelRun(const std::string& runId) {
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    auto it = runs_.find(runId);
    if (it == runs_.end()) return false;
    cancel = it->second.cancel;
  }
  if (!cancel) return false;
  cancel();
  return true;
}

size_t TerminalRuns::shutdown(base::Duration limit) {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(mu_);
    closing_ = true;
    for (const auto& [token, cancel] : active_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) {
    if (cancel) cancel();
  }
  const auto deadline = base::DeadlineAfter(limit);
  base::MutexLock lock(mu_);
  while (!active_.empty() && idle_.WaitUntil(mu_, deadline)) {
  }
  return active_.size();
}

}  // namespace quorvane::server
