#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// Nanoseconds since 1970 in 128 bits. 64 bits end in 2262, and a record may
// name any instant of the years 0001-9999, plus a stored interval.
__extension__ typedef __int128 TimeCount;
using TimeSpan = std::chrono::duration<TimeCount, std::nano>;
using SysTime = std::chrono::time_point<std::chrono::system_clock, TimeSpan>;

// The first and last instants a stored time can name, 0001-01-01T00:00:00
// and 9999-12-31T23:59:59.999999999 UTC.
inline constexpr SysTime kEarliestTime{
    std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};
inline constexpr SysTime kLatestTime{
    std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}.time_since_epoch() - TimeSpan{1}};
// Longer than any two stored times lie apart.
inline constexpr TimeSpan kLongestSpan = kLatestTime - kEarliestTime;

// `t` moved into kEarliestTime ... kLatestTime.
constexpr SysTime clamp_time(SysTime t) {
  return t < kEarliestTime ? kEarliestTime : t > kLatestTime ? kLatestTime : t;
}

// The whole second `t` falls in, held as the calendar code wants it; clamped
// into the years 0001-9999 first.
constexpr std::chrono::sys_seconds whole_seconds(SysTime t) {
  return std::chrono::sys_seconds{std::chrono::seconds{static_cast<std::int64_t>(
      std::chrono::floor<std::chrono::seconds>(clamp_time(t).time_since_epoch()).count())}};
}

// A stored count of `Unit`s ("patchIntervalHours", "throttleMin" ...) as a
// span, saturating at kLongestSpan: no stored number wraps around.
template <class Unit>
constexpr TimeSpan span_of(std::uint64_t count) {
  // 2^64 hours fit 128-bit nanoseconds many times over, so the product is exact.
  const TimeSpan whole = std::chrono::duration<TimeCount, typename Unit::period>(count);
  return whole > kLongestSpan ? kLongestSpan : whole;
}

// A span as the monotonic clock's duration, which holds about 292 years:
// longer spans saturate there, and a negative span is zero.
constexpr std::chrono::nanoseconds clock_span(TimeSpan span) {
  constexpr TimeSpan kMost{std::chrono::nanoseconds::max().count() / 2};  // room for now() + span
  if (span <= TimeSpan::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(static_cast<std::int64_t>((span > kMost ? kMost : span).count()));
}

// The wall clock every timestamp comes from. Tests replace it to make times
// predictable; nullptr restores the system clock.
using ClockFn = SysTime (*)();
void set_clock_for_testing(ClockFn clock);
SysTime now();

// RFC 3339 in UTC, "+00:00" offset, fraction of 0, 3, 6 or 9 digits. A time
// outside the years 0001-9999 is written as the nearest end of that range.
std::string format_rfc3339(SysTime t);
std::string now_rfc3339();

// Reads RFC 3339 texts: a full date, "T", "t" or a space, hh:mm:ss, an
// optional fraction (digits past the ninth dropped), and "Z", "z" or ±hh:mm
// up to 23:59; years 0000-9999 as written, not clamped. None when malformed,
// a date alone included.
std::optional<SysTime> parse_rfc3339(std::string_view text);

// Whole seconds since 1970-01-01 UTC, 0 before that.
std::uint64_t unix_seconds_now();

}  // namespace morvane
