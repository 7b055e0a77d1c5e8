#pragma once
// The remote terminal's pieces that need no server: the bare-`cd` parser, the shell command,
// the UTF-8 carry of output chunks, the event record and the event stream.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "httpx/request.h"
#include "httpx/response_writer.h"
#include "procutil/process.h"

namespace quorvane::server {

// (target, isCD): a lone "cd" (empty target) or "cd <target>" without a command separator;
// the target loses surrounding quotes.
std::pair<std::string, bool> parseStandaloneCD(std::string_view command);

// bash --noprofile --norc -c <command> in `dir`, bound to ctx, LANG=C.UTF-8, no standard
// input, prepared to end its whole tree when ctx ends. Output goes to the two callbacks.
procutil::Command buildShellCommand(const base::ContextPtr& ctx, const std::string& command,
                                    const std::string& dir,
                                    std::function<void(std::string_view)> onStdout,
                                    std::function<void(std::string_view)> onStderr);

// One "terminalEvent": type, then text, cwd and code, each omitted when empty or 0.
base::Json terminalEvent(std::string_view type, std::string_view text = {},
                         std::string_view cwd = {}, int code = 0);

// Keeps a UTF-8 character that a read cut in two from being sent as two broken halves: the
// incomplete sequence at the end of a chunk is held back and put in front of the next one.
class utf8Carry {
 public:
  // The bytes that end on a character boundary (or on bytes that are not UTF-8 at all).
  std::string take(std::string_view chunk);
  // What is held back (sent as is when the stream ends).
  std::string rest() { return std::exchange(pending_, std::string()); }

 private:
  std::string pending_;
};

// The encrypted event stream of one terminal request: whole frames, each flushed; a keep-alive
// comment on its own ticker; nothing written once closed.
class terminalStream {
 public:
  terminalStream(httpx::ResponseWriter& w, const httpx::Request& r) : w_(w), r_(r) {}
  ~terminalStream() { close(); }
  terminalStream(const terminalStream&) = delete;
  terminalStream& operator=(const terminalStream&) = delete;

  // Writes the headers and status 200, then starts the keep-alive ticker.
  void open(base::Duration keepAlive, const base::ContextPtr& ctx);
  // Encrypts and writes one event; dropped when closed or when it cannot be encrypted.
  void send(const base::Json& event);
  // Marks the stream closed and stops the ticker (waits for it).
  void close();

 private:
  void writeFrame(std::string_view frame);  // caller holds mu_

  httpx::ResponseWriter& w_;
  const httpx::Request& r_;
  std::mutex mu_;  // guards closed_ and every write to w_
  std::condition_variable stop_;
  bool closed_ = false;
  std::thread ticker_;  // owned by the request's task: started by open, joined by close
  uint64_t ctxHook_ = 0;
  base::ContextPtr ctx_;
};

}  // namespace quorvane::server
