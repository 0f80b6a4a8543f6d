// One update run on one server: detection afresh, the command of the chosen
// mode under the run's bound, the record, the notification and the log entry.
#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "patch/bounded.hpp"
#include "patch/patch.hpp"
#include "patch/text.hpp"
#include "store/store.hpp"

namespace morvane::patch {

namespace {

// How far a run got. ran means the command returned a result, even with a failing exit status;
// refused ends as an error to the caller with nothing recorded; transport is recorded as a failed
// run.
struct Outcome {
  enum class Kind { ran, refused, transport } kind = Kind::ran;
  std::string text;  // refused, transport
  ssh::CommandOutput out;
};

Outcome refused(std::string text) { return {Outcome::Kind::refused, std::move(text), {}}; }
Outcome transport(std::string text) { return {Outcome::Kind::transport, std::move(text), {}}; }

// `run_tail` runs the update itself, whose output is kept as a tail.
Outcome prepare_patch_apply(const RunCommand& run, const RunCommand& run_tail, std::string_view os,
                            bool security_only, bool dry_run) {
  auto name = detect_package_manager(run, os);
  if (!name) {
    // An unsupported system is a refusal, while any other detection error counts as a transport
    // failure and so reaches the history.
    if (name.error().is(ErrorKind::unsupported)) return refused(name.error());
    return transport(name.error());
  }
  if (*name == "apt-get" && security_only) {
    auto check = run("command -v unattended-upgrade >/dev/null 2>&1");
    if (!check) return transport(check.error());
    // exit_status is optional, and an empty one also differs from 0, so a check that ended without
    // a status is refused too.
    if (check->exit_status != 0u) return refused("security-only apply needs unattended-upgrades installed");
  }
  // A mode that cannot be built for this package manager is refused here, before the update
  // command is sent.
  auto command = build_apply_command(*name, security_only, dry_run);
  if (!command) return refused(command.error());
  auto out = run_tail(*command);
  if (!out) return transport(out.error());
  return {Outcome::Kind::ran, {}, std::move(*out)};
}

// dryRun wins over securityOnly, so a security dry run is labelled "Dry run".
std::string mode_label(const model::PatchApplyOpts& opts) {
  if (opts.dryRun) return "Dry run";
  return opts.securityOnly ? "Security update" : "Full update";
}

}  // namespace

Result<model::PatchApplyResult> apply_patches(state::AppState& app, const std::string& server_id,
                                              const model::PatchApplyOpts& opts, const Limits& limits) {
  // If this or the next step fails, the function returns at once and leaves no history entry.
  const auto [name, os] = MV_TRY(server_name_and_os(app, server_id));
  auto resolved = MV_TRY(ssh::resolve_ssh_target(app, server_id));

  model::PatchApplyResult result;
  result.id = new_prefixed_id("patch");
  result.serverId = server_id;
  result.startedAt = now_rfc3339();
  result.dryRun = opts.dryRun;
  result.securityOnly = opts.securityOnly;

  // Both runners come from this one object, so detection and the unattended-upgrade check use up
  // the same time limit as the update itself.
  BoundedRun run(app, std::move(resolved.target), limits.apply, apply_timeout_text(limits));
  Outcome outcome =
      prepare_patch_apply(run.runner(), run.runner(ssh::OutputKeep::tail), os, opts.securityOnly, opts.dryRun);
  // Tested before the outcome's kind, because a run cut off during detection or the check would
  // otherwise pass for a refusal or a transport error.
  if (run.timed_out()) {
    result.output = run.timeout_text();
  } else if (outcome.kind == Outcome::Kind::refused) {
    return fail(outcome.text);
  } else if (outcome.kind == Outcome::Kind::transport) {
    result.output = outcome.text;
  } else {
    const auto& status = outcome.out.exit_status;
    // An empty status does not equal 0, so a command that ended without one counts as failed and
    // leaves exitCode unset.
    result.ok = status == 0u;
    if (status) result.exitCode = static_cast<std::int32_t>(*status);
    // Trailing space is trimmed first so that it takes up none of the 4000 kept. The end is kept
    // because package managers usually print their errors last.
    result.output = tail_with_ellipsis(trim_space_end(outcome.out.output), 4000);
  }
  result.finishedAt = now_rfc3339();

  const std::string label = mode_label(opts);
  const model::Severity severity = result.ok ? model::Severity::info : model::Severity::error;
  // A dry run changed nothing, and its title says so.
  const std::string title = !result.ok  ? fmt::format("Patch apply failed on \"{}\"", name)
                            : opts.dryRun ? fmt::format("Dry run finished on \"{}\"", name)
                                          : fmt::format("Patches applied on \"{}\"", name);
  const std::string body = result.ok ? fmt::format("{} finished", label)
                                     : fmt::format("{} failed — {}", label, tail_with_ellipsis(result.output, 200));
  {
    // History and notification go in under one lock and are saved together. The block ends before
    // log_event and the scan, which also receive app, so neither runs with the store held.
    auto store = app.store.lock();
    push_patch_history(store->patch_history, result);
    logs::add_notification(
        *store, logs::make_notification("patch", title, body, std::string(model::severity_name(severity))));
    warn_save_failed(*store);
  }
  logs::log_event(app, "patch", severity, title, body,
                  model::EventMeta{{"serverId", json::Value(server_id)},
                                   {"dryRun", json::Value(opts.dryRun)},
                                   {"securityOnly", json::Value(opts.securityOnly)}});
  // The scan stores its own outcome, a failed one included.
  if (result.ok && !opts.dryRun) (void)scan_and_store_patch_status(app, server_id, limits);
  // A failed or timed-out update still returns a value, so callers have to look at result.ok. The
  // follow-up scan's result is dropped and cannot change it.
  return result;
}

}  // namespace morvane::patch
