#pragma once
// The one line reader of install processes' merged output: the console's install stream and
// streamExecLines both read through it.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "provider/line_reader.h"  // ReadFunc

namespace quorvane::provider {

struct InstallLineOptions {
  size_t initialBuffer = 16 << 10;  // grows as a line needs it ...
  size_t maxLine = 512 << 10;       // ... up to this; a longer line is dropped whole
  bool trimBoth = false;            // true: trim both ends; false: cut trailing CR/LF only
};

// Reads to the end of input, handing every line that is not blank to `onLine` in order. Bytes
// that are not UTF-8 become U+FFFD. A line longer than maxLine is not delivered (the reader
// goes on draining, so the writer never blocks). Returns the first read error, else success.
base::Status readInstallLines(const ReadFunc& read, const std::function<void(std::string_view)>& onLine,
                              const InstallLineOptions& options = {});

}  // namespace quorvane::provider
