#pragma once
// The console page's own mark (its favicon.png from the embedded file set: the "Q" the page's
// title bar shows), as the desktop shell's window and tray icons.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

namespace quorvane::desktop {

// The mark decoded from PNG bytes (straight alpha, RGBA) and scaled to size × size; as it is
// when size is 0 or the image already has that size. Null when the bytes are no PNG. The caller
// owns the reference.
GdkPixbuf* DecodeMark(std::string_view png, int size);

// The page's mark from the embedded favicon.png, as DecodeMark gives it; null when the set has
// none or it does not decode.
GdkPixbuf* PageMark(int size = 0);

}  // namespace quorvane::desktop
