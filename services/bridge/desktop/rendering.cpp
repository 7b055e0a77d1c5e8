#include "desktop/rendering.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvane::desktop {

namespace {

constexpr const char* kCPURendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `dir` holds a render node ("renderD128", ...) that this user may read and write.
bool renderNodeReachable(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("renderD")) continue;
    std::string path = std::string(dir) + "/" + e->d_name;
    if (::access(path.c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool PaintOnCPU(const char* driDir, const char* alwaysSoftware) {
  if (alwaysSoftware != nullptr && std::string_view(alwaysSoftware) != "" &&
      std::string_view(alwaysSoftware) != "0") {
    return true;
  }
  return !renderNodeReachable(driDir);
}

void ChooseWebContentRasterizer() {
  if (std::getenv(kCPURendering) != nullptr) return;  // the user's own choice
  if (PaintOnCPU("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    (void)::setenv(kCPURendering, "1", 0);
  }
}

}  // namespace quorvane::desktop
