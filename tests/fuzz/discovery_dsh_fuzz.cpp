// The session-log reader on any input: the decompressing line reader and the event parser.
//
// Input: one mode byte, then
//   even mode: the rest is the decompressed log, its lines applied to one session's state;
//   odd mode:  the rest is compressed data, decoded into lines that are applied the same way.
// Nothing may crash, and what is read must hold together: every message has an id, a role of
// the two and a non-empty text, the counter counts every message made, and a listing reads the
// same row (title, model, ids, working directory, time, skip) as an opening.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "discovery/dsh_parse.h"
#include "discovery/dsh_zstd.h"

namespace {

using quorvane::discovery::DshFileState;

[[noreturn]] void fault(const char* what) {
  __builtin_printf("fault: %s\n", what);
  std::abort();
}

void applyLine(DshFileState& st, std::string_view text) {
  text = quorvane::base::TrimSpace(text);
  if (!text.empty()) quorvane::discovery::parseDshLine(st, text);
}

void check(const DshFileState& st) {
  if (st.skip) return;
  if (st.wantMessages && static_cast<size_t>(st.counter) != st.messages.size()) {
    fault("the counter does not count the messages");
  }
  for (const auto& m : st.messages) {
    if (m.ID.empty() || m.Content.empty()) fault("a message without id or text");
    if (m.Role != "user" && m.Role != "assistant") fault("a message of another role");
  }
  const auto s = quorvane::discovery::dshSummary(st);
  if (s.Title.empty() || s.ProjectName.empty()) fault("a row without title or project");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool compressed = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  DshFileState states[2];
  for (bool wantMessages : {false, true}) {
    DshFileState& st = states[wantMessages ? 1 : 0];
    st.wantMessages = wantMessages;
    st.sessionId = "fuzz";
    st.updatedAt = quorvane::base::ZonedTime(quorvane::base::FromUnixMillis(1));
    auto onLine = [&st](const quorvane::discovery::Line& line) {
      applyLine(st, line.text);
      return !st.skip;
    };
    if (compressed) {
      auto dec = quorvane::discovery::ZstdLineDecoder::Create(1 << 16, onLine);
      if (!dec) fault("no decoder");
      // In two pieces, as reads of a file come.
      const size_t half = rest.size() / 2;
      if ((*dec)->Feed(rest.substr(0, half))) (*dec)->Feed(rest.substr(half));
      (*dec)->Finish();
    } else {
      quorvane::discovery::LineSplitter lines(1 << 16, onLine);
      lines.Feed(rest);
      lines.Finish();
    }
    check(st);
    if (!wantMessages && !st.messages.empty()) fault("messages made for a listing");
  }
  const DshFileState& listed = states[0];
  const DshFileState& opened = states[1];
  if (listed.skip != opened.skip || listed.title != opened.title || listed.model != opened.model ||
      listed.sessionId != opened.sessionId || listed.workdir != opened.workdir ||
      listed.firstUserLine != opened.firstUserLine || !(listed.updatedAt == opened.updatedAt)) {
    fault("a listing and an opening read the log differently");
  }
  return 0;
}
