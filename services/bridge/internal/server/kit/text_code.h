#pragma once
// The code and values of a catalogue text, written beside its words into what the console page
// reads ({"error": ..., "code": ..., "args": {...}} and its stream frames), so that the page
// words it in the language it shows. A value that is itself a coded text is an object
// {"code", "args", "text"}. Device replies and frames never carry these fields.

#include "base/json.h"
#include "base/text.h"

namespace quorvane::server {

// Sets "code" and "args" on `obj` when `text` is coded; leaves `obj` as it is otherwise.
void PutTextCode(base::Json& obj, const base::Text& text);

}  // namespace quorvane::server
