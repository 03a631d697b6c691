/*
 * Converts between system-clock instants and ISO 8601 text. The parser walks the text once with a
 * shared position that the small readers advance only on success, checks the field ranges, then
 * reads the optional fraction and the mandatory zone. Only when the whole text is consumed does it
 * build the UTC instant from calendar days, time of day and offset.
 */
#include "base/iso8601.h"

#include <ctime>

namespace mirel::base {

namespace {

using Clock = std::chrono::system_clock;

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> readDigits(std::string_view text, std::size_t& pos, std::size_t count) {
  // The position never passes the end of the text, so this unsigned subtraction cannot wrap.
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// 2000 and 2024 are leap years, 1900 is not.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so callers must have checked that it is 1 to 12.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string formatISO8601(Clock::time_point time) {
  // Floor, not truncation: half a second before the epoch becomes -1, where a cast would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  // Fails when the year does not fit in tm; the caller then gets an empty string.
  if (!gmtime_r(&t, &tm)) return {};
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buffer, n);
}

std::optional<Clock::time_point> parseISO8601(std::string_view text) {
  std::size_t pos = 0;
  const auto year = readDigits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = readDigits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = readDigits(text, pos, 2);
  if (!day || !(expect(text, pos, 'T') || expect(text, pos, 't'))) return std::nullopt;
  const auto hour = readDigits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = readDigits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = readDigits(text, pos, 2);
  if (!second) return std::nullopt;

  // The month tests come first because short-circuiting keeps daysInMonth from indexing with a bad
  // month. The digits carry no sign, so hour, minute and second need only upper bounds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return std::nullopt;

  // Fraction: keep nanoseconds, drop finer digits.
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    // Weight of the first fractional digit in nanoseconds: ".25" gives 200,000,000 + 50,000,000.
    // After nine digits the weight is 0, so later digits are consumed without effect.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot needs at least one digit after it.
    if (pos == start) return std::nullopt;
    fraction = std::chrono::nanoseconds{nanos};
  }

  int offsetSeconds = 0;
  if (pos >= text.size()) return std::nullopt;  // no zone: the instant is unknown
  const char zone = text[pos++];
  if (zone == 'Z' || zone == 'z') {
    // UTC
  } else if (zone == '+' || zone == '-') {
    const auto offHours = readDigits(text, pos, 2);
    if (!offHours || *offHours > 23) return std::nullopt;
    int offMinutes = 0;
    if (pos < text.size()) {
      // The result is ignored because the colon is optional; minutes must still follow it, so
      // "+02:" is rejected.
      expect(text, pos, ':');  // "+02:00" and "+0200" alike
      const auto m = readDigits(text, pos, 2);
      if (!m || *m > 59) return std::nullopt;
      offMinutes = *m;
    }
    // "-05:30" gives -(18000 + 1800) = -19800 seconds.
    offsetSeconds = (*offHours * 3600 + offMinutes * 60) * (zone == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Calendar arithmetic, not timegm: glibc's takes the process-wide time
  // zone lock on every call, and session files are decoded on many threads.
  const std::chrono::sys_days date{std::chrono::year{*year} / std::chrono::month{static_cast<unsigned>(*month)} /
                                   std::chrono::day{static_cast<unsigned>(*day)}};
  const auto local = date.time_since_epoch() + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
                     std::chrono::seconds{*second};
  // Local time = UTC + offset, so UTC = local time - offset.
  const auto utc = std::chrono::duration_cast<std::chrono::seconds>(local) - std::chrono::seconds{offsetSeconds};
  // For example, 14:05:09+02:00 becomes 12:05:09 UTC, with the fraction added back afterwards.
  return Clock::time_point{std::chrono::duration_cast<Clock::duration>(utc + fraction)};
}

}  // namespace mirel::base
