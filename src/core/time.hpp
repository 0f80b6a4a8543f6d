#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The wall clock every timestamp comes from. Tests replace it to make times
// predictable; nullptr restores the system clock.
using ClockFn = SysTime (*)();
void set_clock_for_testing(ClockFn clock);
SysTime now();

// RFC 3339 in UTC, "+00:00" offset, fraction of 0, 3, 6 or 9 digits.
std::string format_rfc3339(SysTime t);
std::string now_rfc3339();

// Reads RFC 3339 texts with any offset ("Z" included); none when malformed.
std::optional<SysTime> parse_rfc3339(std::string_view text);

// Whole seconds since 1970-01-01 UTC, 0 before that.
std::uint64_t unix_seconds_now();

}  // namespace morvane
