#pragma once
// How a stored turn ended, for the console: a turn that ends without an answer is stored with
// its ending in brackets as the answer's last paragraph ("…\n\n[高风险操作审批未通过：…]"), as
// words alone. The console's session reply gives each such ending that a catalogue text made its
// code and values again, so that the page words it in its own language; what devices read and
// what the store holds stay the words.

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace quorvane::server {

// The ending of a stored answer: the words between the brackets of its last paragraph, or
// nothing for an answer that has none.
std::optional<std::string_view> StoredEnding(std::string_view content);

// The catalogue text that made `ending`, when a text that ends turns made it.
std::optional<base::Text> CodedEnding(std::string_view ending);

// Sets "ending": {"text", "code", "args"} on each assistant message of `session` (a session's
// JSON as the console reads it) whose stored ending a catalogue text made.
void PutStoredEndings(base::Json& session);

}  // namespace quorvane::server
