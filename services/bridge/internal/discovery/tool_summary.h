#pragma once
// One-line summaries of an agent's tool calls, as an answer shows the steps that led to it.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::discovery {

// A tool call's arguments in one line. For a JSON object the first of "command", "cmd",
// "file_path", "path", "pattern", "query" and "url" whose value reads as non-blank text gives
// its first line, cut to 160 code points + "…"; any other text gives its own first line, cut
// to 140 code points + "…". Blank arguments give "".
//
// A value's text: a string as it is, true/false as words, a number as written in JSON, a list
// as its elements' texts between "[" and "]" separated by blanks, null as "", an object as
// compact JSON.
std::string summarizeToolArgs(std::string_view args);

// The keys, in order, whose value gives an object's summary.
inline constexpr std::string_view kToolSummaryKeys[] = {"command",   "cmd",     "file_path",
                                                        "path",      "pattern", "query",
                                                        "url"};
// The summary that a keyed value's text gives (its first line, cut to 160 code points + "…");
// "" for a blank text, which gives way to the next key.
std::string summarizeToolValue(std::string_view value);

// A tool's display name: trimmed, "tool" when blank, cut to 80 code points + "…".
std::string toolStepName(std::string_view name);

// The first `n` code points of `text`, followed by "…" (U+2026) when anything was cut.
std::string cutWithEllipsis(std::string_view text, size_t n);

}  // namespace quorvane::discovery
