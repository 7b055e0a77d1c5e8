#include "discovery/text.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"
#include "discovery/texts.h"

namespace quorvane::discovery {
namespace {

struct HtmlEntity {
  std::string_view name;
  std::string_view text;
};

#include "discovery/html_entities.inc"

constexpr std::string_view kUngrouped = texts::kUngrouped;

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isSep(char c) { return c == '/' || c == '\\'; }

const HtmlEntity* findEntity(std::string_view name) {
  const auto* end = std::end(kHtmlEntities);
  const auto* it = std::lower_bound(std::begin(kHtmlEntities), end, name,
                                    [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// What the C1 range of a numeric reference stands for: windows-1252's characters (the five
// holes of that code page keep their own code point).
constexpr uint16_t kC1Remap[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes the numeric reference at text[i] == '&', text[i+1] == '#'. Returns the bytes consumed,
// 0 when no digit follows (the text then stays as written).
size_t decodeNumeric(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 2;
  bool hex = false;
  if (j < text.size() && (text[j] == 'x' || text[j] == 'X')) {
    hex = true;
    ++j;
  }
  const size_t digitsStart = j;
  uint32_t value = 0;
  bool tooLarge = false;
  for (; j < text.size(); ++j) {
    const char c = text[j];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (!tooLarge) {
      value = value * (hex ? 16 : 10) + d;
      if (value > 0x10FFFF) tooLarge = true;
    }
  }
  if (j == digitsStart) return 0;
  if (j < text.size() && text[j] == ';') ++j;
  uint32_t cp = value;
  if (tooLarge || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp >= 0x80 && cp <= 0x9F) {
    cp = kC1Remap[cp - 0x80];
  }
  appendUTF8(out, cp);
  return j - i;
}

// Decodes the named reference at text[i] == '&'. Returns the bytes consumed, 0 for none.
size_t decodeNamed(std::string_view text, size_t i, std::string& out) {
  size_t j = i + 1;
  while (j < text.size() && j - (i + 1) < kLongestEntityName && isAsciiAlnum(text[j])) ++j;
  const std::string_view run = text.substr(i + 1, j - (i + 1));
  if (run.empty()) return 0;
  if (j < text.size() && text[j] == ';') {
    if (const HtmlEntity* e = findEntity(text.substr(i + 1, run.size() + 1))) {
      out += e->text;
      return run.size() + 2;
    }
  }
  // The longest name that may stand without its ';' ("&notit;" is "¬" then "it;").
  for (size_t n = std::min(run.size(), kLongestLegacyEntityName); n >= 2; --n) {
    if (const HtmlEntity* e = findEntity(run.substr(0, n))) {
      out += e->text;
      return n + 1;
    }
  }
  return 0;
}

// The length of the volume at the start of a path: "C:" or a share "\\host\share".
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    size_t k = 3;
    while (k < p.size() && !isSep(p[k])) ++k;  // host
    if (k + 1 < p.size() && !isSep(p[k + 1])) {
      ++k;
      while (k < p.size() && !isSep(p[k])) ++k;  // share
      return k;
    }
  }
  return 0;
}

std::string withEllipsis(std::string_view text, size_t limit) {
  bool cut = false;
  const std::string_view head = CutCodePoints(text, limit, &cut);
  if (!cut) return std::string(text);
  std::string out(head);
  out += "...";
  return out;
}

}  // namespace

std::string DecodeHTMLEntities(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(i, amp - i));
    size_t used = 0;
    if (amp + 1 < text.size()) {
      used = text[amp + 1] == '#' ? decodeNumeric(text, amp, out) : decodeNamed(text, amp, out);
    }
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i = amp + used;
    amp = text.find('&', i);
  }
  out.append(text.substr(i));
  return out;
}

std::string cleanText(std::string_view text) {
  std::string noCR;
  if (text.find('\r') != std::string_view::npos) {
    noCR.reserve(text.size());
    for (char c : text) {
      if (c != '\r') noCR += c;
    }
    text = noCR;
  }
  if (text.find('&') == std::string_view::npos) return std::string(base::TrimSpace(text));
  const std::string decoded = DecodeHTMLEntities(text);
  return std::string(base::TrimSpace(decoded));
}

std::string truncateTitle(std::string_view text, size_t limit) {
  std::string clean = cleanText(text);
  std::string_view first = clean;
  if (const size_t nl = first.find('\n'); nl != std::string_view::npos) {
    first = base::TrimSpace(first.substr(0, nl));
  }
  return withEllipsis(first, limit);
}

std::string projectNameFromPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  if (p.empty()) return std::string(kUngrouped);
  p.remove_prefix(volumeLength(p));
  if (const size_t sep = p.find_last_of("/\\"); sep != std::string_view::npos) {
    p.remove_prefix(sep + 1);
  }
  if (p.empty() || p == "." || p == "/" || p == "\\") return std::string(kUngrouped);
  return std::string(p);
}

std::string classifyArtifact(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "file";
  const std::string_view rawExt = fileName.substr(dot);
  if (rawExt.find_first_of("/\\") != std::string_view::npos) return "file";
  const std::string ext = base::ToLowerASCII(rawExt);
  static constexpr std::string_view kDoc[] = {".md", ".txt", ".yml", ".yaml", ".json", ".csv", ".log"};
  static constexpr std::string_view kImage[] = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
  static constexpr std::string_view kVideo[] = {".mp4", ".mov", ".mkv", ".webm"};
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), ext) != std::end(list); };
  if (in(kDoc)) return "doc";
  if (in(kImage)) return "image";
  if (in(kVideo)) return "video";
  return "file";
}

std::string projectBaseName(std::string_view path, std::string_view fallback) {
  std::string p(base::TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return std::string(fallback);
  if (const size_t slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  if (p == ".") return std::string(fallback);
  return p;
}

std::string trimRunes(std::string_view text, size_t n) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return withEllipsis(base::TrimSpace(flat), n);
}

std::string ToValidUTF8(std::string_view text) { return base::ValidUTF8(text); }

std::string_view CutCodePoints(std::string_view text, size_t n, bool* cut) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < text.size(); ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  if (cut != nullptr) *cut = i < text.size();
  return text.substr(0, i);
}

size_t CountCodePoints(std::string_view text) { return base::RuneCount(text); }

}  // namespace quorvane::discovery
