/*
 * Converts between RFC 3339 text, clock times and instants, and counts days between instants. An
 * instant made here holds seconds rounded down plus 0 to 999999999 nanoseconds, also before 1970.
 * Formatting and day counting rely on that form.
 */
#include <cstdio>

#include "rdap/rdap.hpp"

namespace morvane::rdap {
namespace {

// Days since 1970-01-01 back to a proleptic Gregorian date.
struct Civil {
  std::int64_t y;
  unsigned m, d;
};
// Counts from 1 March of year 0, which puts the leap day at the end of a year, in eras of 400
// years or 146097 days. Day 0 becomes 719468: era 4, year 369 of it, day 306, which gives 1
// January 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so negative day numbers are shifted first to round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a year that began in March, so they belong to the next calendar year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

Instant split(TimeCount ns) {
  auto secs = static_cast<std::int64_t>(ns / 1'000'000'000);
  auto rest = static_cast<std::int64_t>(ns % 1'000'000'000);
  // One nanosecond before 1970 divides into 0 and -1; borrowing a second makes it -1 and
  // 999999999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rest)};
}

}  // namespace

// Unclamped: a registry date may lie past 9999 once its offset is applied,
// and must then say it cannot be written back.
std::optional<Instant> parse_instant(std::string_view s) {
  auto t = parse_rfc3339(s);
  if (!t) return std::nullopt;
  return split(t->time_since_epoch().count());
}

std::optional<std::string> format_instant(Instant t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rem = t.seconds % 86400;
  // The same borrowing for days: second -1 becomes day -1 with 86399 seconds left, printed as
  // 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  // The text has room for four year digits only.
  if (c.y < 0 || c.y > 9999) return std::nullopt;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(c.y), c.m,
                        c.d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 250000 gives
  // ".000250".
  if (t.nanos != 0) {
    if (t.nanos % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1000000);
    else if (t.nanos % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out + "+00:00";
}

Instant instant_of(SysTime t) { return split(clamp_time(t).time_since_epoch().count()); }

// Negative when `to` is the earlier one. Part days are dropped: 36 hours ahead gives 1, 36 hours
// ago gives -1.
std::int64_t whole_days(Instant from, Instant to) {
  std::int64_t secs = to.seconds - from.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - from.nanos;
  // Whole seconds of the difference, truncated toward zero.
  if (secs > 0 && nanos < 0) --secs;
  // The mirror case for negative spans: -86400 seconds plus half a second is less than a full day,
  // so it becomes -86399 and counts as 0 days.
  if (secs < 0 && nanos > 0) ++secs;
  return secs / 86400;
}

}  // namespace morvane::rdap
