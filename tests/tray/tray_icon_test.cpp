#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "desktop/tray.h"

namespace quorvane::desktop {
namespace {

TEST(TrayIcon, InsideRoundedRect) {
  struct Case {
    int x, y;
    bool inside;
  } cases[] = {
      {0, 0, false},   {31, 0, false},  {0, 31, false}, {31, 31, false},  // corners cut
      {7, 0, true},    {0, 7, true},    {24, 31, true}, {31, 24, true},   // straight edges
      {3, 3, true},    {2, 2, false},   {28, 28, true}, {29, 29, false},  // on the arcs
      {16, 16, true},  {25, 2, true},   {28, 1, false}, {24, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InsideRoundedRect(c.x, c.y, 32, 32, 7), c.inside) << c.x << "," << c.y;
}

// The written PNG decodes to a 32 × 32 RGBA image: transparent corners, the blue box, a white
// monogram inside the given box.
TEST(TrayIcon, WritesDrawnIcon) {
  auto dir = std::filesystem::temp_directory_path() / ("tray_icon_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "icon.png").string();
  ASSERT_TRUE(WriteTrayIconPng(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
  ASSERT_EQ(img.width, 32u);
  ASSERT_EQ(img.height, 32u);
  img.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;
  auto at = [&](int x, int y) { return &px[(y * 32 + x) * 4]; };

  EXPECT_EQ(at(0, 0)[3], 0);
  EXPECT_EQ(at(31, 31)[3], 0);
  const png_byte* edge = at(16, 1);
  EXPECT_EQ((std::vector<int>{edge[0], edge[1], edge[2], edge[3]}), (std::vector<int>{37, 99, 235, 255}));
  int white = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      if (at(x, y)[0] == 255 && at(x, y)[1] == 255 && at(x, y)[2] == 255) {
        ++white;
        EXPECT_TRUE(x >= 8 && x <= 24 && y >= 9 && y <= 23) << x << "," << y;
      }
  EXPECT_GT(white, 40);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::desktop
