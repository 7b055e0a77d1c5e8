#include "server/terminal.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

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

std::string utf8Carry::take(std::string_view chunk) {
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

uint64_t TerminalRuns::registerRun(const std::string& runId, base::CancelFunc cancel) {
  if (runId.empty()) return 0;
  std::lock_guard lock(mu_);
  uint64_t token = ++seq_;
  runs_[runId] = entry{token, std::move(cancel)};
  return token;
}

void TerminalRuns::unregisterRun(const std::string& runId, uint64_t token) {
  if (runId.empty()) return;
  std::lock_guard lock(mu_);
  auto it = runs_.find(runId);
  // A later command under the same id replaced this one's entry: leave it in place.
  if (it != runs_.end() && it->second.token == token) runs_.erase(it);
}

bool TerminalRuns::cancelRun(const std::string& runId) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(runId);
    if (it == runs_.end()) return false;
    cancel = it->second.cancel;
  }
  if (!cancel) return false;
  cancel();
  return true;
}

}  // namespace quorvane::server
