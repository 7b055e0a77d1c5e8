#pragma once
// How the console's files are answered, wherever they are served (the server's /ui and /local/ui/
// rows, the desktop window's page scheme): one content type and one cache policy per kind of file.

#include <string_view>

namespace quorvane::webui {

struct FileType {
  std::string_view contentType;
  std::string_view cacheControl;  // "" for no Cache-Control header
};

// The type and cache policy of a file of the set, by the ending of its name (".html", ".css",
// ".js", ".png", ".svg", ".woff2", ".ttf"; compared exactly). The page, its scripts and style
// sheet are never cached, so that a page served after a self-update runs the new files; images
// may be kept for a day, the fonts for a year. Any other name is "application/octet-stream"
// with no cache policy (every file of the set has a known ending).
FileType FileTypeOf(std::string_view path);

}  // namespace quorvane::webui
