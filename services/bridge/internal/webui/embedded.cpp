#include "webui/embedded.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quorvane::webui {
namespace embedded_table {

// One embedded file: its path under page/ and the bounds of its bytes in .rodata.
struct Entry {
  std::string_view path;
  const unsigned char* start;
  const unsigned char* end;
};

}  // namespace embedded_table
}  // namespace quorvane::webui

#include "embedded_table.inc"

namespace quorvane::webui {
namespace {

// The paths of the generated table, in its order.
constexpr auto kPaths = [] {
  std::array<std::string_view, embedded_table::kFiles.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = embedded_table::kFiles[i].path;
  return out;
}();

}  // namespace

std::optional<std::string_view> EmbeddedFile(std::string_view path) {
  for (const embedded_table::Entry& e : embedded_table::kFiles) {
    if (e.path != path) continue;
    // start and end are two symbols of the assembler file, so their distance is taken on the
    // addresses rather than as a pointer difference between distinct objects.
    const auto size = static_cast<size_t>(reinterpret_cast<std::uintptr_t>(e.end) -
                                          reinterpret_cast<std::uintptr_t>(e.start));
    return std::string_view(reinterpret_cast<const char*>(e.start), size);
  }
  return std::nullopt;
}

std::span<const std::string_view> EmbeddedPaths() { return kPaths; }

std::span<const std::string_view> PageFiles() {
  static const std::vector<std::string_view> files = [] {
    std::vector<std::string_view> out;
    for (std::string_view path : kPaths) {
      if (path != "index.html" && path.find('/') == std::string_view::npos) out.push_back(path);
    }
    return out;
  }();
  return files;
}

std::string_view EmbeddedVersion() { return embedded_table::kVersion; }

}  // namespace quorvane::webui
