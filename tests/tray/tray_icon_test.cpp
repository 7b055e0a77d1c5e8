#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "desktop/tray.h"
#include "webui/embedded.h"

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

struct Rgba {
  unsigned width = 0, height = 0;
  std::vector<png_byte> px;
  const png_byte* at(unsigned x, unsigned y) const { return &px[(y * width + x) * 4]; }
};

Rgba decodeBytes(std::string_view bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Rgba out;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    ADD_FAILURE() << img.message;
    return out;
  }
  img.format = PNG_FORMAT_RGBA;
  out.width = img.width;
  out.height = img.height;
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) ADD_FAILURE() << img.message;
  return out;
}

Rgba decodeFile(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    ADD_FAILURE() << path << ": " << bytes.error().Message();
    return {};
  }
  return decodeBytes(*bytes);
}

class TrayIconFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tray_icon_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "icon.png").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

// Without the page's mark, or with bytes that are no PNG, the written PNG decodes to the drawn
// 32 × 32 RGBA image: transparent corners, the blue box, a white monogram inside the given box.
TEST_F(TrayIconFile, WritesDrawnIconWithoutMark) {
  for (std::string_view mark : {std::string_view{}, std::string_view{"\x89PNG\r\n\x1a\n not an image"}}) {
    SCOPED_TRACE(mark.size());
    ASSERT_TRUE(WriteTrayIconPng(path_, mark));
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Rgba img = decodeFile(path_);
    ASSERT_EQ(img.width, 32u);
    ASSERT_EQ(img.height, 32u);

    EXPECT_EQ(img.at(0, 0)[3], 0);
    EXPECT_EQ(img.at(31, 31)[3], 0);
    const png_byte* edge = img.at(16, 1);
    EXPECT_EQ((std::vector<int>{edge[0], edge[1], edge[2], edge[3]}), (std::vector<int>{37, 99, 235, 255}));
    int white = 0;
    for (unsigned y = 0; y < 32; ++y)
      for (unsigned x = 0; x < 32; ++x)
        if (img.at(x, y)[0] == 255 && img.at(x, y)[1] == 255 && img.at(x, y)[2] == 255) {
          ++white;
          EXPECT_TRUE(x >= 8 && x <= 24 && y >= 9 && y <= 23) << x << "," << y;
        }
    EXPECT_GT(white, 40);
  }
}

// With the page's own favicon the icon is that mark at 32 × 32: every pixel is within a few
// levels of the favicon averaged over the source pixels it covers (colours weighted by alpha),
// so the transparent corners, the gradient box and the white "Q" all come through.
TEST_F(TrayIconFile, WritesThePagesMark) {
  auto favicon = webui::EmbeddedFile("favicon.png");
  ASSERT_TRUE(favicon);
  Rgba source = decodeBytes(*favicon);
  ASSERT_GE(source.width, 32u);
  ASSERT_EQ(source.width % 32, 0u);
  ASSERT_EQ(source.height, source.width);
  const unsigned k = source.width / 32;

  ASSERT_TRUE(WriteTrayIconPng(path_, *favicon));
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Rgba icon = decodeFile(path_);
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);

  int worst = 0, white = 0, opaque = 0, off = 0;
  std::string first;
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (unsigned sy = 0; sy < k; ++sy)
        for (unsigned sx = 0; sx < k; ++sx) {
          const png_byte* s = source.at(x * k + sx, y * k + sy);
          for (int c = 0; c < 3; ++c) sum[c] += s[c] * s[3];
          sum[3] += s[3];
        }
      const png_byte* got = icon.at(x, y);
      const double alpha = sum[3] / (k * k);
      int diff = std::abs(got[3] - static_cast<int>(alpha + 0.5));
      // A colour counts where the pixel is clearly there; an almost transparent one may be anything.
      if (alpha >= 64)
        for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(got[c] - static_cast<int>(sum[c] / sum[3] + 0.5)));
      if (diff > 6 && off++ == 0)
        first = fmt::format("{},{} is {} {} {} {}", x, y, got[0], got[1], got[2], got[3]);
      worst = std::max(worst, diff);
      if (got[3] == 255) ++opaque;
      if (got[0] > 240 && got[1] > 240 && got[2] > 240 && got[3] > 240) ++white;
    }
  EXPECT_EQ(off, 0) << "pixels off the favicon; the first: " << first;
  EXPECT_EQ(icon.at(0, 0)[3], 0);
  EXPECT_EQ(icon.at(31, 31)[3], 0);
  EXPECT_GT(opaque, 700);  // the box fills nearly the whole icon
  EXPECT_GT(white, 40);    // and the mark's "Q" is on it
  RecordProperty("worst_difference", worst);
}

}  // namespace
}  // namespace quorvane::desktop
