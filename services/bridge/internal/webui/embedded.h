#pragma once
// The web console's files (services/bridge/internal/server/ui_assets/), built into the program
// by the qv_ui_assets library. The bytes are read-only and live as long as the program.

#include <optional>
#include <string_view>

namespace quorvane::server {

// The bytes of one embedded console file, by its path under ui_assets ("index.html",
// "brands/claude.svg", "fonts/Inter-Regular.woff2"); nothing when the set has no such file.
// Paths are matched exactly: case-sensitive, '/' between folders, no leading "/", no "." or
// ".." parts.
std::optional<std::string_view> EmbeddedFile(std::string_view path);

// The version written into index.html at build time (its "?v=" queries): the program's version.
std::string_view EmbeddedVersion();

}  // namespace quorvane::server
