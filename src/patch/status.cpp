// The stored status of every server: one scan at a time by the loop, or at
// once on demand, each stored, notified when updates grew, logged and pushed.
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "patch/bounded.hpp"
#include "patch/patch.hpp"
#include "state/emit.hpp"
#include "store/store.hpp"

namespace morvane::patch {

// The copies let the lock go on return, so the slow SSH work runs without it. The server may be
// removed after that, and callers must cope with it.
Result<ServerNameAndOs> server_name_and_os(state::AppState& app, const std::string& server_id) {
  auto store = app.store.lock();
  const model::Server* server = model::find_by_id(store->servers, server_id);
  if (!server) return fail(ErrorKind::not_found, "server not found");
  return ServerNameAndOs{server->name, server->os};
}

// Callers in this module pass the store while they hold its lock. A failed save leaves the change
// in memory and does not stop the caller.
void warn_save_failed(const store::Store& store) {
  if (auto saved = store::save_store(store); !saved)
    std::fputs(fmt::format("patch: store save failed: {}\n", saved.error()).c_str(), stderr);
}

// The deadline is fixed here, so all commands of the chain share one bound and time spent before
// the first also counts. The last text is copied from the member because the parameter has already
// been moved from; this relies on timeout_text_ being declared before timed_out_text_.
BoundedRun::BoundedRun(state::AppState& app, ssh::SshTarget target, std::chrono::milliseconds limit,
                       std::string timeout_text)
    : app_(app),
      target_(std::move(target)),
      deadline_(MonotonicClock::now() + limit),
      timeout_text_(std::move(timeout_text)),
      timed_out_text_(timeout_text_) {}

Result<ssh::CommandOutput> BoundedRun::operator()(std::string_view command, ssh::OutputKeep keep) {
  if (timed_out_) return fail(timed_out_text_);
  auto out = ssh::ssh_run_command(app_, target_, command, deadline_, timeout_text_, keep);
  // Any failure at or after the deadline counts as a time-out, whatever its own error says. A
  // command that succeeded is returned even if the bound has passed meanwhile.
  if (!out && MonotonicClock::now() >= deadline_) {
    timed_out_ = true;
    if (out.error().is(ErrorKind::timed_out)) timed_out_text_ = out.error().text;
    return fail(timed_out_text_);
  }
  return out;
}

RunCommand BoundedRun::runner(ssh::OutputKeep keep) {
  // The function holds a pointer to this object, so the BoundedRun must stay in place and outlive
  // it.
  return [this, keep](std::string_view command) { return (*this)(command, keep); };
}

std::string scan_timeout_text(const Limits& limits) {
  // The cast drops fractions: the default 120000 ms gives "120s", and 1500 ms would give "1s".
  return fmt::format("scan timed out after {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(limits.scan).count());
}

std::string apply_timeout_text(const Limits& limits) {
  return fmt::format("apply timed out after {} minutes",
                     std::chrono::duration_cast<std::chrono::minutes>(limits.apply).count());
}

// Stamped with the current time, so a failed scan also counts as a scan and the loop waits a full
// interval before the next try.
model::PatchStatus failed_patch_status(std::string server_id, std::string text) {
  return {std::move(server_id), "unknown", {}, false, now_rfc3339(), std::move(text)};
}

void upsert_patch_status(std::vector<model::PatchStatus>& statuses, model::PatchStatus status) {
  for (auto& s : statuses)
    if (s.serverId == status.serverId) {
      s = std::move(status);
      return;
    }
  statuses.push_back(std::move(status));
}

// An interval that is unset or 0 turns the loop's scans off for the server. A server with no
// status, or one whose time cannot be read, is due at once. With 24 hours, a scan 23 hours old is
// not due and one exactly 24 hours old is.
bool is_patch_scan_due(const model::Server& server, const std::vector<model::PatchStatus>& statuses,
                       SysTime now) {
  if (!server.patchIntervalHours || *server.patchIntervalHours == 0) return false;
  const model::PatchStatus* found = nullptr;
  for (const auto& s : statuses)
    if (s.serverId == server.id) {
      found = &s;
      break;
    }
  if (!found) return true;
  auto scanned = parse_rfc3339(found->scannedAt);
  if (!scanned) return true;
  return now - *scanned >= span_of<std::chrono::hours>(*server.patchIntervalHours);
}

Result<model::PatchStatus> scan_and_store_patch_status(state::AppState& app, const std::string& server_id,
                                                       const Limits& limits) {
  const auto [name, os] = MV_TRY(server_name_and_os(app, server_id));
  // The secret is read with no lock held.
  auto resolved = ssh::resolve_ssh_target(app, server_id);
  model::PatchStatus status;
  if (!resolved) {
    // The server went away after its name was read. Returning here stores no status for it; other
    // failures to resolve become a failed status.
    if (resolved.error().is(ErrorKind::not_found)) return fail(resolved.error());
    status = failed_patch_status(server_id, resolved.error());
  } else {
    BoundedRun run(app, std::move(resolved->target), limits.scan, scan_timeout_text(limits));
    auto scanned = scan_server_patches(run.runner(), os);
    // The time-out is asked first because the scan ignores failures of the security listing and
    // the reboot check: it can return a result that looks complete although the bound cut it
    // short.
    if (run.timed_out())
      status = failed_patch_status(server_id, run.timeout_text());
    else if (!scanned)
      status = failed_patch_status(server_id, scanned.error());
    else
      status = {server_id, scanned->pm, std::move(scanned->updates), scanned->rebootRequired, now_rfc3339(),
                std::nullopt};
  }

  bool notify = false;
  model::Severity severity = model::Severity::info;
  std::string title, body;
  const auto count = status.updates.size();
  {
    auto store = app.store.lock();
    const model::PatchStatus* previous = nullptr;
    for (const auto& s : store->patch_statuses)
      if (s.serverId == server_id) {
        previous = &s;
        break;
      }
    // Going from 3 updates to 5 notifies, 5 to 5 does not, and a first scan notifies if it found
    // any. After a failed scan nothing is sent, as its empty list is no base to compare with. It
    // must be worked out before the upsert, which overwrites the entry `previous` points to.
    notify = previous ? !previous->error && count > previous->updates.size() : count > 0;
    upsert_patch_status(store->patch_statuses, status);
    if (notify) {
      std::size_t security = 0;
      for (const auto& u : status.updates) security += u.security ? 1 : 0;
      severity = security > 0 ? model::Severity::warn : model::Severity::info;
      title = fmt::format("Updates available on \"{}\"", name);
      body = fmt::format("{} updates ({} security)", count, security);
      logs::add_notification(*store, logs::make_notification("patch", title, body,
                                                             std::string(model::severity_name(severity))));
    }
    warn_save_failed(*store);
  }
  // From here on the store lock is released; the log entry and the event work from local copies.
  if (notify)
    logs::log_event(app, "patch", severity, title, body,
                    model::EventMeta{{"serverId", json::Value(server_id)},
                                     {"updateCount", json::Value(static_cast<std::uint64_t>(count))}});
  (void)app.events.emit(state::event_names::patch_status, status);
  return status;
}

void patch_status_tick(state::AppState& app, const Limits& limits) {
  const SysTime now = morvane::now();
  // Ids are copied so that the lock can be dropped before the scans, each of which locks the store
  // itself.
  std::vector<std::string> due;
  {
    auto store = app.store.lock();
    std::set<std::string> ids;
    for (const auto& s : store->servers) ids.insert(s.id);
    auto removed = std::erase_if(store->patch_statuses,
                                 [&](const model::PatchStatus& s) { return !ids.contains(s.serverId); });
    // Saved only if something was removed, so an idle pass does not write the store every minute.
    if (removed > 0) warn_save_failed(*store);
    for (const auto& s : store->servers)
      if (is_patch_scan_due(s, store->patch_statuses, now)) due.push_back(s.id);
  }
  // One server at a time; a server removed meanwhile is skipped.
  for (const auto& id : due) (void)scan_and_store_patch_status(app, id, limits);
}

void patch_status_loop(state::AppState& app) {
  using namespace std::chrono;
  // The repeating task keeps this pointer, so the app state must outlive it.
  state::AppState* a = &app;
  app.runtime.every(0ms, 60s, [a] { patch_status_tick(*a); });
}

}  // namespace morvane::patch
