#pragma once
// A fast reader for the JSON lines that agents write in bulk (answer deltas, session updates,
// stream events): the text is parsed by the SIMD parser and the tree built straight from its
// result, sized up front. It gives the same tree as base::ParseJson for every text it takes;
// a text it does not take (not JSON, invalid UTF-8, a number past 64 bits, nesting past the
// bridge's depth bound, a very long line) makes it answer false, and the caller parses the
// text with the parser of record, whose answer (and error) then holds.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"

namespace quorvane::provider {

// Lines longer than this are left to the parser of record, so that no reader thread keeps a
// parser grown to the size of a runaway line.
inline constexpr size_t kFastJsonMaxLine = size_t{1} << 20;

bool FastParseJson(std::string_view text, base::Json& out);
bool FastParseJson(std::string_view text, nlohmann::json& out);

}  // namespace quorvane::provider
