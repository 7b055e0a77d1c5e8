#pragma once
// The console's files as the server and the window serve them: the embedded bytes, except that
// the page's main script carries the bridge's download settings in force (the mirror prefix a
// relay profile starts with, the release host and repository) in place of the built-in ones, so
// that what sources.json replaces reaches the page too.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sources.h"

namespace quorvane::webui {

struct ServedBytes {
  std::string_view bytes;
  std::shared_ptr<const std::string> owner;  // holds `bytes` when they are not the embedded ones
};

// The file at `path` (as EmbeddedFile names it) with the settings of `base::Sources()` written in.
std::optional<ServedBytes> ServedFile(std::string_view path);

// `script` with its settings line ("const BRIDGE_SOURCES = {...};") holding `sources`; the script
// unchanged when it has no such line.
std::string WithSources(std::string_view script, const base::SourcesTable& sources);

}  // namespace quorvane::webui
