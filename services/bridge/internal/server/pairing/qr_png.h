#pragma once
// The pairing link as a QR code image for the console.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::server {

// The side of the square image that QRCodePNG draws, in pixels.
inline constexpr int kQRCodeImageSize = 280;

// `text` as a QR code (error-correction level M) drawn into a 280x280 PNG image, black modules on
// white with a quiet zone; fails when the text cannot be encoded or the image not written.
base::Result<std::string> QRCodePNG(std::string_view text);

}  // namespace quorvane::server
