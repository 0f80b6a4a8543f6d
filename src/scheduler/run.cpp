// One run of a schedule, bounded as a whole, and its record: history, the
// schedule's last run, a notification, the event log, then the event.
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "cloudflare/cloudflare.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "logs/logs.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "scheduler/scheduler.hpp"
#include "ssh/ssh.hpp"
#include "state/emit.hpp"
#include "store/store.hpp"

namespace morvane::scheduler {

namespace {

using Clock = MonotonicClock;

// What an action leaves behind before it becomes a ScheduleRun: one summary line and the rows
// gathered so far. An action that could not start has a message and no rows.
struct Outcome {
  std::string message;
  std::vector<model::ScheduleRunTargetResult> results;
};

std::size_t count_ok(const std::vector<model::ScheduleRunTargetResult>& results) {
  std::size_t n = 0;
  for (const auto& r : results) n += r.ok ? 1 : 0;
  return n;
}

// Every target at once, each its own task; results in the order they finish.
Outcome run_script(state::AppState& app, const model::Schedule& schedule, Clock::time_point deadline) {
  // The target begins as a failure because a Result has to hold something until the address is
  // resolved. A server that cannot be resolved keeps its failure here and is still handed to
  // bulk_run_target, so one bad server does not stop the others.
  struct Target {
    std::string id, name;
    Result<ssh::SshTarget> target = fail(std::string());
  };
  std::vector<Target> targets;
  {
    // Names are copied out while the lock is held, because a pointer into store->servers means
    // nothing once it is released. An id with no server stands in for its own name.
    auto store = app.store.lock();
    for (const auto& id : schedule.serverIds) {
      const auto* s = model::find_by_id(store->servers, id);
      targets.push_back(Target{id, s ? s->name : id});
    }
  }
  // Secrets are read with no lock held.
  for (auto& t : targets) {
    auto resolved = ssh::resolve_ssh_target(app, t.id);
    if (resolved)
      t.target = std::move(resolved->target);
    else
      t.target = fail(resolved.error());
  }

  // Owned jointly by the waiting run and its tasks, so the last task can still release the mutex
  // after the waiter has woken and gone on.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<model::ScheduleRunTargetResult> results;
    std::size_t finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  for (auto& t : targets)
    app.runtime.spawn([&app, shared, t = std::move(t), script = schedule.script, deadline] {
      std::optional<model::BulkRunResult> r;
      try {
        r = ssh::bulk_run_target(app, t.id, t.name, t.target, script, deadline);
      } catch (const std::exception&) {
        // A task that ends abnormally adds nothing.
      }
      std::lock_guard lock(shared->mutex);
      if (r) shared->results.push_back({r->serverName, r->ok, r->output});
      // Counted even when the task produced no row; otherwise the wait below would never see all
      // tasks finished.
      ++shared->finished;
      shared->done.notify_all();
    });
  std::unique_lock lock(shared->mutex);
  // The targets were moved from one by one, but the vector keeps its size. With no servers n is 0,
  // the wait returns at once and the message reads "0/0 servers succeeded".
  const std::size_t n = targets.size();
  shared->done.wait(lock, [&] { return shared->finished == n; });
  Outcome out;
  out.results = std::move(shared->results);
  out.message = fmt::format("{}/{} servers succeeded", count_ok(out.results), out.results.size());
  return out;
}

// Turns every path into a finished run: an action that fails to start, or a kind not known here,
// yields a message with no rows, which the ok test below counts as a failure.
model::ScheduleRun execute_schedule_action(state::AppState& app, const model::Schedule& schedule,
                                           Clock::time_point deadline) {
  model::ScheduleRun run;
  run.startedAt = now_rfc3339();
  Outcome out;
  const auto kind = model::schedule_kind_of(schedule);
  if (kind == model::ScheduleKind::cloudflare) {
    auto rows = run_cloudflare_action(app, schedule, deadline);
    if (rows) {
      out.results = std::move(*rows);
      out.message = fmt::format("{}/{} zones succeeded", count_ok(out.results), out.results.size());
    } else {
      out.message = rows.error();
    }
  } else if (kind == model::ScheduleKind::server_command) {
    out = run_script(app, schedule, deadline);
  } else {
    out.message = fmt::format("unknown schedule kind: {}", schedule.kind);
  }
  run.id = new_prefixed_id("run");
  run.scheduleId = schedule.id;
  run.finishedAt = now_rfc3339();
  // At least one row is needed and all must be ok: 3 of 3 passes, 2 of 3 fails, and 0 of 0 fails
  // although the two counts are equal.
  run.ok = !out.results.empty() && count_ok(out.results) == out.results.size();
  run.missed = false;
  run.message = std::move(out.message);
  run.results = std::move(out.results);
  return run;
}

}  // namespace

// Starts the action as a task and waits on a slot until the deadline. The task takes its own copy
// of the schedule, since it may outlive this call, but refers to app, which must outlive the task.
model::ScheduleRun run_schedule(state::AppState& app, const model::Schedule& schedule,
                                std::chrono::milliseconds limit) {
  // Taken before the task starts, so a timed-out run has a start time without asking the action
  // for its own.
  const std::string started = now_rfc3339();
  const auto deadline = Clock::now() + limit;
  // Shared with the task so that an action ending late still has somewhere to put its run after
  // the caller has left; the slot then goes away with the task.
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<model::ScheduleRun> run;
    Clock::time_point finished;
  };
  auto slot = std::make_shared<Slot>();
  app.runtime.spawn([&app, slot, schedule, deadline] {
    auto run = execute_schedule_action(app, schedule, deadline);
    std::lock_guard lock(slot->mutex);
    // Read from the same clock as the deadline, so the two can be compared. With a limit of 600 s,
    // an action ending at 600.1 s is refused even if the waiter finds its run present.
    slot->finished = Clock::now();
    slot->run = std::move(run);
    slot->done.notify_all();
  });
  {
    // An action whose remote commands were cut off by the deadline ends just
    // after it: it counts as timed out, however soon its answer arrives.
    std::unique_lock lock(slot->mutex);
    if (clock::wait_until(slot->done, lock, deadline, [&] { return slot->run.has_value(); }) &&
        slot->finished < deadline)
      return std::move(*slot->run);
  }
  // The action goes on only until its remote commands reach the same deadline;
  // nothing it gathered is kept.
  model::ScheduleRun run;
  run.id = new_prefixed_id("run");
  run.scheduleId = schedule.id;
  run.startedAt = started;
  run.finishedAt = now_rfc3339();
  run.message = fmt::format("timed out after {} minutes",
                            std::chrono::duration_cast<std::chrono::minutes>(kRunLimit).count());
  return run;
}

// Keeps the newest run first and cuts from the back: the 201st entry pushes out the oldest. The
// cap covers the runs of all schedules together. The caller must hold the store's lock.
void push_schedule_run(store::Store& store, model::ScheduleRun run) {
  store.schedule_runs.insert(store.schedule_runs.begin(), std::move(run));
  if (store.schedule_runs.size() > kRunHistory) store.schedule_runs.resize(kRunHistory);
}

void record_schedule_run(state::AppState& app, const model::ScheduleRun& run) {
  model::Severity severity = model::Severity::info;
  std::string title;
  {
    // The lock spans the summary, the history, the notification and the save, so one save writes
    // them together. It is released before the event log and the event are reached.
    auto store = app.store.lock();
    std::string name = run.scheduleId;
    // The schedule may have been removed while it ran. The run is then recorded under its id and
    // there is no summary to update.
    if (auto* s = model::find_by_id(store->schedules, run.scheduleId)) {
      name = s->name;
      s->lastRun = model::ScheduleRunSummary{run.finishedAt, run.ok, run.missed, run.message};
    }
    push_schedule_run(*store, run);
    std::string word;
    // Tested before ok, so a missed run is a warning whatever its ok flag says.
    if (run.missed) {
      word = " missed";
      severity = model::Severity::warn;
    } else if (run.ok) {
      word = " ran";
      severity = model::Severity::info;
    } else {
      word = " failed";
      severity = model::Severity::error;
    }
    title = "Schedule \"" + name + "\"" + word;
    logs::add_notification(*store, logs::make_notification("schedule", title, run.message,
                                                           std::string(model::severity_name(severity))));
    // A failed save is printed and nothing more: the changes stay in memory, and the log entry and
    // event still follow.
    if (auto saved = store::save_store(*store); !saved)
      std::cerr << "scheduler: store save failed: " << saved.error() << "\n";
  }
  logs::log_event(app, "schedule", severity, title, run.message,
                  model::EventMeta{{"scheduleId", json::Value(run.scheduleId)},
                                   {"runId", json::Value(run.id)}});
  (void)app.events.emit(state::event_names::schedule_run, run);
}

// Blocks the calling thread until the run ends or reaches its limit.
void run_due_schedule(state::AppState& app, const model::Schedule& schedule) {
  record_schedule_run(app, run_schedule(app, schedule));
}

Result<std::vector<model::ScheduleRunTargetResult>> run_cloudflare_action(
    state::AppState& app, const model::Schedule& schedule, Clock::time_point deadline) {
  // Without an action or a token the whole call fails before any zone is changed. Later failures
  // become rows, one for each zone.
  if (!schedule.cfAction) return fail("schedule has no Cloudflare action");
  auto client = MV_TRY(cloudflare::cloudflare_token(app));
  std::vector<model::ScheduleRunTargetResult> rows;
  if (const auto* batch = std::get_if<model::CfBatchAction>(&*schedule.cfAction)) {
    // The batch loop answers on the runtime's timers (its rate-limit waits
    // hold no thread); this run's own thread waits for its rows. The loop
    // waits out a 429 only while the wait ends within the run's bound.
    struct Done {
      std::mutex m;
      std::condition_variable cv;
      // Empty until the callback has run, which tells "not answered yet" from an answer with no
      // rows.
      std::optional<std::vector<cloudflare::CfBatchZoneResult>> rows;
    };
    auto done = std::make_shared<Done>();
    cloudflare::run_batch(app.runtime, client, batch->op, batch->zoneIds,
                          [done](std::vector<cloudflare::CfBatchZoneResult> r) {
                            std::lock_guard g(done->m);
                            done->rows = std::move(r);
                            done->cv.notify_all();
                          },
                          deadline);
    std::unique_lock g(done->m);
    done->cv.wait(g, [&] { return done->rows.has_value(); });
    // The batch row already names a zone by its id when its name lookup
    // failed; a name the lookup found empty stays empty.
    for (const auto& r : *done->rows) rows.push_back({r.zoneName, r.ok, r.message});
    return rows;
  }
  const auto& ssl = std::get<model::CfSslAction>(*schedule.cfAction);
  // Names serve as labels alone. If the listing fails the map stays empty, rows carry zone ids
  // instead, and the SSL changes go ahead.
  std::map<std::string, std::string> names;
  if (auto zones = cloudflare::list_zone_summaries(client))
    for (const auto& z : *zones) names[z.id] = z.name;
  // Zones are changed one after another in the order given, and a refusal is noted without
  // stopping the rest.
  for (const auto& zone_id : ssl.zoneIds) {
    auto found = names.find(zone_id);
    std::string target = found != names.end() ? found->second : zone_id;
    const json::Value body(json::Object{{"value", json::Value(ssl.mode)}});
    auto changed = cloudflare::cf_patch(
        client, cloudflare::zone_path(zone_id) + "/settings/ssl", body);
    if (changed)
      rows.push_back({target, true, fmt::format("SSL set to {}", ssl.mode)});
    else
      rows.push_back({target, false, changed.error()});
  }
  return rows;
}

}  // namespace morvane::scheduler
