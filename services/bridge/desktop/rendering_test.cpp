#include "desktop/rendering.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;

// A folder laid out as /dev/dri may be: a card node only, or a render node with the given mode.
struct DriDir {
  fs::path dir;
  DriDir() {
    char tmpl[] = "/tmp/qv-dri-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~DriDir() { fs::remove_all(dir); }
  void node(const std::string& name, mode_t mode) {
    std::ofstream(dir / name).put('\0');
    ::chmod((dir / name).c_str(), mode);
  }
};

TEST(Rendering, CPUWhenNoRenderNodeCanBeUsed) {
  const bool root = ::geteuid() == 0;  // root may open a node whatever its mode
  struct Case {
    const char* what;
    const char* node;  // nullptr: none besides card0
    mode_t mode;
    const char* alwaysSoftware;
    bool cpu;
  } cases[] = {
      {"card node only (no GPU for rendering)", nullptr, 0, nullptr, true},
      {"render node usable", "renderD128", 0666, nullptr, false},
      {"render node usable, software GL asked for", "renderD128", 0666, "1", true},
      {"render node usable, LIBGL_ALWAYS_SOFTWARE=0", "renderD128", 0666, "0", false},
      {"render node usable, LIBGL_ALWAYS_SOFTWARE empty", "renderD128", 0666, "", false},
      {"render node closed to this user", "renderD128", 0000, nullptr, !root},
  };
  for (const auto& c : cases) {
    DriDir dri;
    dri.node("card0", 0666);
    if (c.node != nullptr) dri.node(c.node, c.mode);
    EXPECT_EQ(PaintOnCPU(dri.dir.c_str(), c.alwaysSoftware), c.cpu) << c.what;
  }
  EXPECT_TRUE(PaintOnCPU("/nonexistent/dri", nullptr)) << "no /dev/dri at all";
}

}  // namespace
}  // namespace quorvane::desktop
