#include "server/terminal.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "server/server.h"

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

void terminalStream::open(base::Duration keepAlive, const base::ContextPtr& ctx) {
  auto& h = w_.Header();
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
  if (w_.CanFlush()) (void)w_.Flush();
  ctx_ = ctx;
  ctxHook_ = ctx->OnDone([this] {
    { std::lock_guard lock(mu_); }
    stop_.notify_all();
  });
  try {
    ticker_ = std::thread([this, keepAlive] {
      std::unique_lock lock(mu_);
      auto next = base::SteadyClock::now() + keepAlive;
      while (!closed_ && !ctx_->Done()) {
        if (stop_.wait_until(lock, next) == std::cv_status::timeout) {
          if (closed_ || ctx_->Done()) break;
          writeFrame(": keepalive\n\n");
          next += keepAlive;
        }
      }
    });
  } catch (const std::system_error&) {
    // Without the ticker the stream still works; only the comments are missing.
  }
}

void terminalStream::writeFrame(std::string_view frame) {
  if (closed_) return;
  if (!w_.Write(frame)) {
    closed_ = true;  // the device is gone; its context ends the command
    return;
  }
  if (w_.CanFlush() && !w_.Flush()) closed_ = true;
}

void terminalStream::send(const base::Json& event) {
  std::string json = base::EncodeJson(event);
  auto frame = sealEventFrame(r_, json);
  if (!frame) return;
  std::lock_guard lock(mu_);
  writeFrame("data: " + *frame + "\n\n");
}

void terminalStream::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  stop_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  if (ctx_ && ctxHook_ != 0) ctx_->RemoveOnDone(ctxHook_);
  ctxHook_ = 0;
}

}  // namespace quorvane::server
