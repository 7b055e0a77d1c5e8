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

// "15:04:05" local time of day.
std::string FormatClock(TimePoint t);
// "2006/01/02 15:04:05" (+ ".000000" when `micros`) local time, as log lines begin.
std::string FormatLogStamp(TimePoint t, bool micros);

}  // namespace quorvane::base
