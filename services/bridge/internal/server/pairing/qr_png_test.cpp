#include "server/pairing/qr_png.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <png.h>

#include <gtest/gtest.h>

#include "procutil/process.h"
#include "testing/temp_dir.h"

namespace quorvane::server {
namespace {

namespace fs = std::filesystem;

uint32_t bigEndian32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The image's pixels as 8-bit gray, read back with libpng; empty when it is no PNG.
std::vector<uint8_t> grayPixels(const std::string& png, int* width, int* height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, png.data(), png.size()) == 0) return {};
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) == 0) return {};
  *width = static_cast<int>(img.width);
  *height = static_cast<int>(img.height);
  return px;
}

// A pairing link as the console shows it, about 130 characters.
const std::string kPairLink =
    "quorvane-pair://192.168.1.5:7890?code=4F7K2Q9X&name=My+PC"
    "&pub=Zk3v9QpL0mXc7RtYb2NsAeHw5UjGdKo1FiVzPq8rTy4&tls=0";

std::string longText() {
  std::string s = kPairLink + "&relay=wss%3A%2F%2Frelay.example.com%2Ftunnel";
  while (s.size() < 400) s += "&x" + std::to_string(s.size()) + "=abcdefghijklmnopqrstuvwxyz0123456789";
  return s.substr(0, 400);
}

class QRCodePNGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // What zbarimg reads from the image; the test is skipped when zbarimg is missing.
  std::string scan(const std::string& png) {
    const std::string file = dir_ + "/code.png";
    std::ofstream(file, std::ios::binary) << png;
    procutil::Command c;
    c.program = "zbarimg";
    c.args = {"--raw", "-q", file};
    procutil::RunResult r = procutil::Run(c);
    EXPECT_TRUE(r.status.has_value()) << "zbarimg: " << r.status.error().Message() << ": "
                                      << r.stderrText;
    std::string out = r.stdoutText;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testing::TempDir tmp_{"qv-qr"};
  std::string dir_;
};

TEST_F(QRCodePNGTest, ScannerReadsBackTheText) {
  if (!procutil::LookPath("zbarimg")) {
    GTEST_SKIP() << "zbarimg is not installed (Debian zbar-tools, installed by scripts/bootstrap)";
  }
  for (const std::string& text : {std::string("A"), kPairLink, longText()}) {
    SCOPED_TRACE(std::to_string(text.size()) + " bytes");
    const auto png = QRCodePNG(text);
    ASSERT_TRUE(png.has_value()) << png.error().Message();
    EXPECT_EQ(scan(*png), text);
  }
}

// 280x280, and a regular grid: every module is one square of the same whole number of pixels,
// the code is centred and has at least four white modules around it.
TEST_F(QRCodePNGTest, ImageIs280SquareWithWholePixelModules) {
  for (const std::string& text : {std::string("A"), kPairLink, longText(), std::string(2000, 'z')}) {
    SCOPED_TRACE(std::to_string(text.size()) + " bytes");
    const auto png = QRCodePNG(text);
    ASSERT_TRUE(png.has_value()) << png.error().Message();

    // The PNG signature, then IHDR as the first chunk with the image's size.
    ASSERT_GE(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian32(*png, 16), 280u);
    EXPECT_EQ(bigEndian32(*png, 20), 280u);

    int w = 0, h = 0;
    const std::vector<uint8_t> px = grayPixels(*png, &w, &h);
    ASSERT_EQ(w, 280);
    ASSERT_EQ(h, 280);
    auto dark = [&](int x, int y) { return px[static_cast<size_t>(y) * 280 + x] < 128; };
    for (uint8_t v : px) ASSERT_TRUE(v == 0 || v == 255) << "only black and white";

    // The dark pixels' bounding box.
    int left = 280, right = -1, top = 280, bottom = -1;
    for (int y = 0; y < 280; ++y) {
      for (int x = 0; x < 280; ++x) {
        if (!dark(x, y)) continue;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    ASSERT_GE(right, left);
    const int side = right - left + 1;
    ASSERT_EQ(bottom - top + 1, side);
    // The top-left finder pattern's first row is 7 dark modules.
    int run = 0;
    while (left + run < 280 && dark(left + run, top)) ++run;
    ASSERT_EQ(run % 7, 0) << run;
    const int scale = run / 7;
    ASSERT_EQ(side % scale, 0);
    const int modules = side / scale;
    EXPECT_EQ((modules - 21) % 4, 0) << modules << " is no QR code size";
    EXPECT_GE(left, 4 * scale);
    EXPECT_GE(top, 4 * scale);
    EXPECT_GE(280 - 1 - right, 4 * scale);
    EXPECT_LE(std::abs(left - (280 - 1 - right)), 1) << "centred";
    EXPECT_EQ(left, top);
    // Every module is a uniform square.
    for (int my = 0; my < modules; ++my) {
      for (int mx = 0; mx < modules; ++mx) {
        const bool d = dark(left + mx * scale, top + my * scale);
        for (int y = 0; y < scale; ++y) {
          for (int x = 0; x < scale; ++x) {
            ASSERT_EQ(dark(left + mx * scale + x, top + my * scale + y), d)
                << "module " << mx << "," << my;
          }
        }
      }
    }
  }
}

TEST(QRCodePNGErrorTest, TextThatCannotBeEncodedFails) {
  for (const std::string& text : {std::string(8000, 'x'), std::string()}) {
    const auto png = QRCodePNG(text);
    ASSERT_FALSE(png.has_value()) << text.size() << " bytes";
    EXPECT_FALSE(png.error().Message().empty());
  }
}

}  // namespace
}  // namespace quorvane::server
