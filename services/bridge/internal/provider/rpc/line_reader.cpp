#include "provider/rpc/line_reader.h"

#include <string>

#include <fmt/core.h>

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
  (void)readJSONLines(read, onLine, std::string::npos);
}

base::Status readJSONLines(const ReadFunc& read, const LineHandler& onLine, size_t maxLine) {
  const auto tooLong = [maxLine] {
    return base::Fail(fmt::format("line longer than {} bytes", maxLine),
                      base::ErrorKind::kTooLarge);
  };
  std::string buf(kReadBuffer, '\0');
  std::string pending;  // the start of a line whose line feed has not arrived yet
  for (;;) {
    base::Result<size_t> n = read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    size_t nl;
    while ((nl = chunk.find('\n')) != std::string_view::npos) {
      if (pending.size() + nl > maxLine) return tooLong();
      if (pending.empty()) {
        deliver(chunk.substr(0, nl), onLine);
      } else {
        pending.append(chunk.substr(0, nl));
        deliver(pending, onLine);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (pending.size() + chunk.size() > maxLine) return tooLong();
    pending.append(chunk);
  }
  deliver(pending, onLine);
  return base::Ok();
}

void readJSONLines(procutil::PipeReader& reader, const LineHandler& onLine) {
  readJSONLines([&reader](char* buf, size_t len) { return reader.Read(buf, len); }, onLine);
}

base::Status readJSONLines(procutil::PipeReader& reader, const LineHandler& onLine,
                           size_t maxLine) {
  return readJSONLines([&reader](char* buf, size_t len) { return reader.Read(buf, len); },
                       onLine, maxLine);
}

}  // namespace quorvane::provider
