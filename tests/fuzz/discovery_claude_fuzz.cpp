// The session-file reader of Claude Code's history on any bytes: both the header read and the
// full read take every input without failing, and what they give keeps its bounds: messages
// numbered from cl_1 without gaps, roles "user" or "assistant", thoughts and tool steps on
// answers only, a thought of at most 2400 code points and "…", at most 24 tool steps, a title
// of at most 36 code points and "...".

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/time.h"
#include "discovery/claude_history.h"

namespace {

[[noreturn]] void fault(const char* what) {
  __builtin_printf("fault: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fault(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const base::ZonedTime readAt = base::ZonedTime::UTC(base::FromUnixMillis(1700000000000));

  const discovery::ClaudeHeader h = discovery::ScanClaudeHeader(bytes, "file-id");
  check(!h.id.empty(), "header without an id");
  check(base::RuneCount(h.title) <= 39, "header title too long");

  const discovery::ClaudeSession s = discovery::ScanClaudeSession(bytes, readAt);
  check(base::RuneCount(s.title) <= 39, "title too long");
  int n = 0;
  for (const auto& m : s.messages) {
    check(m.ID == "cl_" + std::to_string(++n), "message ids out of order");
    check(m.Role == "user" || m.Role == "assistant", "message of another role");
    check(!m.Content.empty(), "message without text");
    check(base::ValidUTF8(m.Content) == m.Content, "invalid UTF-8 in a message");
    check(base::RuneCount(m.Thought) <= 2401, "thought too long");
    check(m.ToolSteps.size() <= 24, "too many tool steps");
    if (m.Role == "user") check(m.Thought.empty() && m.ToolSteps.empty(), "trace on a prompt");
    for (const auto& t : m.ToolSteps) check(!t.ToolName.empty(), "tool step without a name");
  }
  return 0;
}
