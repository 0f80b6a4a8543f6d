#pragma once
// Patching: which package manager a server uses, what updates wait on it, and
// applying them over SSH; the stored status per server with the loop that
// keeps it fresh, and the run history.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "model/patch.hpp"
#include "ssh/ssh.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::patch {

// One remote command: the caller decides the target and the bound.
using RunCommand = std::function<Result<ssh::CommandOutput>(std::string_view command)>;

// ---- detection ------------------------------------------------------------

// The shell text that prints the first package manager found.
std::string package_manager_probe();
// The name shown and stored for a detected manager ("apt-get" is "apt", yum
// shares "dnf"); "unknown" for anything else.
std::string pm_label(std::string_view name);
// The raw name: "apt-get", "dnf", "yum", "zypper", "apk", "pacman", "brew" or
// "winget"; or the failure text.
Result<std::string> detect_package_manager(const RunCommand& run, std::string_view os);

// ---- scans ------------------------------------------------------------------

std::vector<model::PatchUpdate> parse_apt_upgradable(std::string_view output);
model::PatchUpdate make_dnf_update(std::string_view name_arch, std::string_view version);
std::vector<model::PatchUpdate> parse_dnf_check_update(std::string_view output);
void mark_dnf_security_updates(std::vector<model::PatchUpdate>& updates, std::string_view output);
std::vector<model::PatchUpdate> parse_zypper_updates(std::string_view output);
std::vector<model::PatchUpdate> parse_apk_updates(std::string_view output);
std::vector<model::PatchUpdate> parse_pacman_updates(std::string_view output);
std::vector<model::PatchUpdate> parse_brew_outdated(std::string_view output);
std::vector<model::PatchUpdate> parse_winget_upgrades(std::string_view output);

// "{label} list command failed (exit Some(n)|None): {the output's last 300 bytes}".
std::string list_command_error(std::string_view label, std::optional<std::uint32_t> exit_status,
                               std::string_view output);

struct ScanResult {
  std::string pm;  // the label
  std::vector<model::PatchUpdate> updates;
  bool rebootRequired = false;
};

// Detection, the list command and, where there is one, the reboot check; it
// never changes the installed packages. No bound of its own: `run` has it.
Result<ScanResult> scan_server_patches(const RunCommand& run, std::string_view os);

// ---- applying ---------------------------------------------------------------

// The command of a run, or the refusal text.
Result<std::string> build_apply_command(std::string_view name, bool security_only, bool dry_run);

// Inserts at the front and keeps the 100 newest.
void push_patch_history(std::vector<model::PatchApplyResult>& history, model::PatchApplyResult result);

// ---- stored status and the loop ---------------------------------------------

// How long a scan and a run may take.
struct Limits {
  std::chrono::milliseconds scan{std::chrono::seconds(120)};
  std::chrono::milliseconds apply{std::chrono::seconds(1200)};
};

// "scan timed out after {}s" and "apply timed out after {} minutes" of the bounds.
std::string scan_timeout_text(const Limits& limits);
std::string apply_timeout_text(const Limits& limits);

model::PatchStatus failed_patch_status(std::string server_id, std::string text);
void upsert_patch_status(std::vector<model::PatchStatus>& statuses, model::PatchStatus status);
bool is_patch_scan_due(const model::Server& server, const std::vector<model::PatchStatus>& statuses,
                       SysTime now);

// Scans one server, stores the status, notifies when the updates grew, logs,
// and pushes "patch://status". Fails only with "server not found".
Result<model::PatchStatus> scan_and_store_patch_status(state::AppState& app,
                                                       const std::string& server_id,
                                                       const Limits& limits = {});

// One pass of the loop: prunes the statuses of removed servers and scans the
// due servers one at a time.
void patch_status_tick(state::AppState& app, const Limits& limits = {});
// The background task: a pass at once, then every 60 s.
void patch_status_loop(state::AppState& app);

// One run on a server, recorded in the history, notified and logged; a real
// run that succeeded is followed by a rescan.
Result<model::PatchApplyResult> apply_patches(state::AppState& app, const std::string& server_id,
                                              const model::PatchApplyOpts& opts,
                                              const Limits& limits = {});

// ---- commands ---------------------------------------------------------------

Result<std::string> cmd_scan_patches(state::AppState& app, std::string server_id);
Result<std::string> cmd_apply_patches(state::AppState& app, std::string server_id,
                                      model::PatchApplyOpts opts);
Result<std::string> cmd_list_patch_statuses(state::AppState& app);
Result<std::string> cmd_list_patch_history(state::AppState& app, std::string server_id);

std::span<const state::Command> commands();

}  // namespace morvane::patch
