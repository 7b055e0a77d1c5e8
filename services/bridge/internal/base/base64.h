#pragma once
// Strict base64 codecs. The device protocol uses unpadded base64url and refuses padding; bodies
// that carry files use standard padded base64. Both refuse characters outside their alphabet,
// white space, wrong padding and non-zero trailing bits.
//
// The envelope of every request body, reply and event frame goes through the base64url codec,
// megabytes per second on a busy stream, so it also writes into and reads from caller-given
// buffers of exactly known size (no allocation, whole groups at a time).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

std::string EncodeBase64URL(std::string_view data);  // unpadded
Result<std::string> DecodeBase64URL(std::string_view text);
std::string EncodeBase64Std(std::string_view data);  // padded
Result<std::string> DecodeBase64Std(std::string_view text);

// Characters of the unpadded base64url text of `n` bytes.
constexpr size_t Base64URLEncodedSize(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }
// Bytes that an unpadded text of `n` characters decodes to (for a length that can be valid).
constexpr size_t Base64URLDecodedSize(size_t n) { return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1); }

// Writes exactly Base64URLEncodedSize(data.size()) characters at `out`. The data may sit at the
// very end of that output range (data.data() == out + encoded size - data.size()): bytes placed
// there are then encoded in place.
void EncodeBase64URLInto(std::string_view data, char* out);
// Decodes into exactly Base64URLDecodedSize(text.size()) bytes at `out`, with the same errors as
// DecodeBase64URL. On an error the output holds garbage.
Status DecodeBase64URLInto(std::string_view text, char* out);
// True when every character is of the base64url alphabet (length and trailing bits unchecked).
bool IsBase64URLAlphabet(std::string_view text);

std::string HexEncode(std::string_view data);  // lowercase

}  // namespace quorvane::base
