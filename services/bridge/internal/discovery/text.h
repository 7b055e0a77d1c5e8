#pragma once
// The small text routines every history reader uses.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::discovery {

// Carriage returns removed, HTML character references decoded once (HTML5's named and numeric
// references), white space trimmed at both ends.
std::string cleanText(std::string_view text);
// cleanText, then the first line only (trimmed again), cut to `limit` code points + "...".
std::string truncateTitle(std::string_view text, size_t limit);
// The last element of a path ("/" or "\" separated, a drive or share prefix dropped), or
// "未分组" for none.
std::string projectNameFromPath(std::string_view path);
// "doc", "image", "video" or "file", from the last extension, any case.
std::string classifyArtifact(std::string_view fileName);

// The path's last element ("\" read as "/"), or `fallback` for an empty path or ".".
std::string projectBaseName(std::string_view path, std::string_view fallback);
// Line breaks made spaces, trimmed, cut to `n` code points + "...".
std::string trimRunes(std::string_view text, size_t n);

// HTML5 character references decoded once; unknown or malformed references stay as written.
std::string DecodeHTMLEntities(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD (unchanged when valid).
std::string ToValidUTF8(std::string_view text);
// The first `n` code points of valid UTF-8 text (all of it when shorter), and whether it was cut.
std::string_view CutCodePoints(std::string_view text, size_t n, bool* cut = nullptr);
size_t CountCodePoints(std::string_view text);

}  // namespace quorvane::discovery
