// The line splitter and the text routines on any bytes. The splitter gives the same lines
// whatever the chunks it is fed in, and exactly the lines a plain split at "\n" gives once the
// over-long ones are dropped, each made valid UTF-8, with offsets that point just past each line.
// The text routines keep their promises: valid UTF-8 in, valid UTF-8 out; cleanText trimmed and
// without the text's own carriage returns; titles of one line and at most their limit plus "...".

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "discovery/line_file.h"
#include "discovery/text.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fault: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fault(what);
}

struct Got {
  std::string text;
  bool terminated;
  int64_t end;
  bool operator==(const Got&) const = default;
};

std::vector<Got> split(std::string_view data, size_t maxLine, size_t chunk, size_t stopAfter) {
  std::vector<Got> got;
  quorvane::discovery::LineSplitter s(maxLine, [&](const quorvane::discovery::Line& l) {
    got.push_back({std::string(l.text), l.terminated, l.endOffset});
    return stopAfter == 0 || got.size() < stopAfter;
  });
  bool go = true;
  for (size_t i = 0; go && i < data.size(); i += chunk) go = s.Feed(data.substr(i, chunk));
  if (go) s.Finish();
  check(s.lines() == got.size(), "lines() counts the lines given");
  return got;
}

// What the splitter must give: the "\n"-separated pieces no longer than the limit.
std::vector<Got> reference(std::string_view data, size_t maxLine) {
  std::vector<Got> want;
  size_t start = 0;
  while (start < data.size()) {
    const size_t nl = data.find('\n', start);
    const bool terminated = nl != std::string_view::npos;
    const size_t stop = terminated ? nl : data.size();
    const std::string_view piece = data.substr(start, stop - start);
    const int64_t end = static_cast<int64_t>(terminated ? nl + 1 : data.size());
    if (maxLine == 0 || piece.size() <= maxLine) {
      want.push_back({quorvane::base::ValidUTF8(piece), terminated, end});
    }
    start = stop + 1;
  }
  return want;
}

bool isValid(std::string_view s) { return quorvane::base::ValidUTF8(s) == s; }

void checkText(std::string_view raw) {
  using namespace quorvane::discovery;
  const std::string text = ToValidUTF8(raw);
  check(isValid(text), "ToValidUTF8 gives valid UTF-8");
  check(ToValidUTF8(text) == text, "ToValidUTF8 leaves valid text alone");

  const std::string decoded = DecodeHTMLEntities(text);
  check(isValid(decoded), "decoding keeps UTF-8 valid");
  if (text.find('&') == std::string::npos) check(decoded == text, "nothing to decode, nothing changed");

  const std::string clean = cleanText(text);
  check(isValid(clean), "cleanText keeps UTF-8 valid");
  // Carriage returns go before the decoding, so only a reference ("&#13;") can bring one back.
  if (text.find('&') == std::string::npos) {
    check(clean.find('\r') == std::string::npos, "cleanText removes carriage returns");
  }
  check(quorvane::base::TrimSpace(clean) == clean, "cleanText trims");

  const std::string title = truncateTitle(text, 36);
  check(title.find('\n') == std::string::npos, "a title is one line");
  check(CountCodePoints(title) <= 39, "a title is cut to 36 code points and \"...\"");

  const std::string runes = trimRunes(text, 64);
  check(runes.find_first_of("\r\n") == std::string::npos, "trimRunes gives one line");
  check(CountCodePoints(runes) <= 67, "trimRunes cuts to 64 code points and \"...\"");

  check(!projectNameFromPath(text).empty(), "a project name is never empty");
  check(!projectBaseName(text, "fallback").empty(), "a base name is never empty");
  const std::string kind = classifyArtifact(text);
  check(kind == "doc" || kind == "image" || kind == "video" || kind == "file", "a known kind");

  bool cut = false;
  const std::string_view head = CutCodePoints(text, 10, &cut);
  check(text.starts_with(head) && isValid(head), "a cut is a valid prefix");
  check(cut == (CountCodePoints(text) > 10), "cut says whether code points were left out");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the line limit (0 = none) and the chunk size.
  const size_t maxLine = data[0] % 17;
  const size_t chunk = 1 + data[1] % 13;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::vector<Got> whole = split(bytes, maxLine, bytes.size() + 1, 0);
  check(whole == reference(bytes, maxLine), "the lines of a plain split");
  check(split(bytes, maxLine, chunk, 0) == whole, "the same lines whatever the chunks");
  for (size_t i = 0; i < whole.size(); ++i) {
    check(isValid(whole[i].text), "lines are valid UTF-8");
    if (!whole[i].terminated) {
      check(i + 1 == whole.size() && whole[i].end == static_cast<int64_t>(bytes.size()),
            "only the last line may be unterminated");
    }
  }
  if (whole.size() > 1) {
    const std::vector<Got> first = split(bytes, maxLine, chunk, 1);
    check(first.size() == 1 && first[0] == whole[0], "a stop ends the lines at once");
  }

  checkText(bytes);
  return 0;
}
