// One script on many servers: a connection and a run per server, at most
// kBulkRunParallel at once and each bounded, one result per server.
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "logs/logs.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"

namespace morvane::ssh {

namespace {

// Runs a script on a list of servers and gathers the outcomes as JSON. cmd_bulk_run first
// completes the target list, then its worker threads claim entries by index and pass them through
// run_one to bulk_run_target. A server that cannot be resolved or run yields a result with the
// error as its output instead of ending the batch. Results stand in the order they finish, so
// match them by serverId, not by position.
struct BulkTarget {
  std::string id, name;
  Result<SshTarget> target;
};

std::string trim_end(std::string_view s) {
  // Unicode white space at the end, as the interface would see it.
  static const std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // Repeats because single-byte and multi-byte spaces can alternate: "ok", C2 A0, newline loses
  // the newline first, then both bytes of C2 A0.
  for (;;) {
    if (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r') ||
                       s.back() == '\x1C' || s.back() == '\x1D' || s.back() == '\x1E' ||
                       s.back() == '\x1F')) {
      s.remove_suffix(1);
      continue;
    }
    bool cut = false;
    for (auto sp : kSpaces)
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        cut = true;
        break;
      }
    if (!cut) return std::string(s);
  }
}

model::BulkRunResult run_one(state::AppState& app, const BulkTarget& t, const std::string& script) {
  // The deadline is set when a worker takes the server, so waiting for a free worker does not
  // count against the limit.
  return bulk_run_target(app, t.id, t.name, t.target, script,
                         MonotonicClock::now() + kBulkRunLimit);
}

}  // namespace

model::BulkRunResult bulk_run_target(state::AppState& app, std::string id, std::string name,
                                     const Result<SshTarget>& target, const std::string& script,
                                     MonoTime deadline) {
  model::BulkRunResult r;
  r.serverId = std::move(id);
  r.serverName = std::move(name);
  if (!target) {
    r.output = target.error();
    return r;
  }
  auto start = MonotonicClock::now();
  // The seconds in the message are rounded up because start is taken after the caller set the
  // deadline: with 60 s allowed, 59.99 s remain and the text still says 60s.
  auto out = exec_command(app, *target, script, deadline,
                          fmt::format("the script was still running after {}s and was cut off",
                                      std::chrono::ceil<std::chrono::seconds>(deadline - start).count()),
                          OutputKeep::tail);
  if (out) {
    // Trimmed before the cut, so trailing blanks do not use up the 4000 that are kept.
    r.output = tail_with_ellipsis(trim_end(out->output), 4000);
    // Without an exit status exitCode keeps its default and ok is false, even though output
    // arrived.
    if (out->exit_status) r.exitCode = static_cast<std::int32_t>(*out->exit_status);
    r.ok = out->exit_status && *out->exit_status == 0;
  } else {
    r.output = out.error();
  }
  r.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        MonotonicClock::now() - start)
                                        .count());
  return r;
}


Result<std::string> cmd_bulk_run(state::AppState& app, std::vector<std::string> server_ids,
                                 std::string script) {
  // Names under the store lock; targets (and their secrets) after it.
  std::vector<BulkTarget> targets;
  {
    auto store = app.store.lock();
    for (const auto& id : server_ids) {
      const auto* s = model::find_by_id(store->servers, id);
      // The empty failure only fills the slot until the loop below resolves the target. An id not
      // found in the store serves as its own name.
      targets.push_back({id, s ? s->name : id, fail(std::string())});
    }
  }
  // Finished before the workers start, so they can read targets without a lock.
  for (auto& t : targets) {
    auto resolved = resolve_ssh_target(app, t.id);
    if (resolved)
      t.target = std::move(resolved->target);
    else
      t.target = fail(resolved.error());
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<model::BulkRunResult> results;
  std::size_t next = 0, running = 0;
  std::vector<std::thread> workers;
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        // Held only to claim an index, never during a run; otherwise the servers would be handled
        // one after another.
        std::lock_guard lock(mutex);
        if (next >= targets.size()) return;
        i = next++;
      }
      auto r = run_one(app, targets[i], script);
      std::lock_guard lock(mutex);
      results.push_back(std::move(r));
      changed.notify_all();
    }
  };
  running = std::min(kBulkRunParallel, targets.size());
  // A thread the system refuses leaves the list to those that started (or to
  // this one); a started one is never left unjoined.
  try {
    for (std::size_t i = 0; i < running; ++i) workers.emplace_back(worker);
  } catch (const std::system_error&) {
  }
  if (workers.empty()) worker();
  // The workers use this function's locals by reference, so they must end before it returns. After
  // the joins results can be read without the mutex.
  for (auto& w : workers) w.join();

  std::size_t ok = 0;
  for (const auto& r : results) ok += r.ok ? 1 : 0;
  logs::log_event(app, "server", ok == results.size() ? model::Severity::info : model::Severity::warn, "Bulk run finished",
                  fmt::format("{}/{} server(s) succeeded", ok, results.size()),
                  model::EventMeta{{"serverCount", json::Value(static_cast<std::uint64_t>(results.size()))},
                                   {"okCount", json::Value(static_cast<std::uint64_t>(ok))}});
  return json::to_text(results);
}

}  // namespace morvane::ssh
