// The schedule commands: list, add, change, remove, run now, and the run history.
#include "core/ids.hpp"
#include "model/find.hpp"
#include "scheduler/scheduler.hpp"
#include "state/command.hpp"
#include "store/store.hpp"

namespace morvane::scheduler {

namespace {

// Tells cmd_update_schedule whether the due time has to be computed afresh. A difference in any of
// these fields counts, whatever the kind of cadence.
bool same_cadence(const model::Cadence& a, const model::Cadence& b) {
  return a.kind == b.kind && a.at == b.at && a.everyMin == b.everyMin && a.time == b.time &&
         a.weekday == b.weekday;
}

// A new due time from the cadence when enabled, none when disabled.
Status set_next_run(model::Schedule& s, SysTime now) {
  // The range check comes before the reset, so a rejected cadence leaves nextRunAt as it was.
  if (auto range = check_cadence_range(s.cadence, now); !range) return range;
  // Cleared first, so that a disabled schedule, or a cadence that yields no next time, does not
  // keep a stale due time.
  s.nextRunAt.reset();
  if (s.enabled)
    if (auto next = initial_next_run(s.cadence, now, system_zone())) s.nextRunAt = format_rfc3339(*next);
  return check_one_time_run(s);
}

}  // namespace

// Keeps only the fields that belong to the schedule's kind. Changing the kind through an update
// therefore drops the other kind's targets for good.
void normalize_schedule_targets(model::Schedule& s) {
  if (model::schedule_kind_of(s) == model::ScheduleKind::cloudflare) {
    s.serverIds.clear();
    s.script.clear();
  } else {
    s.cfAction.reset();
  }
}

// An enabled one-time schedule must have a due time, or it would never run; a disabled one may be
// without. It reads nextRunAt, so set_next_run calls it last.
Status check_one_time_run(const model::Schedule& s) {
  if (s.enabled && model::cadence_kind_of(s.cadence) == model::CadenceKind::once && !s.nextRunAt)
    return fail(std::string(kOneTimeNeedsFuture));
  return {};
}

Result<std::string> cmd_list_schedules(state::AppState& app) {
  return json::to_text(app.store.read()->schedules);
}

Result<std::string> cmd_add_schedule(state::AppState& app, model::ScheduleInput input) {
  const SysTime t = now();
  model::Schedule s;
  s.id = new_prefixed_id("sch");
  s.name = std::move(input.name);
  s.kind = std::move(input.kind);
  s.enabled = input.enabled;
  s.serverIds = std::move(input.serverIds);
  s.script = std::move(input.script);
  s.cfAction = std::move(input.cfAction);
  s.cadence = std::move(input.cadence);
  s.addedAt = format_rfc3339(t);
  normalize_schedule_targets(s);
  // Runs before the store is locked and the list grows, so a refused cadence leaves nothing
  // behind.
  MV_CHECK(set_next_run(s, t));
  auto store = app.store.lock();
  store->schedules.push_back(s);
  MV_CHECK(store::save_store(*store));
  return json::to_text(s);
}

Result<std::string> cmd_update_schedule(state::AppState& app, std::string id, json::Patch patch) {
  const SysTime t = now();
  auto store = app.store.lock();
  auto it = std::find_if(store->schedules.begin(), store->schedules.end(),
                         [&](const model::Schedule& s) { return s.id == id; });
  if (it == store->schedules.end()) return fail("schedule not found");
  // A reference into the stored list, so the lock is held to the end and the old values stay
  // comparable until the assignment to *it.
  const model::Schedule& before = *it;
  auto read = MV_TRY(std::move(patch).over(before));
  model::Schedule s = std::move(read);
  // What the core owns stays as stored, whatever the patch says.
  s.id = before.id;
  s.addedAt = before.addedAt;
  s.lastRun = before.lastRun;
  normalize_schedule_targets(s);
  // An edit of the name or script alone keeps the due time: a schedule due at 10:20 and renamed at
  // 10:10 still falls due at 10:20.
  if (s.enabled != before.enabled || !same_cadence(s.cadence, before.cadence))
    MV_CHECK(set_next_run(s, t));
  *it = s;
  MV_CHECK(store::save_store(*store));
  return json::to_text(s);
}

// The run history goes with the schedule under one lock and one save. An unknown id removes
// nothing and still answers null.
Result<std::string> cmd_remove_schedule(state::AppState& app, std::string id) {
  auto store = app.store.lock();
  std::erase_if(store->schedules, [&](const model::Schedule& s) { return s.id == id; });
  std::erase_if(store->schedule_runs, [&](const model::ScheduleRun& r) { return r.scheduleId == id; });
  MV_CHECK(store::save_store(*store));
  return std::string("null");
}

Result<std::string> cmd_run_schedule_now(state::AppState& app, std::string id) {
  // Works on a copy so that the store is not locked while the schedule runs. The enabled flag is
  // not consulted, so a disabled schedule can be run by hand.
  std::optional<model::Schedule> copy;
  {
    auto store = app.store.lock();
    if (const auto* s = model::find_by_id(store->schedules, id)) copy = *s;
  }
  if (!copy) return fail("schedule not found");
  auto run = run_schedule(app, *copy);
  record_schedule_run(app, run);
  return json::to_text(run);
}

Result<std::string> cmd_list_schedule_runs(state::AppState& app, std::string schedule_id) {
  auto store = app.store.read();
  // These point into the store, so the text is built while the read guard is still held.
  std::vector<const model::ScheduleRun*> runs;
  for (const auto& r : store->schedule_runs)
    if (r.scheduleId == schedule_id) runs.push_back(&r);
  return json::list_text(runs);
}

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// The names in braces follow the order of each handler's parameters after app.
const state::Command kCommands[] = {
    {"add_schedule", run<&cmd_add_schedule>, admin, {"input"}},
    {"list_schedule_runs", run<&cmd_list_schedule_runs>, admin, {"scheduleId"}, {.reads = true}},
    {"list_schedules", run<&cmd_list_schedules>, admin, {}, {.reads = true},
     returns<std::vector<model::Schedule>>},
    {"remove_schedule", run<&cmd_remove_schedule>, admin, {"id"}},
    {"run_schedule_now", run<&cmd_run_schedule_now>, admin, {"id"}, {}, returns<model::ScheduleRun>},
    {"update_schedule", run<&cmd_update_schedule>, admin, {"id", "patch"}},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::scheduler
