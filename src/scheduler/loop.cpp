// The scheduler loop: every 15 s, moves the due times of the schedules that
// came due, records the ones that came due too long ago as missed, and starts
// the others, each as a task of its own.
#include <iostream>

#include "core/ids.hpp"
#include "scheduler/scheduler.hpp"
#include "store/store.hpp"

namespace morvane::scheduler {

void scheduler_tick(state::AppState& app, SysTime now) {
  std::vector<model::Schedule> due;
  std::vector<model::ScheduleRun> missed;
  {
    auto store = app.store.lock();
    bool changed = false;
    for (auto& s : store->schedules) {
      if (!s.enabled || !s.nextRunAt) continue;
      auto at = parse_rfc3339(*s.nextRunAt);
      if (!at || *at > now) continue;
      const bool late = now - *at > std::chrono::nanoseconds(kLatenessLimit);
      model::Schedule snapshot = s;
      if (model::cadence_kind_of(s.cadence) == model::CadenceKind::once) {
        s.nextRunAt.reset();
        s.enabled = false;
      } else if (auto next = next_run_after(s.cadence, *at, now, system_zone())) {
        s.nextRunAt = format_rfc3339(*next);
      } else {
        s.nextRunAt.reset();
      }
      if (late) {
        model::ScheduleRun run;
        run.id = new_prefixed_id("run");
        run.scheduleId = s.id;
        run.startedAt = now_rfc3339();
        run.finishedAt = run.startedAt;
        run.message = std::string(kMissedMessage);
        run.missed = true;
        missed.push_back(std::move(run));
      } else {
        due.push_back(std::move(snapshot));
      }
      changed = true;
    }
    if (changed)
      if (auto saved = store::save_store(*store); !saved)
        std::cerr << "scheduler: store save failed: " << saved.error() << "\n";
  }
  for (const auto& run : missed) record_schedule_run(app, run);
  for (auto& s : due)
    app.runtime.spawn([&app, s = std::move(s)] { run_due_schedule(app, s); });
}

void start_scheduler_loop(state::AppState& app) {
  state::AppState* a = &app;
  app.runtime.every(std::chrono::milliseconds(0), kTickPeriod, [a] { scheduler_tick(*a, now()); });
}

}  // namespace morvane::scheduler
