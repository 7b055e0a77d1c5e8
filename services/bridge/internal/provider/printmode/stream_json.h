#pragma once
// The stream-json output of the print-mode agents (Claude Code, WorkBuddy): one JSON object per
// line, turned into stream events and the turn's answer, session id and reported error.

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "provider/core/types.h"

namespace quorvane::provider {

// The two agents read the same format with small differences (see parseStreamJsonLine).
enum class StreamDialect { kClaude, kWorkBuddy };

// What one print-mode turn has gathered so far. Lives on the turn's own task; no lock.
struct PrintTurnState {
  std::string answer;         // built up by appending
  std::string sessionId;      // starts as the request's remote session id
  bool streamed = false;      // text of the current message already arrived as deltas
  std::string reportedError;  // an error the agent reported in its output
};

// The reported error of a failed result that gives no text of its own.
inline constexpr std::string_view kUntoldAgentError =
    "the agent reported an error without a message";

// Parses one output line into `state`, sending the events it gives to `emit` (which may be
// empty: then nothing is sent). Lines that are not JSON objects, and fields of unexpected
// types, are skipped.
//
// Claude Code sends "session" for every line that carries a session id and a status line for
// an empty thinking delta, and ignores thinking blocks of complete messages. WorkBuddy sends
// "session" only when the id changes, sends complete thinking blocks as "thought" and turns an
// "authentication required" text into the reported error. A failed result reports its
// `result`, else its `error`, else the first text of its `errors`, else kUntoldAgentError
// (unless an error was already reported).
void parseStreamJsonLine(StreamDialect dialect, std::string_view line, PrintTurnState& state,
                         const EventCallback& emit);

inline void parseClaudeStreamLine(std::string_view line, PrintTurnState& state,
                                  const EventCallback& emit) {
  parseStreamJsonLine(StreamDialect::kClaude, line, state, emit);
}

// The value of the first key whose value is a text that is not blank after trimming, returned
// untrimmed; "" when none is. Values of other types are skipped.
std::string firstNonEmpty(const nlohmann::json& object,
                          std::initializer_list<std::string_view> keys);

}  // namespace quorvane::provider
