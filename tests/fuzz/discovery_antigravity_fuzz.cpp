// The Antigravity transcript reader on any bytes.
//
// Input: one split byte, then the transcript. Every line's record parse and request extraction
// must hold their shape, and reading the transcript in two steps (its first part, then the rest
// appended, read on from the offset the first reading reached) must give the very messages,
// title and model of one reading of the whole.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "discovery/antigravity/antigravity_internal.h"
#include "discovery/text.h"

namespace {

using quorvane::discovery::AgyTranscriptState;
using quorvane::discovery::OpenFile;

[[noreturn]] void fault(const char* what) {
  __builtin_printf("fault: %s\n", what);
  std::abort();
}

void checkLines(std::string_view text) {
  quorvane::discovery::LineSplitter split(0, [](const quorvane::discovery::Line& line) {
    auto rec = quorvane::discovery::parseAntigravityRecord(line.text);
    if (!rec) return true;
    const std::string req = quorvane::discovery::extractUserRequest(rec->content);
    if (quorvane::base::TrimSpace(req) != req) fault("request not trimmed");
    if (rec->content.find(req) == std::string::npos) fault("request not taken from the content");
    const std::string title = quorvane::discovery::truncateTitle(req, 36);
    if (quorvane::discovery::CountCodePoints(title) > 39) fault("title too long");
    return true;
  });
  split.Feed(text);
  split.Finish();
}

// A memory file holding `data`, opened as the reader opens transcripts.
struct MemFile {
  int fd = -1;
  explicit MemFile(std::string_view data) {
    fd = ::memfd_create("transcript", MFD_CLOEXEC);
    if (fd >= 0) append(data);
  }
  ~MemFile() {
    if (fd >= 0) ::close(fd);
  }
  void append(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n <= 0) fault("memfd write");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  quorvane::base::Result<OpenFile> open() const {
    return OpenFile::Open("/proc/self/fd/" + std::to_string(fd));
  }
};

AgyTranscriptState readOn(const MemFile& f, AgyTranscriptState from) {
  auto file = f.open();
  if (!file) fault("memfd does not open");
  return quorvane::discovery::parseAntigravityTranscriptFromOffset(*file, std::move(from));
}

bool sameMessages(const AgyTranscriptState& a, const AgyTranscriptState& b) {
  if (a.msgs.size() != b.msgs.size()) return false;
  for (size_t i = 0; i < a.msgs.size(); ++i) {
    if (a.msgs[i].ID != b.msgs[i].ID || a.msgs[i].Role != b.msgs[i].Role ||
        a.msgs[i].Content != b.msgs[i].Content) {
      return false;
    }
  }
  return a.title == b.title && a.model == b.model && a.offset == b.offset &&
         a.nextIdx == b.nextIdx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkLines(text);

  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  MemFile whole(text);
  MemFile grown(text.substr(0, cut));
  if (whole.fd < 0 || grown.fd < 0) return 0;
  const AgyTranscriptState once = readOn(whole, {});
  AgyTranscriptState step = readOn(grown, {});
  if (step.offset > static_cast<int64_t>(cut)) fault("offset past the bytes read");
  if (step.offset > 0 && text[static_cast<size_t>(step.offset) - 1] != '\n') {
    fault("offset not just past a newline");
  }
  grown.append(text.substr(cut));
  step = readOn(grown, std::move(step));
  if (!sameMessages(once, step)) fault("reading on differs from one reading");
  for (size_t i = 0; i < once.msgs.size(); ++i) {
    const auto& m = once.msgs[i];
    const std::string n = std::to_string(i + 1);
    if (m.ID != (m.Role == "user" ? "u_" : "a_") + n) fault("message ids out of order");
  }
  return 0;
}
