#include "base/time.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// 2026-12-15T05:26:31Z
constexpr int64_t kBase = 1797312391;

TimePoint At(int64_t secs, int64_t nanos) { return FromUnixNanos(secs * 1'000'000'000 + nanos); }

TEST(TimeTest, FormatUTC) {
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "2026-12-15T05:26:31Z"},
      {1, "2026-12-15T05:26:31.000000001Z"},
      {100'000'000, "2026-12-15T05:26:31.1Z"},
      {123'456'789, "2026-12-15T05:26:31.123456789Z"},
      {120'000, "2026-12-15T05:26:31.00012Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339UTC(At(kBase, c.nanos)), c.want);
    TzGuard tz("UTC");
    EXPECT_EQ(FormatRFC3339(At(kBase, c.nanos)), c.want);
  }
  EXPECT_EQ(FormatRFC3339UTC(FromUnixNanos(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339UTC(FromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeTest, FormatLocal) {
  {
    TzGuard tz("Asia/Shanghai");
    EXPECT_EQ(FormatRFC3339(At(kBase, 0)), "2026-12-15T13:26:31+08:00");
    EXPECT_EQ(FormatRFC3339(At(kBase, 123'456'789)), "2026-12-15T13:26:31.123456789+08:00");
    EXPECT_EQ(FormatClock(At(kBase, 999'999'999)), "13:26:31");
    EXPECT_EQ(FormatLogStamp(At(kBase, 123'456'789), false), "2026/12/15 13:26:31");
    EXPECT_EQ(FormatLogStamp(At(kBase, 123'456'789), true), "2026/12/15 13:26:31.123456");
    EXPECT_EQ(FormatLogStamp(At(kBase, 0), true), "2026/12/15 13:26:31.000000");
  }
  {
    TzGuard tz("America/St_Johns");  // -03:30 in winter
    EXPECT_EQ(FormatRFC3339(At(kBase, 0)), "2026-12-15T01:56:31-03:30");
  }
  {
    TzGuard tz("<+0545>-5:45");  // POSIX TZ, no zone data needed
    EXPECT_EQ(FormatRFC3339(At(kBase, 0)), "2026-12-15T11:11:31+05:45");
  }
}

TEST(TimeTest, ParseValid) {
  struct Case {
    const char* text;
    int64_t unixNanos;
  } cases[] = {
      {"2026-12-15T05:26:31Z", kBase * 1'000'000'000},
      {"2026-12-15T05:26:31z", kBase * 1'000'000'000},
      {"2026-12-15T05:26:31.1Z", kBase * 1'000'000'000 + 100'000'000},
      {"2026-12-15T05:26:31.123Z", kBase * 1'000'000'000 + 123'000'000},
      {"2026-12-15T05:26:31.123456789Z", kBase * 1'000'000'000 + 123'456'789},
      {"2026-12-15T05:26:31.1234567891234Z", kBase * 1'000'000'000 + 123'456'789},
      {"2026-12-15T13:26:31+08:00", kBase * 1'000'000'000},
      {"2026-12-15T01:56:31.5-03:30", kBase * 1'000'000'000 + 500'000'000},
      {"2026-12-15T05:26:31+00:00", kBase * 1'000'000'000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000'000},
      {"2000-02-29T12:00:00Z", 951825600LL * 1'000'000'000},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(UnixNanos(*r), c.unixNanos) << c.text;
  }
}

TEST(TimeTest, ParseInvalid) {
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T05:26:31",          // no zone
      "2026-12-15 05:26:31Z",         // space separator
      "2026-12-15t05:26:31Z",         // lowercase t
      "2026-13-15T05:26:31Z",         // month
      "2026-00-15T05:26:31Z",
      "2026-02-29T05:26:31Z",         // not a leap year
      "1900-02-29T05:26:31Z",
      "2026-04-31T05:26:31Z",
      "2026-12-00T05:26:31Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T05:60:31Z",
      "2026-12-15T05:26:60Z",
      "2026-12-15T05:26:31.Z",        // empty fraction
      "2026-12-15T05:26:31+0800",     // offset without colon
      "2026-12-15T05:26:31+24:00",
      "2026-12-15T05:26:31+08:60",
      "2026-12-15T05:26:31+08",
      "2026-12-15T05:26:31Zjunk",
      "2026-12-15T05:26:31ZZ",
      "26-12-15T05:26:31Z",
      "2026-1-15T05:26:31Z",
      "2026-12-15T05:26:3aZ",
      "+2026-12-15T05:26:31Z",
      "0001-01-01T00:00:00Z",         // outside what 64-bit nanoseconds hold
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : cases) {
    auto r = ParseRFC3339(text);
    EXPECT_FALSE(r) << text << " parsed as " << (r ? FormatRFC3339UTC(*r) : "");
  }
}

TEST(TimeTest, RoundTrip) {
  TzGuard tz("Asia/Shanghai");
  for (int64_t nanos : {0LL, 1LL, 100'000'000LL, 123'456'789LL, 999'999'999LL}) {
    const TimePoint t = At(kBase, nanos);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339(t)).value(), t);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339UTC(t)).value(), t);
  }
  const TimePoint now = Now();
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(now)).value(), now);
}

TEST(TimeTest, UnixHelpers) {
  EXPECT_EQ(UnixMillis(FromUnixMillis(1734240000123)), 1734240000123);
  EXPECT_EQ(UnixNanos(FromUnixMillis(5)), 5'000'000);
  EXPECT_EQ(UnixMillis(FromUnixNanos(1'999'999)), 1);
  EXPECT_EQ(UnixMillis(FromUnixNanos(-1)), -1);  // floor
  EXPECT_EQ(UnixNanos(FromUnixNanos(42)), 42);
  const int64_t now = UnixMillis(Now());
  EXPECT_GT(now, 1700000000000);
}

TEST(TimeTest, ZonedKeepsItsOffsetAndMarksZero) {
  for (const char* text : {"2026-03-01T10:00:00.5+08:00", "2026-03-01T02:00:00.5Z",
                           "2026-02-28T21:30:00.5-04:30"}) {
    auto z = ParseRFC3339Zoned(text);
    ASSERT_TRUE(z.has_value()) << text;
    EXPECT_EQ(FormatRFC3339(*z), text);
    EXPECT_EQ(z->at, *ParseRFC3339("2026-03-01T02:00:00.5Z")) << "the same instant";
  }
  auto zero = ParseRFC3339Zoned("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->zero);
  EXPECT_EQ(FormatRFC3339(*zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(ZonedTime{}), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseRFC3339Zoned("0001-01-02T00:00:00Z").has_value()) << "out of range, no wrap";

  // Instants decide the order, not the texts; the zero time comes first.
  const auto east = *ParseRFC3339Zoned("2026-03-01T10:00:00+08:00");  // 02:00Z
  const auto west = *ParseRFC3339Zoned("2026-03-01T01:00:00-02:00");  // 03:00Z
  EXPECT_LT(east, west);
  EXPECT_LT(ZonedTime::Zero(), east);
  EXPECT_EQ(*ParseRFC3339Zoned("2026-03-01T02:00:00Z"), east);
  // A plain TimePoint is a local time; the epoch stays the bridge's "no time".
  const TimePoint t = FromUnixMillis(1'700'000'000'000);
  EXPECT_EQ(FormatRFC3339(ZonedTime(t)), FormatRFC3339(t));
  EXPECT_TRUE(ZonedTime(TimePoint{}).zero);
}

}  // namespace
}  // namespace quorvane::base
