// The transcript reader on any input: records, content texts and system-reminder blocks.
//
// Input: lines of a transcript, applied to one session's state with and without messages.
// Nothing may crash; every message has an id, a role of the two and a non-empty text; the
// counter counts every message made; and a listing reads the same title, model, session id,
// working directory and time as an opening.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/line_file.h"
#include "discovery/workbuddy_parse.h"

namespace {

using quorvane::discovery::WorkBuddyFileState;

[[noreturn]] void fault(const char* what) {
  __builtin_printf("fault: %s\n", what);
  std::abort();
}

WorkBuddyFileState read(std::string_view text, bool wantMessages) {
  WorkBuddyFileState st;
  st.wantMessages = wantMessages;
  st.sessionId = "fuzz";
  quorvane::discovery::LineSplitter lines(1 << 16, [&st](const quorvane::discovery::Line& line) {
    if (!line.text.empty()) quorvane::discovery::parseWorkBuddyLine(st, line.text);
    return true;
  });
  lines.Feed(text);
  lines.Finish();
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const WorkBuddyFileState listed = read(text, false);
  const WorkBuddyFileState opened = read(text, true);
  if (!listed.messages.empty()) fault("messages made for a listing");
  if (listed.title != opened.title || listed.model != opened.model ||
      listed.sessionId != opened.sessionId || listed.workdir != opened.workdir ||
      listed.firstUserLine != opened.firstUserLine || !(listed.updatedAt == opened.updatedAt)) {
    fault("a listing and an opening read the transcript differently");
  }
  if (static_cast<size_t>(opened.counter) != opened.messages.size()) {
    fault("the counter does not count the messages");
  }
  for (const auto& m : opened.messages) {
    if (m.ID.empty() || m.Content.empty()) fault("a message without id or text");
    if (m.Role != "user" && m.Role != "assistant") fault("a message of another role");
  }
  return 0;
}
