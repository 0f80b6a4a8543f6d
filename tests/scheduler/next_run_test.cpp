// Next runs: the worked cases in a zone one hour ahead of UTC, and daylight-
// saving gaps and overlaps in Berlin, New York and Lord Howe (whose clock
// moves by half an hour).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "core/json/record.hpp"
#include "scheduler/scheduler.hpp"
#include "times.hpp"

namespace morvane::scheduler {
namespace {

using testing::at;

model::Cadence cadence(std::string_view json) {
  auto c = json::from_text<model::Cadence>(json);
  EXPECT_TRUE(c) << json << ": " << (c ? "" : c.error().text);
  return c ? *c : model::Cadence{};
}

std::string shown(const std::optional<SysTime>& t) { return t ? format_rfc3339(*t) : "none"; }

struct Case {
  const char* zone;
  const char* cadence;
  const char* due;  // empty: initial_next_run
  const char* now;
  const char* expected;  // "none" when there is no run
};

TEST(NextRun, TimeTable) {
  const Case cases[] = {
      // Intervals keep their phase; missed steps are skipped.
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":15})", "2026-03-02T10:00:00.5Z", "2026-03-02T10:00:07Z", "2026-03-02T10:15:00.500+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":15})", "2026-03-02T10:00:00Z", "2026-03-02T11:07:30Z", "2026-03-02T11:15:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":15})", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z", "2026-03-02T10:45:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":10})", "2026-03-01T10:00:00Z", "2026-03-02T10:03:00Z", "2026-03-02T10:10:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":30})", "", "2026-03-02T14:03:27.25Z", "2026-03-02T14:33:27.250+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":1})", "", "2026-03-02T14:03:27.25Z", "2026-03-02T14:04:27.250+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":0})", "", "2026-03-02T14:03:27.25Z", "2026-03-02T14:04:27.250+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval"})", "", "2026-03-02T14:03:27Z", "2026-03-02T14:04:27+00:00"},
      // Daily and weekly at a local time of day.
      {"Etc/GMT-1", R"({"kind":"daily","time":"03:00"})", "", "2026-03-02T01:59:30Z", "2026-03-02T02:00:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"03:00"})", "", "2026-03-02T02:00:00Z", "2026-03-03T02:00:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"03:00"})", "2026-03-01T02:00:00Z", "2026-03-02T02:00:05Z", "2026-03-03T02:00:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"7:5"})", "", "2026-03-02T00:00:00Z", "2026-03-02T06:05:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"+3:05"})", "", "2026-03-02T00:00:00Z", "2026-03-02T02:05:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"0003:0005"})", "", "2026-03-02T00:00:00Z", "2026-03-02T02:05:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"weekly","time":"09:30","weekday":1})", "", "2026-12-14T09:00:00Z", "2026-12-21T08:30:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"weekly","time":"09:30","weekday":1})", "", "2026-12-13T22:00:00Z", "2026-12-14T08:30:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"weekly","time":"09:30","weekday":0})", "", "2026-12-14T09:00:00Z", "2026-12-20T08:30:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"weekly","time":"09:30"})", "", "2026-12-14T09:00:00Z", "2026-12-15T08:30:00+00:00"},
      // One-off runs: strictly later than now, never again after they came due.
      {"Etc/GMT-1", R"({"kind":"once","at":"2026-03-02T10:00:00.001Z"})", "", "2026-03-02T10:00:00Z", "2026-03-02T10:00:00.001+00:00"},
      {"Etc/GMT-1", R"({"kind":"once","at":"2026-03-02T11:00:00+01:00"})", "", "2026-03-02T10:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"once","at":"2026-03-02T10:00:00"})", "", "2026-03-01T10:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"once"})", "", "2026-03-01T10:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"once","at":"2027-01-01T00:00:00Z"})", "2026-03-02T10:00:00Z", "2026-03-02T10:00:05Z", "none"},
      // Texts and kinds that never run.
      {"Etc/GMT-1", R"({"kind":"daily","time":"07:05 "})", "", "2026-03-02T00:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"24:00"})", "", "2026-03-02T00:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"12:60"})", "", "2026-03-02T00:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"3:00:00"})", "", "2026-03-02T00:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"-1:00"})", "", "2026-03-02T00:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"12"})", "", "2026-03-02T00:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"daily","at":"2027-01-01T00:00:00Z"})", "", "2026-03-02T00:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"weekly","time":"09:30","weekday":7})", "", "2026-12-14T09:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"Daily","time":"03:00"})", "", "2026-03-02T00:00:00Z", "none"},
      // Berlin: 02:30 does not exist on 29 March and comes twice on 25 October.
      {"Europe/Berlin", R"({"kind":"daily","time":"02:30"})", "", "2026-03-28T12:00:00Z", "2026-03-30T00:30:00+00:00"},
      {"Europe/Berlin", R"({"kind":"daily","time":"02:30"})", "", "2026-03-27T12:00:00Z", "2026-03-28T01:30:00+00:00"},
      {"Europe/Berlin", R"({"kind":"daily","time":"02:30"})", "", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00+00:00"},
      {"Europe/Berlin", R"({"kind":"daily","time":"02:30"})", "", "2026-10-25T00:45:00Z", "2026-10-26T01:30:00+00:00"},
      {"Europe/Berlin", R"({"kind":"weekly","time":"02:30","weekday":0})", "", "2026-03-28T12:00:00Z", "2026-04-05T00:30:00+00:00"},
      // New York: 02:15 is skipped on 8 March; 01:30 comes twice on 1 November.
      {"America/New_York", R"({"kind":"daily","time":"02:15"})", "", "2026-03-07T12:00:00Z", "2026-03-09T06:15:00+00:00"},
      {"America/New_York", R"({"kind":"daily","time":"01:30"})", "", "2026-10-31T12:00:00Z", "2026-11-01T05:30:00+00:00"},
      {"America/New_York", R"({"kind":"daily","time":"01:30"})", "", "2026-11-01T05:45:00Z", "2026-11-02T06:30:00+00:00"},
      // Lord Howe moves by 30 minutes: 02:15 is skipped on 4 October, 01:45 comes twice on 5 April.
      {"Australia/Lord_Howe", R"({"kind":"daily","time":"02:15"})", "", "2026-10-03T00:00:00Z", "2026-10-04T15:15:00+00:00"},
      {"Australia/Lord_Howe", R"({"kind":"daily","time":"01:45"})", "", "2026-04-04T00:00:00Z", "2026-04-04T14:45:00+00:00"},
      {"Australia/Lord_Howe", R"({"kind":"daily","time":"01:45"})", "", "2026-04-04T14:50:00Z", "2026-04-05T15:15:00+00:00"},
  };
  for (const auto& c : cases) {
    auto zone = named_zone(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    auto cad = cadence(c.cadence);
    auto got = *c.due ? next_run_after(cad, at(c.due), at(c.now), **zone)
                      : initial_next_run(cad, at(c.now), **zone);
    EXPECT_EQ(shown(got), c.expected) << c.zone << " " << c.cadence << " due " << c.due << " now " << c.now;
  }
}

// TZ given as a POSIX rule is read as the C library reads it, gaps and
// overlaps of its daylight-saving rule included.
TEST(NextRun, PosixRuleInTz) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", R"({"kind":"daily","time":"03:00"})", "", "2026-01-15T00:00:00Z", "2026-01-15T02:00:00+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", R"({"kind":"daily","time":"03:00"})", "", "2026-07-15T00:00:00Z", "2026-07-15T01:00:00+00:00"},
      // 02:30 does not exist on the night of 29 March, and comes twice on 25 October.
      {"CET-1CEST,M3.5.0,M10.5.0/3", R"({"kind":"daily","time":"02:30"})", "", "2026-03-28T12:00:00Z", "2026-03-30T00:30:00+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", R"({"kind":"daily","time":"02:30"})", "", "2026-10-24T23:00:00Z", "2026-10-25T00:30:00+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", R"({"kind":"weekly","time":"09:30","weekday":1})", "2026-03-23T08:30:00Z", "2026-03-23T08:30:05Z", "2026-03-30T07:30:00+00:00"},
      {"<+0330>-3:30", R"({"kind":"daily","time":"00:00"})", "", "2026-01-15T00:00:00Z", "2026-01-15T20:30:00+00:00"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    auto zone = zone_from_environment();
    auto cad = cadence(c.cadence);
    auto got = *c.due ? next_run_after(cad, at(c.due), at(c.now), *zone) : initial_next_run(cad, at(c.now), *zone);
    EXPECT_EQ(shown(got), c.expected) << c.zone << " " << c.cadence << " now " << c.now;
  }
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// An interval's next run is always later than now and on the grid of its due time.
TEST(NextRun, IntervalStaysOnItsGrid) {
  auto zone = named_zone("Etc/GMT-1");
  ASSERT_TRUE(zone);
  const SysTime due = at("2026-03-02T10:00:00.25Z");
  for (std::uint32_t every : {1u, 7u, 60u, 1440u})
    for (std::int64_t later_s : {0, 1, 59, 60, 61, 3599, 86400, 1000003}) {
      model::Cadence c{.kind = "interval", .everyMin = every};
      const SysTime now = due + std::chrono::seconds(later_s);
      auto next = next_run_after(c, due, now, **zone);
      ASSERT_TRUE(next);
      EXPECT_GT(*next, now) << every << " " << later_s;
      const auto step = std::chrono::nanoseconds(std::chrono::minutes(every));
      EXPECT_TRUE((*next - due) % step == TimeSpan::zero()) << every << " " << later_s;
      EXPECT_TRUE(*next - now <= step) << every << " " << later_s;
    }
}

// A clock that skips 02:30 on two days running: the search goes on to the third.
struct GapZone : Zone {
  std::chrono::local_seconds to_local(std::chrono::sys_seconds t) const override {
    return std::chrono::local_seconds{t.time_since_epoch()};
  }
  std::optional<std::chrono::sys_seconds> earliest(std::chrono::local_seconds t) const override {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{sys_days{day.time_since_epoch()}};
    if ((ymd.day() == std::chrono::day{3} || ymd.day() == std::chrono::day{4}) && t - day == hours{2} + minutes{30})
      return std::nullopt;
    return sys_seconds{t.time_since_epoch()};
  }
};

TEST(NextRun, ConsecutiveGapsAreSkipped) {
  GapZone zone;
  EXPECT_EQ(shown(next_local_run("02:30", std::nullopt, at("2026-03-02T12:00:00Z"), zone)),
            "2026-03-05T02:30:00+00:00");
}

// The extremes of every stored time and interval a schedule has: one-off
// times to the last instant of 9999, intervals of any stored minute count,
// due times centuries before now.
TEST(NextRun, StoredExtremes) {
  const Case cases[] = {
      {"Etc/GMT-1", R"({"kind":"once","at":"2262-05-01T00:00:00Z"})", "", "2026-03-02T10:00:00Z", "2262-05-01T00:00:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"once","at":"2300-01-01T00:00:00Z"})", "", "2026-03-02T10:00:00Z", "2300-01-01T00:00:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"once","at":"9999-12-31T23:59:59.999999999Z"})", "", "2026-03-02T10:00:00Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"Etc/GMT-1", R"({"kind":"once","at":"9999-12-31T23:59:59-01:00"})", "", "2026-03-02T10:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"once","at":"0001-01-01T00:00:00Z"})", "", "2026-03-02T10:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"once","at":"1677-09-21T00:00:00Z"})", "", "2026-03-02T10:00:00Z", "none"},
      // Due long ago: the missed steps are skipped, however many.
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":1440})", "2000-01-01T00:00:00Z", "2500-01-01T12:00:00Z", "2500-01-02T00:00:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":1})", "0001-01-01T00:00:00Z", "9999-12-31T23:58:30Z", "9999-12-31T23:59:00+00:00"},
      // 100 years fit from now; a step past 9999 has no next run.
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":52560000})", "", "2026-03-02T10:00:00Z", "2126-02-06T10:00:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":4294967295})", "", "2026-03-02T10:00:00Z", "none"},
      {"Etc/GMT-1", R"({"kind":"interval","everyMin":1})", "9999-12-31T23:59:00Z", "9999-12-31T23:59:30Z", "none"},
      // Times of day on the last days a record can name.
      {"Etc/GMT-1", R"({"kind":"daily","time":"03:00"})", "", "9999-12-30T12:00:00Z", "9999-12-31T02:00:00+00:00"},
      {"Etc/GMT-1", R"({"kind":"daily","time":"03:00"})", "", "9999-12-31T12:00:00Z", "none"},
  };
  for (const auto& c : cases) {
    auto zone = named_zone(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    auto cad = cadence(c.cadence);
    auto got = *c.due ? next_run_after(cad, at(c.due), at(c.now), **zone)
                      : initial_next_run(cad, at(c.now), **zone);
    EXPECT_EQ(shown(got), c.expected) << c.zone << " " << c.cadence << " due " << c.due << " now " << c.now;
  }
}

TEST(NextRun, OverlongIntervalsAreRefused) {
  const SysTime now = at("2026-03-02T10:00:00Z");
  EXPECT_TRUE(check_cadence_range(model::Cadence{.kind = "interval", .everyMin = 525600u * 100}, now));
  EXPECT_TRUE(check_cadence_range(model::Cadence{.kind = "daily", .everyMin = 4294967295u}, now));
  auto refused = check_cadence_range(model::Cadence{.kind = "interval", .everyMin = 4294967295u}, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kIntervalTooLong);
  // A stored schedule with such a step never gets a time it cannot hold.
  auto zone = named_zone("Etc/GMT-1");
  ASSERT_TRUE(zone);
  model::Cadence huge{.kind = "interval", .everyMin = 4294967295u};
  EXPECT_FALSE(initial_next_run(huge, now, **zone));
  EXPECT_FALSE(next_run_after(huge, now, now, **zone));
}

}  // namespace
}  // namespace morvane::scheduler
