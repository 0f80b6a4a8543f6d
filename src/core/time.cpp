/*
 * Reads the current time and turns times into RFC 3339 text and back. The other functions here
 * take the present from now(), so a clock set by set_clock_for_testing also moves now_rfc3339 and
 * unix_seconds_now. Text goes out in UTC as "+00:00"; parsing accepts other offsets and brings
 * them to UTC.
 */
#include "core/time.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>

namespace morvane {
namespace {
// A test's clock: the core floor knows no AppState to keep it in.
std::atomic<ClockFn> g_clock{nullptr};
}

void set_clock_for_testing(ClockFn clock) { g_clock.store(clock); }

SysTime now() {
  if (auto c = g_clock.load()) return c();
  return SysTime{std::chrono::system_clock::now().time_since_epoch()};
}

std::string format_rfc3339(SysTime t) {
  using namespace std::chrono;
  t = clamp_time(t);
  // Rounds down, so a time before 1970 still has a time of day from zero up: one second before the
  // epoch is day -1 at 23:59:59.
  const auto day = floor<days>(t);
  year_month_day ymd{sys_days{days{static_cast<int>(day.time_since_epoch().count())}}};
  auto tod = t - day;
  auto secs = duration_cast<seconds>(tod);
  long long nanos = (tod - secs).count();
  hh_mm_ss<seconds> hms{secs};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // The shortest of 3, 6 or 9 digits that loses nothing: 120000000 gives ".120" and 1500 gives
  // ".000001500".
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(now()); }

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    for (std::size_t i = pos; i < pos + len; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // Twenty characters are the 19 up to the seconds and one for the zone; tested first, the size
  // keeps the fixed indexes in range.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Second 60 is accepted and carries over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t i = 19;
  long long frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped; fewer are filled up with zeros, so ".5" gives
      // 500000000 nanoseconds.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) frac *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  long long offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_min = oh * 60 + om;
    if (s[i] == '-') offset_min = -offset_min;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  SysTime t = SysTime{sys_days{ymd}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{se} +
              nanoseconds{frac};
  // The offset is how far local time runs ahead of UTC: 12:00 at +02:00 is 10:00 UTC.
  return t - minutes{offset_min};
}

std::uint64_t unix_seconds_now() {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  // A clock before 1970 gives 0, since a negative count would wrap to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace morvane
