#pragma once
// The web console's files (services/bridge/internal/webui/page/), built into the program by the
// qv_webui library. The bytes are read-only and live as long as the program.

#include <optional>
#include <span>
#include <string_view>

namespace quorvane::webui {

// The bytes of one embedded console file, by its path under page/ ("index.html",
// "brands/claude.svg", "fonts/Inter-Regular.woff2"); nothing when the set has no such file.
// Paths are matched exactly: case-sensitive, '/' between folders, no leading "/", no "." or
// ".." parts.
std::optional<std::string_view> EmbeddedFile(std::string_view path);

// The path of every file in the set, each once: the page's files in name order, then the fonts
// the build makes.
std::span<const std::string_view> EmbeddedPaths();

// The page's own files beside index.html (its scripts, style sheet and icon): the set's files
// outside its folders, index.html excepted, in the set's order. The server serves each at
// /local/ui/<name>; index.html is the page itself, at /ui.
std::span<const std::string_view> PageFiles();

// The version written into index.html at build time (its "?v=" queries): the program's version.
std::string_view EmbeddedVersion();

}  // namespace quorvane::webui
