#include <cstdint>
#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace quorvane::base {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct Split {
  time_t secs;
  int64_t nanos;  // 0..999'999'999
};

Split SplitTime(TimePoint t) {
  const auto s = floor<seconds>(t);
  return {static_cast<time_t>(s.time_since_epoch().count()),
          static_cast<int64_t>((t - s).count())};
}

std::tm LocalTm(time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::tm UtcTm(time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// ".123456789" with trailing zeros dropped, "" for zero.
std::string Fraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Format(const std::tm& tm, int64_t nanos, long gmtoff) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += Fraction(nanos);
  const long minutes = gmtoff / 60;
  if (minutes == 0) {
    out += 'Z';
  } else {
    const long a = minutes < 0 ? -minutes : minutes;
    out += fmt::format("{}{:02d}:{:02d}", minutes < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool At(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

TimePoint Now() { return std::chrono::time_point_cast<nanoseconds>(SysClock::now()); }

int64_t UnixMillis(TimePoint t) {
  return floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }
TimePoint FromUnixMillis(int64_t ms) {
  return TimePoint(duration_cast<nanoseconds>(std::chrono::milliseconds(ms)));
}
TimePoint FromUnixNanos(int64_t ns) { return TimePoint(nanoseconds(ns)); }

std::string FormatRFC3339(TimePoint t) {
  const Split sp = SplitTime(t);
  const std::tm tm = LocalTm(sp.secs);
  return Format(tm, sp.nanos, tm.tm_gmtoff);
}

std::string FormatRFC3339UTC(TimePoint t) {
  const Split sp = SplitTime(t);
  return Format(UtcTm(sp.secs), sp.nanos, 0);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("invalid RFC 3339 time \"{}\": {}", text, why), ErrorKind::kInvalid);
  };
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, year) || !At(text, 4, '-') || !Digits(text, 5, 2, month) ||
      !At(text, 7, '-') || !Digits(text, 8, 2, day) || !At(text, 10, 'T') ||
      !Digits(text, 11, 2, hour) || !At(text, 13, ':') || !Digits(text, 14, 2, minute) ||
      !At(text, 16, ':') || !Digits(text, 17, 2, second)) {
    return bad("want YYYY-MM-DDTHH:MM:SS");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (At(text, pos, '.')) {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) {  // digits beyond nanoseconds are dropped
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
  }

  int64_t offset = 0;  // seconds east of UTC
  if (At(text, pos, 'Z') || At(text, pos, 'z')) {
    ++pos;
  } else if (At(text, pos, '+') || At(text, pos, '-')) {
    const bool negative = text[pos] == '-';
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || !At(text, pos + 3, ':') || !Digits(text, pos + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != text.size()) return bad("extra text after the time");

  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Nanoseconds since 1970 in 64 bits reach from about 1677 to 2262; a time outside (such as a
  // "zero" time of year 1) is refused rather than wrapped.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return bad("time out of range");
  return TimePoint(seconds(secs) + nanoseconds(nanos));
}

ZonedTime ZonedTime::Local(TimePoint t) {
  ZonedTime z;
  z.at = t;
  z.zero = false;
  return z;
}

ZonedTime ZonedTime::UTC(TimePoint t) { return WithOffset(t, 0); }

ZonedTime ZonedTime::WithOffset(TimePoint t, int32_t offsetSeconds) {
  ZonedTime z;
  z.at = t;
  z.zero = false;
  z.local = false;
  z.offsetSeconds = offsetSeconds;
  return z;
}

std::string FormatRFC3339(const ZonedTime& t) {
  if (t.zero) return "0001-01-01T00:00:00Z";
  if (t.local) return FormatRFC3339(t.at);
  const Split sp = SplitTime(t.at);
  return Format(UtcTm(sp.secs + t.offsetSeconds), sp.nanos, t.offsetSeconds);
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view text) {
  if (text == "0001-01-01T00:00:00Z") return ZonedTime::Zero();
  auto at = ParseRFC3339(text);
  if (!at) return std::unexpected(at.error());
  // The offset is the text after the seconds and their fraction; ParseRFC3339 has checked it.
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  int32_t offset = 0;
  if (text[pos] == '+' || text[pos] == '-') {
    const int32_t h = (text[pos + 1] - '0') * 10 + (text[pos + 2] - '0');
    const int32_t m = (text[pos + 4] - '0') * 10 + (text[pos + 5] - '0');
    offset = (h * 3600 + m * 60) * (text[pos] == '-' ? -1 : 1);
  }
  return ZonedTime::WithOffset(*at, offset);
}

std::string FormatClock(TimePoint t) {
  const std::tm tm = LocalTm(SplitTime(t).secs);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLogStamp(TimePoint t, bool micros) {
  const Split sp = SplitTime(t);
  const std::tm tm = LocalTm(sp.secs);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros) out += fmt::format(".{:06d}", sp.nanos / 1000);
  return out;
}

}  // namespace quorvane::base
