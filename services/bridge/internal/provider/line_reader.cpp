#include "provider/line_reader.h"

#include <string>

#include "base/strings.h"
#include "procutil/process.h"

namespace quorvane::provider {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;

void deliver(std::string_view line, const LineHandler& onLine) {
  std::string_view trimmed = base::TrimSpace(line);
  if (!trimmed.empty()) onLine(trimmed);
}

}  // namespace

void readJSONLines(const ReadFunc& read, const LineHandler& onLine) {
  std::string buf(kReadBuffer, '\0');
  std::string pending;  // the start of a line whose line feed has not arrived yet
  for (;;) {
    base::Result<size_t> n = read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    size_t nl;
    while ((nl = chunk.find('\n')) != std::string_view::npos) {
      if (pending.empty()) {
        deliver(chunk.substr(0, nl), onLine);
      } else {
        pending.append(chunk.substr(0, nl));
        deliver(pending, onLine);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
  }
  deliver(pending, onLine);
}

void readJSONLines(procutil::PipeReader& reader, const LineHandler& onLine) {
  readJSONLines([&reader](char* buf, size_t len) { return reader.Read(buf, len); }, onLine);
}

}  // namespace quorvane::provider
