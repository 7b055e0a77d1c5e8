#include "webui/file_types.h"

namespace quorvane::webui {
namespace {

constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kOneDay = "public, max-age=86400";
// One of the fonts is large and none ever changes under its name.
constexpr std::string_view kOneYear = "public, max-age=31536000, immutable";

struct Row {
  std::string_view ending;
  FileType type;
};

constexpr Row kRows[] = {
    {".html", {"text/html; charset=utf-8", kNoStore}},
    {".css", {"text/css; charset=utf-8", kNoStore}},
    {".js", {"application/javascript; charset=utf-8", kNoStore}},
    {".png", {"image/png", kOneDay}},
    {".svg", {"image/svg+xml; charset=utf-8", kOneDay}},
    {".woff2", {"font/woff2", kOneYear}},
    {".ttf", {"font/ttf", kOneYear}},
};

}  // namespace

FileType FileTypeOf(std::string_view path) {
  for (const Row& row : kRows) {
    if (path.ends_with(row.ending)) return row.type;
  }
  return {"application/octet-stream", ""};
}

}  // namespace quorvane::webui
