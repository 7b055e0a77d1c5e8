// The readers of Codex's session files on any input: the header read, the message scan, the
// end-of-turn check and the tool summaries. Whatever the bytes, the readings end and keep
// their bounds: at most 120 messages numbered in order, answers with at most 24 steps and a
// bounded thought, one-line summaries.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "discovery/codex/codex_history.h"
#include "discovery/tool_summary.h"

namespace {

namespace d = quorvane::discovery;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fault: %s\n", what);
  std::abort();
}

void checkSummary(const std::string& s, size_t limit) {
  if (s.find('\n') != std::string::npos) fault("a summary spans lines");
  if (quorvane::base::RuneCount(s) > limit + 1) fault("a summary is over its bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const d::CodexHeader h = d::peekCodexHeaderBytes(bytes);
  if (h.skip && (!h.id.empty() || !h.cwd.empty() || !h.title.empty() || !h.model.empty())) {
    fault("a skipped header carries texts");
  }
  if (quorvane::base::RuneCount(h.title) > 39) fault("a header title is over 36 + 3");

  const d::CodexSessionText s = d::parseCodexSessionBytes(bytes);
  if (s.msgs.size() > d::kCodexMaxMessages) fault("more than 120 messages");
  long last = 0;
  for (const auto& m : s.msgs) {
    if (m.ID.rfind("cm_", 0) != 0) fault("a message id without its prefix");
    const long n = std::strtol(m.ID.c_str() + 3, nullptr, 10);
    if (n != last + 1 && last != 0) fault("message numbers are not consecutive");
    last = n;
    if (m.Role != "user" && m.Role != "assistant") fault("a message of another role");
    if (m.Content.empty()) fault("an empty message");
    if (m.Role == "user" && (!m.Thought.empty() || !m.ToolSteps.empty())) {
      fault("a prompt carries a thought or steps");
    }
    if (m.ToolSteps.size() > 24) fault("more than 24 steps");
    if (quorvane::base::RuneCount(m.Thought) > 2401) fault("a thought over 2400 + 1");
    for (const auto& step : m.ToolSteps) {
      if (step.ToolName.empty()) fault("a step without a name");
      if (quorvane::base::RuneCount(step.ToolName) > 81) fault("a tool name over 80 + 1");
      checkSummary(step.Summary, 160);
    }
  }

  (void)d::codexTailShowsRunning(bytes);
  (void)d::isCodexSystemBlock(quorvane::base::ValidUTF8(bytes));
  checkSummary(d::summarizeToolArgs(quorvane::base::ValidUTF8(bytes)), 160);
  return 0;
}
