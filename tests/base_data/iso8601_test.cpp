/*
 * Checks that time points are written as UTC text and that such text is read back. Tables pin
 * single instants and refused spellings, and two sweeps then compare formatting with parsing, and
 * parsing with the C library's calendar. Writing drops fractions of a second while reading keeps
 * them, so a round trip preserves only the whole second.
 */
#include "base/iso8601.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace mirel::base {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The fraction is added forwards in time even for negative seconds: at(-1, 500ms) is half a second
// before the epoch, not one and a half.
Clock::time_point at(std::int64_t seconds, std::chrono::nanoseconds fraction = 0ns) {
  return Clock::time_point{std::chrono::duration_cast<Clock::duration>(std::chrono::seconds{seconds} + fraction)};
}

// Dropping the fraction means going back to the earlier second. Cutting towards zero would turn
// the instant half a second before the epoch into 1970-01-01T00:00:00Z.
TEST(Iso8601Format, WritesUtcWholeSeconds) {
  struct Case {
    Clock::time_point time;
    const char* text;
  } cases[] = {
      {at(1797516309), "2026-12-17T14:05:09Z"},
      {at(1797516309, 999ms), "2026-12-17T14:05:09Z"},  // fraction dropped, never rounded up
      {at(1797516309, 999'999'999ns), "2026-12-17T14:05:09Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1709251199), "2024-02-29T23:59:59Z"},
      {at(1798761600), "2027-01-01T00:00:00Z"},
      {at(-1, 500ms), "1969-12-31T23:59:59Z"},  // half a second before the epoch
  };
  for (const auto& c : cases) EXPECT_EQ(formatISO8601(c.time), c.text);
}

// An offset says how far local time is ahead of UTC, so it is subtracted: +02:00 gives 1797516309
// - 7200 = 1797509109, and -05:30 gives 1797516309 + 19800 = 1797536109. Fraction digits after the
// ninth are dropped without rounding.
TEST(Iso8601Parse, AcceptsZonesAndFractions) {
  struct Case {
    const char* text;
    Clock::time_point expected;
  } cases[] = {
      {"2026-12-17T14:05:09Z", at(1797516309)},
      {"2026-12-17t14:05:09z", at(1797516309)},
      {"2026-12-17T14:05:09.5Z", at(1797516309, 500ms)},
      {"2026-12-17T14:05:09.123456Z", at(1797516309, 123456us)},
      {"2026-12-17T14:05:09.000001Z", at(1797516309, 1us)},
      {"2026-12-17T14:05:09.123456789Z", at(1797516309, 123456789ns)},
      {"2026-12-17T14:05:09.1234567891234Z", at(1797516309, 123456789ns)},
      {"2026-12-17T14:05:09+02:00", at(1797509109)},
      {"2026-12-17T14:05:09+0200", at(1797509109)},
      {"2026-12-17T14:05:09+02", at(1797509109)},
      {"2026-12-17T14:05:09-0530", at(1797536109)},
      {"2026-12-17T14:05:09-05:30", at(1797536109)},
      {"2026-12-17T14:05:09+00:00", at(1797516309)},
      {"2026-12-17T14:05:09.25+02:00", at(1797509109, 250ms)},
      {"2024-02-29T23:59:59Z", at(1709251199)},
      {"1969-12-31T23:59:59Z", at(-1)},
      {"2000-01-01T00:00:00Z", at(946684800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseISO8601(c.text);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Values out of range are refused, not carried over: 31 April does not become 1 May, and 24:00:00
// does not become the next midnight. A zone is required, and its hours and minutes need two digits
// each.
TEST(Iso8601Parse, RejectsMalformedText) {
  const char* cases[] = {
      "",
      "2026-12-17 14:05:09Z",   // space separator
      "2026-12-17T14:05:09",    // no zone
      "2026-13-17T14:05:09Z",   // month 13
      "2026-00-17T14:05:09Z",   // month 0
      "2026-12-32T14:05:09Z",   // day 32
      "2026-12-00T14:05:09Z",   // day 0
      "2026-04-31T14:05:09Z",   // 31 April
      "2026-02-29T14:05:09Z",   // not a leap year
      "1900-02-29T14:05:09Z",   // century, not a leap year
      "2026-12-17T24:00:00Z",   // hour 24
      "2026-12-17T14:60:09Z",   // minute 60
      "2026-12-17T14:05:60Z",   // second 60
      "2026-12-17T14:05:09Zjunk",
      "2026-12-17T14:05:09Z ",
      " 2026-12-17T14:05:09Z",
      "2026-12-17T14:05:09.Z",  // dot without digits
      "2026-12-17T14:05:09+2:00",
      "2026-12-17T14:05:09+02:0",
      "2026-12-17T14:05:09+02:",
      "2026-12-17T14:05:09+24:00",
      "2026-12-17T14:05:09+02:60",
      "2026-12-17T14:05:09+02:00:00",
      "2026-12-17T14:05Z",
      "2026-12-17",
      "26-12-17T14:05:09Z",
      "2026-1-17T14:05:09Z",
      "2026/12/17T14:05:09Z",
      "2026-12-17T14:05:09X",
      "+026-12-17T14:05:09Z",
  };
  // The quotes make empty text and stray spaces visible in a failure message.
  for (const char* text : cases) EXPECT_FALSE(parseISO8601(text).has_value()) << '"' << text << '"';
}

TEST(Iso8601, FormatThenParseKeepsTheSecond) {
  // A spread of instants across months, leap days and the epoch.
  for (std::int64_t s = -86400LL * 400; s < 86400LL * 365 * 80; s += 86400LL * 37 + 3671) {
    const auto time = at(s, 750ms);
    const auto text = formatISO8601(time);
    const auto parsed = parseISO8601(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // The 750 ms are gone after formatting, so the expected value is the bare second.
    EXPECT_EQ(*parsed, at(s)) << text;
  }
}

// The parser does its own calendar arithmetic; the C library's timegm is the
// reference, over four centuries of month ends, leap days and the epoch.
TEST(Iso8601Parse, AgreesWithTheCLibraryOnEveryMonthEnd) {
  for (int year = 1601; year <= 2400; year += 7) {
    for (int month = 1; month <= 12; ++month) {
      for (int day : {1, 28, 29, 30, 31}) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT23:59:58Z", year, month, day);
        std::tm tm{};
        // std::tm counts years from 1900 and months from 0, but days from 1.
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
        // timegm reads the fields as UTC, so the machine's time zone has no influence. It also
        // writes the normalised date back into tm, which the next line relies on: 31 April comes
        // back with tm_mday 1.
        const std::time_t reference = timegm(&tm);
        const bool real = tm.tm_mday == day;  // timegm moved 30 February on
        const auto parsed = parseISO8601(text);
        // Checks both directions: a date that timegm had to move must be refused, and one it left
        // alone must be accepted.
        ASSERT_EQ(parsed.has_value(), real) << text;
        if (real) EXPECT_EQ(*parsed, at(reference)) << text;
      }
    }
  }
}

}  // namespace
}  // namespace mirel::base
