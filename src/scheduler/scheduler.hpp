#pragma once
// The scheduler: when a schedule is next due (in UTC, with times of day read
// in a local time zone), the loop that starts due schedules and records the
// ones missed while the app was closed, one bounded run of a schedule and its
// record, and the schedule commands.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json/patch.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "model/scheduler.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::scheduler {

// ---- local time ----------------------------------------------------------------

// A time zone with its daylight-saving rules, as far as next runs need it.
class Zone {
 public:
  virtual ~Zone() = default;
  // The wall-clock reading of a UTC instant.
  virtual std::chrono::local_seconds to_local(std::chrono::sys_seconds t) const = 0;
  // The instant a wall-clock reading stands for: none when the clock skips it,
  // the earlier of the two when the clock shows it twice.
  virtual std::optional<std::chrono::sys_seconds> earliest(std::chrono::local_seconds t) const = 0;
};

// The machine's zone: TZ when it names a zone of the system database, TZ as
// the C library reads it when it is set to anything else (a POSIX rule),
// otherwise the one /etc/localtime points at, otherwise UTC.
const Zone& system_zone();
// The same zone built afresh from the environment as it is now.
std::unique_ptr<Zone> zone_from_environment();
// A zone of the system database by its name ("Europe/Berlin").
Result<std::unique_ptr<Zone>> named_zone(std::string_view name);

// ---- next runs -----------------------------------------------------------------

// "HH:MM" as hours and minutes: digits with an optional "+", leading zeros
// allowed, hours 0-23 and minutes 0-59.
std::optional<std::pair<unsigned, unsigned>> parse_time_of_day(std::string_view text);

std::optional<SysTime> initial_next_run(const model::Cadence& cadence, SysTime now, const Zone& zone);
std::optional<SysTime> next_run_after(const model::Cadence& cadence, SysTime due, SysTime now,
                                      const Zone& zone);
std::optional<SysTime> next_local_run(std::string_view time, std::optional<std::uint8_t> weekday,
                                      SysTime now, const Zone& zone);

// Refuses an interval so long that its next run cannot be held as a time.
Status check_cadence_range(const model::Cadence& cadence, SysTime now);
inline constexpr std::string_view kIntervalTooLong =
    "the interval is too long: its next run would lie beyond the dates the scheduler can hold";

// ---- schedule rules ----------------------------------------------------------------

void normalize_schedule_targets(model::Schedule& schedule);
inline constexpr std::string_view kOneTimeNeedsFuture =
    "a one-time schedule needs a run time in the future";
Status check_one_time_run(const model::Schedule& schedule);

// ---- runs ----------------------------------------------------------------------

inline constexpr std::chrono::seconds kRunLimit{600};
inline constexpr std::size_t kRunHistory = 200;
inline constexpr std::string_view kMissedMessage = "missed — came due while the app was not running";

// One run of the schedule, never longer than `limit`; every outcome is a run.
model::ScheduleRun run_schedule(state::AppState& app, const model::Schedule& schedule,
                                std::chrono::milliseconds limit = kRunLimit);
// History, last-run summary, notification, event-log entry, then "schedule://run".
void record_schedule_run(state::AppState& app, const model::ScheduleRun& run);
void push_schedule_run(store::Store& store, model::ScheduleRun run);
void run_due_schedule(state::AppState& app, const model::Schedule& schedule);

// The Cloudflare action of a "cloudflare" schedule: one row per zone, or why
// it could not start. Rate-limit waits are taken only while they end before
// `deadline`, the run's own end.
Result<std::vector<model::ScheduleRunTargetResult>> run_cloudflare_action(
    state::AppState& app, const model::Schedule& schedule,
    MonoTime deadline);

// ---- the loop --------------------------------------------------------------------

inline constexpr std::chrono::seconds kTickPeriod{15};
inline constexpr std::chrono::seconds kLatenessLimit{300};

// One pass over the schedules at `now`: moves due times, records missed runs
// and starts the due ones as tasks of their own.
void scheduler_tick(state::AppState& app, SysTime now);
// Ticks every 15 s on the runtime's timer, the first at once.
void start_scheduler_loop(state::AppState& app);

// ---- commands ------------------------------------------------------------------

Result<std::string> cmd_list_schedules(state::AppState& app);
Result<std::string> cmd_add_schedule(state::AppState& app, model::ScheduleInput input);
Result<std::string> cmd_update_schedule(state::AppState& app, std::string id, json::Patch patch);
Result<std::string> cmd_remove_schedule(state::AppState& app, std::string id);
Result<std::string> cmd_run_schedule_now(state::AppState& app, std::string id);
Result<std::string> cmd_list_schedule_runs(state::AppState& app, std::string schedule_id);

std::span<const state::Command> commands();

}  // namespace morvane::scheduler
