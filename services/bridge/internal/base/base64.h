#pragma once
// Strict base64 codecs. The device protocol uses unpadded base64url and refuses padding; bodies
// that carry files use standard padded base64. Both refuse characters outside their alphabet,
// white space, wrong padding and non-zero trailing bits.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

std::string EncodeBase64URL(std::string_view data);  // unpadded
Result<std::string> DecodeBase64URL(std::string_view text);
std::string EncodeBase64Std(std::string_view data);  // padded
Result<std::string> DecodeBase64Std(std::string_view text);

std::string HexEncode(std::string_view data);  // lowercase

}  // namespace quorvane::base
