#pragma once
// Points in time as RFC 3339 text: nanoseconds with trailing zeros of the fraction dropped (no dot
// when the fraction is zero), the local offset, "Z" for a zero offset. Parsed back with any
// fraction length.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using SysClock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<SysClock, std::chrono::nanoseconds>;

TimePoint Now();
int64_t UnixMillis(TimePoint t);
int64_t UnixNanos(TimePoint t);
TimePoint FromUnixMillis(int64_t ms);
TimePoint FromUnixNanos(int64_t ns);

// "2026-12-15T05:26:31.123456789+08:00" in the local zone.
std::string FormatRFC3339(TimePoint t);
// The same in UTC ("...Z").
std::string FormatRFC3339UTC(TimePoint t);
Result<TimePoint> ParseRFC3339(std::string_view text);

// A point in time together with the zone it was read or made in, so that it is written back
// as it came: file times and the bridge's own times in the local zone, times from an agent's
// records with the offset those records give. The zero time "0001-01-01T00:00:00Z" lies outside
// what a nanosecond TimePoint holds, so it is a mark of its own; it sorts before every instant.
// Comparisons compare instants, never the zones.
struct ZonedTime {
  TimePoint at{};
  int32_t offsetSeconds = 0;  // east of UTC; used when !local
  bool local = true;          // written in the local zone in effect at `at`
  bool zero = true;           // the zero time; `at` is then meaningless

  ZonedTime() = default;
  // The local zone; the epoch TimePoint{} is the bridge's mark for "no time" and stays zero.
  ZonedTime(TimePoint t)  // NOLINT(google-explicit-constructor): a local time is the default
      : at(t), zero(t == TimePoint{}) {}
  static ZonedTime Zero() { return ZonedTime(); }
  static ZonedTime Local(TimePoint t);
  static ZonedTime UTC(TimePoint t);
  static ZonedTime WithOffset(TimePoint t, int32_t offsetSeconds);

  friend bool operator==(const ZonedTime& a, const ZonedTime& b) {
    return a.zero == b.zero && (a.zero || a.at == b.at);
  }
  friend bool operator<(const ZonedTime& a, const ZonedTime& b) {
    if (a.zero || b.zero) return a.zero && !b.zero;
    return a.at < b.at;
  }
  friend bool operator>(const ZonedTime& a, const ZonedTime& b) { return b < a; }
  friend bool operator<=(const ZonedTime& a, const ZonedTime& b) { return !(b < a); }
  friend bool operator>=(const ZonedTime& a, const ZonedTime& b) { return !(a < b); }
};

// RFC 3339 in the value's own zone; the zero time as "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const ZonedTime& t);
// Parses keeping the text's offset ("Z" and "+00:00" both keep UTC); the zero time, and any
// other time of a year before 1678 or after 2261, gives ZonedTime::Zero() for year 1 and an
// error otherwise.
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);

// "15:04:05" local time of day.
std::string FormatClock(TimePoint t);
// "2006/01/02 15:04:05" (+ ".000000" when `micros`) local time, as log lines begin.
std::string FormatLogStamp(TimePoint t, bool micros);

}  // namespace quorvane::base
