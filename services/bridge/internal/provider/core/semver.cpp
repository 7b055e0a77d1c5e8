#include "provider/core/semver.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace quorvane::provider {

std::string NormalizeSemver(std::string_view text) {
  // Built once; RE2 objects are safe to share between threads.
  static const RE2 kPattern(R"(((\d+)\.(\d+)\.(\d+)(?:[-+][0-9A-Za-z.-]+)?))");
  std::string_view trimmed = base::TrimSpace(text);
  std::string match;
  if (!RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), kPattern, &match)) {
    return "";
  }
  return std::string(base::TrimSpace(match));
}

namespace {

struct SemverParts {
  std::string_view numbers[3];
  bool hasPre = false;
  std::string_view pre;
};

// Splits a normalised version ("1.2.3", "1.2.3-rc.1", "1.2.3+build").
SemverParts splitSemver(std::string_view v) {
  SemverParts out;
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = pos;
    while (end < v.size() && v[end] >= '0' && v[end] <= '9') ++end;
    out.numbers[i] = v.substr(pos, end - pos);
    pos = end + (i < 2 ? 1 : 0);  // past the dot
  }
  if (pos < v.size() && v[pos] == '-') {
    out.hasPre = true;
    out.pre = v.substr(pos + 1);
  }
  return out;
}

// Compares two runs of decimal digits as numbers of any length: <0, 0, >0.
int compareDigits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

bool IsNewerVersion(std::string_view a, std::string_view b) {
  const std::string na = NormalizeSemver(a);
  const std::string nb = NormalizeSemver(b);
  if (na.empty()) return false;
  if (nb.empty()) return true;
  const SemverParts pa = splitSemver(na);
  const SemverParts pb = splitSemver(nb);
  for (int i = 0; i < 3; ++i) {
    if (int c = compareDigits(pa.numbers[i], pb.numbers[i]); c != 0) return c > 0;
  }
  if (pa.hasPre != pb.hasPre) return !pa.hasPre;
  return pa.hasPre && pa.pre > pb.pre;
}

}  // namespace quorvane::provider
