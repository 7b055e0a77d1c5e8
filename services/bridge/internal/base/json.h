#pragma once
// The one JSON type of the bridge and the two writers every module uses: one for replies
// (compact), one for files (indented by two spaces, or compact where a format says so).
// Records keep their declared key order (ordered_json); maps are written with sorted keys by
// building them from sorted containers or passing them through SortKeys.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quorvane::base {

using Json = nlohmann::ordered_json;

// Compact JSON for replies and event frames: "<", ">" and "&" written as \u003c, \u003e, \u0026,
// invalid UTF-8 replaced by U+FFFD. No trailing line feed.
std::string EncodeJson(const Json& value);
// Indented by two spaces, same escaping, no trailing line feed (files).
std::string EncodeJsonIndented(const Json& value);

// Parses JSON text; a syntax error becomes an Error naming the position.
Result<Json> ParseJson(std::string_view text);

// A copy whose objects (at every depth) have their keys in sorted byte order, as a map is written.
Json SortKeys(const Json& value);

// Readers for decoding records: a missing key or JSON null reads as absent (the default);
// a value of another type is an error naming the key.
Result<std::string> JsonString(const Json& object, std::string_view key);
Result<int64_t> JsonInt(const Json& object, std::string_view key);
Result<bool> JsonBool(const Json& object, std::string_view key);
// True when `object` is an object holding `key` with a non-null value.
bool JsonHas(const Json& object, std::string_view key);

}  // namespace quorvane::base
