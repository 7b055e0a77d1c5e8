#include "provider/install/install_lines.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/strings.h"

namespace quorvane::provider {
namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Status readInstallLines(const ReadFunc& read,
                              const std::function<void(std::string_view)>& onLine,
                              const InstallLineOptions& options) {
  const size_t maxLine = std::max<size_t>(options.maxLine, 1);
  // One more byte than the longest line, so that a line of exactly maxLine bytes still finds
  // its line feed in the buffer.
  const size_t cap = maxLine + 1;
  std::string buf(std::min(std::max<size_t>(options.initialBuffer, 1), cap), '\0');
  size_t start = 0;     // first byte of the pending line
  size_t end = 0;       // end of the bytes read
  size_t scanned = 0;   // bytes before this hold no line feed
  bool dropping = false;  // inside a line that is too long: skip to its line feed

  auto deliver = [&](std::string_view line) {
    std::string_view text = line;
    if (options.trimBoth) {
      text = base::TrimSpace(text);
    } else {
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    }
    if (blank(text)) return;
    onLine(base::ValidUTF8(text));
  };

  for (;;) {
    // Hand over every whole line in the buffer.
    while (scanned < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scanned, '\n', end - scanned));
      if (nl == nullptr) {
        scanned = end;
        break;
      }
      const size_t pos = static_cast<size_t>(nl - buf.data());
      if (dropping) {
        dropping = false;
      } else {
        deliver(std::string_view(buf.data() + start, pos - start));
      }
      start = pos + 1;
      scanned = start;
    }
    if (dropping) {  // nothing of the long line is kept
      start = end = scanned = 0;
    }
    if (start > 0) {  // move the pending part to the front
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scanned -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (end >= cap) {
        // Longer than maxLine without a line feed: drop the line whole and drain on.
        dropping = true;
        start = end = scanned = 0;
      } else {
        buf.resize(std::min(buf.size() * 2, cap));
      }
    }
    auto n = read(buf.data() + end, buf.size() - end);
    if (!n) {
      if (!dropping && end > 0) deliver(std::string_view(buf.data(), end));
      return base::Fail(n.error());
    }
    if (*n == 0) {
      if (!dropping && end > 0) deliver(std::string_view(buf.data(), end));
      return base::Ok();
    }
    end += *n;
  }
}

void LineQueue::Push(std::string line) {
  base::MutexLock lock(mu_);
  while (bytes_ >= maxBytes_) room_.Wait(mu_);
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  ready_.NotifyOne();
}

void LineQueue::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  ready_.NotifyAll();
}

std::optional<std::string> LineQueue::Pop() {
  base::MutexLock lock(mu_);
  while (lines_.empty() && !closed_) ready_.Wait(mu_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= line.size();
  room_.NotifyOne();
  return line;
}

}  // namespace quorvane::provider
