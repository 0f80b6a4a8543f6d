// When a schedule is next due. Pure: the caller passes the current time and
// the zone whose clock times of day are read on.
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <date/tz.h>

#include "scheduler/scheduler.hpp"

namespace morvane::scheduler {

namespace {

using namespace std::chrono;

class DateZone : public Zone {
 public:
  explicit DateZone(const date::time_zone* zone) : zone_(zone) {}
  local_seconds to_local(sys_seconds t) const override {
    return local_seconds{zone_->to_local(t).time_since_epoch()};
  }
  std::optional<sys_seconds> earliest(local_seconds t) const override {
    auto info = zone_->get_info(date::local_seconds{t.time_since_epoch()});
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // In an overlap `first` is the offset before the change, the earlier instant.
    return sys_seconds{t.time_since_epoch() - info.first.offset};
  }

 private:
  const date::time_zone* zone_;
};

class UtcZone : public Zone {
 public:
  local_seconds to_local(sys_seconds t) const override { return local_seconds{t.time_since_epoch()}; }
  std::optional<sys_seconds> earliest(local_seconds t) const override {
    return sys_seconds{t.time_since_epoch()};
  }
};

// The zone the C library reads from TZ: a POSIX rule such as
// "CET-1CEST,M3.5.0,M10.5.0/3", a zone file path, or whatever else it accepts.
class LibcZone : public Zone {
 public:
  LibcZone() { ::tzset(); }
  local_seconds to_local(sys_seconds t) const override {
    return local_seconds{t.time_since_epoch() + offset_at(t)};
  }
  std::optional<sys_seconds> earliest(local_seconds t) const override {
    // The reading stands for an instant under the offset in force a day
    // before or a day after it; each candidate must carry its own offset.
    std::optional<sys_seconds> best;
    for (auto probe : {t - days{1}, t + days{1}}) {
      const seconds offset = offset_at(sys_seconds{probe.time_since_epoch()});
      const sys_seconds candidate{t.time_since_epoch() - offset};
      if (offset_at(candidate) == offset && (!best || candidate < *best)) best = candidate;
    }
    return best;
  }

 private:
  static seconds offset_at(sys_seconds t) {
    const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) return seconds{0};
    return seconds{tm.tm_gmtoff};
  }
};

const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The step of an interval; every minute count fits, however large.
TimeSpan step_of(const model::Cadence& c) {
  const std::uint64_t every = c.everyMin && *c.everyMin != 0 ? *c.everyMin : 1;
  return span_of<minutes>(every);
}

// `t` later by `span`; none beyond the last instant a stored time can name.
std::optional<SysTime> later_by(SysTime t, TimeSpan span) {
  if (t > kLatestTime - span) return std::nullopt;
  return t + span;
}

bool read_part(std::string_view s, unsigned& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace

std::unique_ptr<Zone> zone_from_environment() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (auto z = find_zone(name)) return std::make_unique<DateZone>(z);
    return std::make_unique<LibcZone>();
  }
  try {
    return std::make_unique<DateZone>(date::current_zone());
  } catch (const std::exception&) {
    return std::make_unique<UtcZone>();
  }
}

const Zone& system_zone() {
  static const std::unique_ptr<Zone> zone = zone_from_environment();
  return *zone;
}

Result<std::unique_ptr<Zone>> named_zone(std::string_view name) {
  auto z = find_zone(name);
  if (!z) return fail("unknown time zone: " + std::string(name));
  return std::unique_ptr<Zone>(std::make_unique<DateZone>(z));
}

std::optional<std::pair<unsigned, unsigned>> parse_time_of_day(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned h = 0, m = 0;
  if (!read_part(text.substr(0, colon), h) || !read_part(text.substr(colon + 1), m)) return std::nullopt;
  if (h > 23 || m > 59) return std::nullopt;
  return std::pair{h, m};
}

std::optional<SysTime> next_local_run(std::string_view time, std::optional<std::uint8_t> weekday,
                                      SysTime now, const Zone& zone) {
  auto hm = parse_time_of_day(time);
  if (!hm) return std::nullopt;
  const local_days today = floor<days>(zone.to_local(whole_seconds(now)));
  for (int i = 0; i < 9; ++i) {
    const local_days date = today + days{i};
    if (weekday && std::chrono::weekday{date}.c_encoding() != *weekday) continue;
    const local_seconds wall = date + hours{hm->first} + minutes{hm->second};
    auto at = zone.earliest(wall);
    if (!at) continue;
    SysTime t{*at};
    if (t > kLatestTime) return std::nullopt;  // past the last day a stored time can name
    if (t > now) return t;
  }
  return std::nullopt;
}

std::optional<SysTime> initial_next_run(const model::Cadence& c, SysTime now, const Zone& zone) {
  switch (model::cadence_kind_of(c)) {
    case model::CadenceKind::once: {
      if (!c.at) return std::nullopt;
      auto at = parse_rfc3339(*c.at);
      // A moment past 9999 in UTC (a late local time with an offset) could not be stored.
      if (at && *at > now && *at <= kLatestTime) return at;
      return std::nullopt;
    }
    case model::CadenceKind::interval: return later_by(now, step_of(c));
    case model::CadenceKind::daily:
      return c.time ? next_local_run(*c.time, std::nullopt, now, zone) : std::nullopt;
    case model::CadenceKind::weekly:
      return c.time ? next_local_run(*c.time, c.weekday, now, zone) : std::nullopt;
    case model::CadenceKind::other: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<SysTime> next_run_after(const model::Cadence& c, SysTime due, SysTime now,
                                      const Zone& zone) {
  const auto kind = model::cadence_kind_of(c);
  if (kind == model::CadenceKind::interval) {
    const TimeSpan step = step_of(c);
    auto next = later_by(due, step);
    if (!next || *next > now) return next;
    // The first step after now, skipping the ones missed meanwhile.
    const TimeCount k = (now - due) / step;
    next = later_by(due, step * (k + 1));
    if (next && *next <= now) next = later_by(*next, step);
    return next;
  }
  if (kind == model::CadenceKind::daily || kind == model::CadenceKind::weekly)
    return initial_next_run(c, now, zone);
  return std::nullopt;
}

Status check_cadence_range(const model::Cadence& c, SysTime now) {
  if (model::cadence_kind_of(c) != model::CadenceKind::interval) return {};
  const TimeSpan step = step_of(c);
  // Two steps must fit: the first run, and the one the loop moves on to after it.
  if (!later_by(now, step) || !later_by(*later_by(now, step), step))
    return fail(std::string(kIntervalTooLong));
  return {};
}

}  // namespace morvane::scheduler
