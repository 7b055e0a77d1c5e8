#include "server/pairing/qr_png.h"

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <png.h>
#include <qrencode.h>

namespace quorvane::server {
namespace {

// Light modules around the code, as scanners expect.
constexpr int kQuietModules = 4;

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// What the libpng callbacks share with writePNG. libpng reports errors by longjmp, so nothing
// with a destructor may live in a frame that a longjmp leaves: the callbacks only record what
// happened and the error text is kept in a plain array.
struct PngSink {
  std::string* out = nullptr;
  bool outOfMemory = false;
  char message[128] = {};
};

[[noreturn]] void pngError(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  if (sink != nullptr && msg != nullptr) {
    std::strncpy(sink->message, msg, sizeof(sink->message) - 1);
  }
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    sink->out->append(reinterpret_cast<const char*>(data), len);
  } catch (...) {
    failed = true;
  }
  // Outside the handler, so that the longjmp of png_error leaves no exception behind.
  if (failed) {
    sink->outOfMemory = true;
    png_error(png, "out of memory");
  }
}

// libpng's default flush would treat the sink as a FILE*.
void pngFlush(png_structp) {}

// Encodes `pixels` (height rows of a 1-bit grayscale image, each rowBytes long) as a PNG into
// sink->out; false with sink->message set on failure.
bool writePNG(PngSink* sink, const std::vector<png_byte>& pixels, int width, int height,
              size_t rowBytes) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, pngError, pngWarning);
  if (png == nullptr) {
    std::strncpy(sink->message, "cannot create the PNG writer", sizeof(sink->message) - 1);
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::strncpy(sink->message, "cannot create the PNG header", sizeof(sink->message) - 1);
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, pixels.data() + static_cast<size_t>(y) * rowBytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> QRCodePNG(std::string_view text) {
  if (text.empty()) return base::Fail("QR code: empty text", base::ErrorKind::kInvalid);
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Fail("QR code: text too long", base::ErrorKind::kTooLarge);
  }
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    const int err = errno;
    if (err == ERANGE) {
      return base::Fail(
          fmt::format("QR code: text of {} bytes does not fit in a QR code", text.size()),
          base::ErrorKind::kTooLarge);
    }
    return base::Failf("QR code: {}", err != 0 ? std::strerror(err) : "cannot encode the text");
  }

  // Every module is the same whole number of pixels; the code with its quiet zone is centred.
  const int modules = code->width;
  const int scale = kQRCodeImageSize / (modules + 2 * kQuietModules);
  if (scale < 1) return base::Failf("QR code: {} modules do not fit the image", modules);
  const int offset = (kQRCodeImageSize - modules * scale) / 2;

  const int size = kQRCodeImageSize;
  const size_t rowBytes = (static_cast<size_t>(size) + 7) / 8;
  // 1-bit grayscale: a set bit is white. Start all white, then clear the dark modules.
  std::vector<png_byte> pixels(rowBytes * static_cast<size_t>(size), 0xFF);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      // Bit 0 of each module byte says whether it is dark.
      if ((code->data[static_cast<size_t>(my) * modules + mx] & 1) == 0) continue;
      for (int py = offset + my * scale; py < offset + (my + 1) * scale; ++py) {
        png_byte* row = pixels.data() + static_cast<size_t>(py) * rowBytes;
        for (int px = offset + mx * scale; px < offset + (mx + 1) * scale; ++px) {
          row[px / 8] &= static_cast<png_byte>(~(0x80u >> (px % 8)));
        }
      }
    }
  }

  std::string out;
  PngSink sink;
  sink.out = &out;
  if (!writePNG(&sink, pixels, size, size, rowBytes)) {
    if (sink.outOfMemory) return base::Fail("QR code: write PNG: out of memory");
    return base::Failf("QR code: write PNG: {}", sink.message[0] != '\0' ? sink.message : "failed");
  }
  return out;
}

}  // namespace quorvane::server
