#pragma once
// Splitting a long-lived agent's standard output into lines.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace quorvane::procutil {
class PipeReader;
}

namespace quorvane::provider {

// Reads up to `len` bytes into `buf`: their count, 0 at the end of input, or an error.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t len)>;
// Receives one trimmed, non-empty line.
using LineHandler = std::function<void(std::string_view line)>;

// Reads to the end of input (or the first read error) through a 64 KiB buffer and hands every
// non-empty line, trimmed, to `onLine`, synchronously and in order. A line may be of any
// length; a last line without a line feed is still delivered. Lines are handed over whether
// they hold JSON or not. Errors end the reading quietly.
void readJSONLines(const ReadFunc& read, const LineHandler& onLine);
void readJSONLines(procutil::PipeReader& reader, const LineHandler& onLine);

// The same with lines bounded: a line longer than `maxLine` bytes (before trimming) stops the
// reading with an error of kind kTooLarge; the lines before it have been delivered. Success at
// the end of input or a read error.
base::Status readJSONLines(const ReadFunc& read, const LineHandler& onLine, size_t maxLine);
base::Status readJSONLines(procutil::PipeReader& reader, const LineHandler& onLine,
                           size_t maxLine);

}  // namespace quorvane::provider
