#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvane::base {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the group tables below are laid out for little-endian stores");

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// An alphabet's tables: `pair` maps 12 bits to their two characters (first character in the low
// byte); `dec[k]` maps the k-th character of a group to its 6 bits already in place in the
// group's 3 output bytes (first byte lowest), with bit 24 set for a character outside the
// alphabet.
struct Codec {
  std::array<uint16_t, 4096> pair{};
  std::array<std::array<uint32_t, 256>, 4> dec{};
  const char* alphabet = nullptr;
};

constexpr uint32_t kBad = 1u << 24;

constexpr Codec makeCodec(const char* alphabet) {
  Codec c;
  c.alphabet = alphabet;
  for (int i = 0; i < 4096; ++i) {
    c.pair[i] = static_cast<uint16_t>(static_cast<unsigned char>(alphabet[i >> 6]) |
                                      (static_cast<unsigned char>(alphabet[i & 63]) << 8));
  }
  for (auto& t : c.dec) t.fill(kBad);
  for (uint32_t v = 0; v < 64; ++v) {
    const auto ch = static_cast<unsigned char>(alphabet[v]);
    c.dec[0][ch] = v << 2;
    c.dec[1][ch] = (v >> 4) | ((v & 0xF) << 12);
    c.dec[2][ch] = ((v >> 2) << 8) | ((v & 3) << 22);
    c.dec[3][ch] = v << 16;
  }
  return c;
}

constexpr Codec kStdCodec = makeCodec(kStd);
constexpr Codec kURLCodec = makeCodec(kURL);

// Unpadded text of `data` into out[0, encoded size). Safe in place as the header says: every
// block is loaded before its output is stored, and the output never overtakes unread input
// (the input starts ceil(n/3) bytes after the output).
void encodeInto(std::string_view data, char* out, const Codec& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  // 6 bytes to 8 characters while a whole 8-byte load stays inside the data.
  for (; i + 8 <= n; i += 6, out += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w = __builtin_bswap64(w);  // p[i] in the top byte
    const uint64_t r = uint64_t{c.pair[(w >> 52) & 0xFFF]} |
                       (uint64_t{c.pair[(w >> 40) & 0xFFF]} << 16) |
                       (uint64_t{c.pair[(w >> 28) & 0xFFF]} << 32) |
                       (uint64_t{c.pair[(w >> 16) & 0xFFF]} << 48);
    std::memcpy(out, &r, 8);
  }
  for (; i + 3 <= n; i += 3, out += 4) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    const uint32_t r = uint32_t{c.pair[v >> 12]} | (uint32_t{c.pair[v & 0xFFF]} << 16);
    std::memcpy(out, &r, 4);
  }
  const size_t rest = n - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out[0] = c.alphabet[(v >> 18) & 63];
    out[1] = c.alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out[0] = c.alphabet[(v >> 18) & 63];
    out[1] = c.alphabet[(v >> 12) & 63];
    out[2] = c.alphabet[(v >> 6) & 63];
  }
}

std::string encode(std::string_view data, const Codec& c, bool pad) {
  const size_t bare = Base64URLEncodedSize(data.size());
  const size_t padded = pad ? (data.size() + 2) / 3 * 4 : bare;
  std::string out;
  // (The size handed to the callback may be the capacity, not the size asked for.)
  out.resize_and_overwrite(padded, [&](char* p, size_t) {
    encodeInto(data, p, c);
    std::memset(p + bare, '=', padded - bare);
    return padded;
  });
  return out;
}

Status fail64(size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at), ErrorKind::kInvalid);
}

// The error of a text that the fast decoder refused: the first character outside the alphabet,
// else the impossible length or the non-zero trailing bits, as the byte-by-byte reading finds
// them first.
Status decodeError(std::string_view text, const Codec& c) {
  if (text.size() % 4 == 1) return fail64(text.size() - 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (c.dec[0][static_cast<unsigned char>(text[i])] & kBad) return fail64(i);
  }
  return fail64(text.size() - 1);
}

// Unpadded text into out[0, decoded size). The groups are checked together at the end; a text
// with any fault is then read again for the exact error.
Status decodeInto(std::string_view text, char* out, const Codec& c) {
  const size_t n = text.size();
  if (n % 4 == 1) return decodeError(text, c);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = n / 4;
  uint32_t bad = 0;
  size_t g = 0;
  // Whole groups with a 4-byte store while the next group's output can take the spare byte.
  for (; g + 1 < groups; ++g, p += 4, out += 3) {
    const uint32_t w = c.dec[0][p[0]] | c.dec[1][p[1]] | c.dec[2][p[2]] | c.dec[3][p[3]];
    bad |= w;
    std::memcpy(out, &w, 4);
  }
  const size_t rest = n % 4;
  if (g < groups) {
    const uint32_t w = c.dec[0][p[0]] | c.dec[1][p[1]] | c.dec[2][p[2]] | c.dec[3][p[3]];
    bad |= w;
    out[0] = static_cast<char>(w);
    out[1] = static_cast<char>(w >> 8);
    out[2] = static_cast<char>(w >> 16);
    p += 4;
    out += 3;
  }
  if (rest == 2) {
    const uint32_t w = c.dec[0][p[0]] | c.dec[1][p[1]];
    // The 4 bits left over after the one byte must be zero.
    bad |= w | ((w & 0xFF00) ? kBad : 0);
    out[0] = static_cast<char>(w);
  } else if (rest == 3) {
    const uint32_t w = c.dec[0][p[0]] | c.dec[1][p[1]] | c.dec[2][p[2]];
    // The 2 bits left over after the two bytes must be zero.
    bad |= w | ((w & 0xFF0000) ? kBad : 0);
    out[0] = static_cast<char>(w);
    out[1] = static_cast<char>(w >> 8);
  }
  if (bad & kBad) return decodeError(text, c);
  return Ok();
}

Result<std::string> decode(std::string_view text, const Codec& c) {
  if (text.size() % 4 == 1) return std::unexpected(decodeError(text, c).error());
  std::string out;
  Status st = Ok();
  const size_t size = Base64URLDecodedSize(text.size());
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    st = decodeInto(text, p, c);
    return size;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

std::string EncodeBase64URL(std::string_view data) { return encode(data, kURLCodec, false); }

Result<std::string> DecodeBase64URL(std::string_view text) { return decode(text, kURLCodec); }

void EncodeBase64URLInto(std::string_view data, char* out) { encodeInto(data, out, kURLCodec); }

Status DecodeBase64URLInto(std::string_view text, char* out) {
  return decodeInto(text, out, kURLCodec);
}

bool IsBase64URLAlphabet(std::string_view text) {
  // Branch-free over the whole text: it runs over the ciphertext text of whole frames.
  uint32_t bad = 0;
  for (unsigned char ch : text) bad |= kURLCodec.dec[0][ch];
  return (bad & kBad) == 0;
}

std::string EncodeBase64Std(std::string_view data) { return encode(data, kStdCodec, true); }

Result<std::string> DecodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Find the first bad character for a useful position, else blame the length.
    for (size_t i = 0; i < text.size(); ++i) {
      if (kStdCodec.dec[0][static_cast<unsigned char>(text[i])] & kBad) {
        return std::unexpected(fail64(i).error());
      }
    }
    return std::unexpected(fail64(text.size()).error());
  }
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // Padding must be exactly what the length of the last group needs.
  const size_t rem = body.size() % 4;
  if ((rem == 0 && pad != 0) || rem == 1 || (rem == 2 && pad != 2) || (rem == 3 && pad != 1)) {
    return std::unexpected(fail64(body.size()).error());
  }
  return decode(body, kStdCodec);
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
