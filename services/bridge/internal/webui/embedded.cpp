#include "server/ui_assets.h"

#include <array>
#include <cstdint>

namespace quorvane::server {
namespace ui_assets_table {

// One embedded file: its path under ui_assets and the bounds of its bytes in .rodata.
struct Entry {
  std::string_view path;
  const unsigned char* start;
  const unsigned char* end;
};

}  // namespace ui_assets_table
}  // namespace quorvane::server

#include "ui_assets_table.inc"

namespace quorvane::server {

std::optional<std::string_view> EmbeddedFile(std::string_view path) {
  for (const ui_assets_table::Entry& e : ui_assets_table::kFiles) {
    if (e.path != path) continue;
    // start and end are two symbols of the assembler file, so their distance is taken on the
    // addresses rather than as a pointer difference between distinct objects.
    const auto size = static_cast<size_t>(reinterpret_cast<std::uintptr_t>(e.end) -
                                          reinterpret_cast<std::uintptr_t>(e.start));
    return std::string_view(reinterpret_cast<const char*>(e.start), size);
  }
  return std::nullopt;
}

std::string_view EmbeddedVersion() { return ui_assets_table::kVersion; }

}  // namespace quorvane::server
