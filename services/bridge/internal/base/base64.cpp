#include "base/base64.h"

#include <array>
#include <cstdint>

namespace quorvane::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> ReverseTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdRev = ReverseTable(kStd);
constexpr auto kURLRev = ReverseTable(kURL);

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> Fail64(size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at), ErrorKind::kInvalid);
}

// Decodes unpadded text; `text.size() % 4 != 1` is checked here too.
Result<std::string> DecodeUnpadded(std::string_view text, const std::array<int8_t, 256>& rev) {
  if (text.size() % 4 == 1) return Fail64(text.size() - 1);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail64(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits (2 or 4) must be zero for a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail64(text.size() - 1);
  return out;
}

}  // namespace

std::string EncodeBase64URL(std::string_view data) { return Encode(data, kURL, false); }

Result<std::string> DecodeBase64URL(std::string_view text) { return DecodeUnpadded(text, kURLRev); }

std::string EncodeBase64Std(std::string_view data) { return Encode(data, kStd, true); }

Result<std::string> DecodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Find the first bad character for a useful position, else blame the length.
    for (size_t i = 0; i < text.size(); ++i) {
      if (kStdRev[static_cast<unsigned char>(text[i])] < 0) return Fail64(i);
    }
    return Fail64(text.size());
  }
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // Padding must be exactly what the length of the last group needs.
  const size_t rem = body.size() % 4;
  if ((rem == 0 && pad != 0) || rem == 1 || (rem == 2 && pad != 2) || (rem == 3 && pad != 1)) {
    return Fail64(body.size());
  }
  return DecodeUnpadded(body, kStdRev);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

}  // namespace quorvane::base
