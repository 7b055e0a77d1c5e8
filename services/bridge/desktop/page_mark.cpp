#include "desktop/page_mark.h"

#include <png.h>

#include <cstdint>
#include <vector>

#include "webui/embedded.h"

namespace quorvane::desktop {

GdkPixbuf* DecodeMark(std::string_view png, int size) {
  if (size < 0 || png.empty()) return nullptr;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return nullptr;
  img.format = PNG_FORMAT_RGBA;
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
    png_image_free(&img);
    return nullptr;
  }
  auto* pixels = new std::vector<uint8_t>(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pixels->data(), 0, nullptr)) {
    png_image_free(&img);
    delete pixels;
    return nullptr;
  }
  GdkPixbuf* full = gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
      static_cast<int>(img.height), static_cast<int>(PNG_IMAGE_ROW_STRIDE(img)),
      +[](guchar*, gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }, pixels);
  if (size == 0 || (static_cast<int>(img.width) == size && static_cast<int>(img.height) == size)) {
    return full;
  }
  // Bilinear scaling in gdk-pixbuf averages whole source areas when it shrinks and weights the
  // colours by alpha, so the transparent corners leave no dark fringe.
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return scaled;
}

GdkPixbuf* PageMark(int size) {
  auto png = webui::EmbeddedFile("favicon.png");
  if (!png) return nullptr;
  return DecodeMark(*png, size);
}

}  // namespace quorvane::desktop
