#pragma once
// Proxmox VE hosts: the SSH target of a Proxmox integration, the identity of
// that target, the origin of an imported guest, the host's guest inventory
// through a short-lived per-integration cache, the pure readers that turn
// pvesh answers into the records the commands return, and the task recovery
// file read at start-up.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "model/logs.hpp"
#include "model/accounts.hpp"
#include "model/metrics.hpp"
#include "model/pve.hpp"
#include "ssh/ssh.hpp"
#include "state/app_state.hpp"

namespace morvane::model {
struct Server;
}

namespace morvane::state {
struct Command;
}

namespace morvane::pve {

using Config = std::map<std::string, std::string>;
using PveTaskKey = std::pair<std::string, std::string>;  // (serverId, task id)

struct PveGuest {
  std::uint32_t vmid = 0;
  std::string type;
  std::string name;
  std::string node;
  std::string status = "unknown";
  double cpu = 0;
  std::uint32_t maxcpu = 0;
  std::uint64_t mem = 0, maxmem = 0, disk = 0, maxdisk = 0, uptime = 0;
  friend bool operator==(const PveGuest&, const PveGuest&) = default;
};

using Inventory = Result<std::vector<PveGuest>>;

// One integration's last inventory answer; its mutex is held for a whole
// read, so callers of one integration queue and share the answer.
struct InventorySlot {
  std::mutex mutex;
  std::optional<Inventory> result;
  MonoTime at;
};

inline constexpr std::string_view kInventoryCommand =
    "pvesh get /cluster/resources --type vm --output-format json 2>/dev/null";

// The SSH target of an integration's settings. `entry_name` is the
// integration's id, under which its password is stored; `password`, when
// given, is used instead of the stored one.
Result<ssh::SshTarget> pve_ssh_settings(const Config& config, std::string_view entry_name,
                                        const std::optional<std::string>& password);

// The test a connect of a Proxmox integration must pass (installed in
// inventory/ at set-up): an SSH probe and a cluster-resources query with the
// settings' target. A password stored under `target_id` serves only the host,
// port and user it was entered for (`stored_config`, the instance's settings
// before this connect).
Status test_pve_connection(state::AppState& app, const Config& config, std::string_view target_id,
                           const std::optional<std::string>& secret,
                           const std::optional<Config>& stored_config);

// 64 lower-case hex digits naming the endpoint and account of the settings.
std::string pve_target_identity(const Config& config);

// The integration and VMID an imported guest came from.
Result<std::pair<std::string, std::uint32_t>> pve_origin_of_server(const model::Server& server);

// A server's status while its guest is in that power state: "up" while
// "running", "down" while "stopped", "unknown" for any other.
std::string_view server_status_of_guest(std::string_view guest_status);

// The guests of a pvesh answer; malformed rows are skipped or take defaults.
Inventory read_inventory_answer(const ssh::CommandOutput& out);

// Runs the inventory query on the host; with a limit, a host that does not
// answer in time is given up with `timeout_text`.
Inventory run_pve_inventory_query(state::AppState& app, const ssh::SshTarget& target,
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                  std::string_view timeout_text = {});
Inventory read_pve_inventory(state::AppState& app, const std::string& integration_id,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt,
                             std::string_view timeout_text = {});
// Through the integration's cache slot, bounded to 45 s.
Inventory query_pve_host(state::AppState& app, const std::string& integration_id);

// ---- readers ----------------------------------------------------------------------

model::Metrics metrics_from_pve_guest(const std::string& server_id, const PveGuest& guest,
                                      const std::string& updated_at);

// The verdict on a cluster-resources answer of the connection test.
Status read_cluster_resources(const std::optional<std::uint32_t>& exit_status,
                              std::string_view output);

// Discovery rows of a "--type vm" answer; an unreadable answer gives none.
std::vector<model::PveDiscoveredVm> read_pve_guest_row(std::string_view answer,
                                                       const std::string& integration_id);

model::PveVmInfo pve_vm_info_from_guest(const std::string& server_id, const PveGuest& guest);

// An imported server of one integration, as the overview matches guests to it.
struct PveServerRef {
  std::string serverId;
  std::uint32_t vmid = 0;
  std::string node;
};

struct OverviewData {
  std::vector<model::PveNodeSummary> nodes;
  std::vector<model::PveGuestRow> guests;
  std::vector<model::PveStorageSummary> storage;
};

// The nodes, guests and storage of an all-types cluster-resources answer.
Result<OverviewData> parse_pve_overview(std::string_view answer,
                                        const std::vector<PveServerRef>& refs);

// ---- discovery and import ------------------------------------------------------

model::Server server_from_discovered_vm(const std::string& server_id,
                                        const model::PveDiscoveredVm& vm, const Config& config,
                                        const std::string& kind, const std::string& name);

// ---- management ------------------------------------------------------------------

// The signed-in administrator of an installation that is not a team member.
Result<model::User> require_local_pve_admin(state::AppState& app);

// A guest with an action in flight, by integration and VMID.
bool mark_pending_guest(state::AppState& app, const std::string& integration_id, std::uint32_t vmid);
void clear_pending_guest(state::AppState& app, const std::string& integration_id, std::uint32_t vmid);

void log_pve_task_event(state::AppState& app, model::Severity severity, std::string title,
                        const model::PveTask& task, const std::string& detail, bool with_task_id);

// Writes the whole registry to the recovery file.
Status persist_pve_tasks(state::AppState& app);
// The same, after the host was already asked: a failure only goes to the log.
void persist_pve_tasks_or_log(state::AppState& app);

void invalidate_pve_query_cache(state::AppState& app, const std::string& integration_id);

bool is_valid_pve_node_name(std::string_view name);

// ---- power actions and task tracking --------------------------------------------

Status check_power_confirmation(model::PvePowerAction action, std::uint32_t vmid,
                                std::string_view confirmation);
Status check_guest_power_state(model::PvePowerAction action, std::string_view status);
std::optional<std::string> parse_upid(std::string_view output);
Result<std::string> pve_guest_power_command(std::string_view node, std::string_view type,
                                            std::uint32_t vmid, model::PvePowerAction action);
Result<std::string> build_pve_task_status_command(std::string_view node, std::string_view upid);

Result<model::PveTask> run_pve_power_action(state::AppState& app, const std::string& server_id,
                                            model::PvePowerAction action,
                                            const std::string& confirmation);
// Who asks for a refresh: only the user's own status request may settle a task
// without a UPID (by the guest's power state, once the task is 15 minutes old);
// guards and overview refreshes leave such a task unknown.
enum class TaskRefresh { guard, explicit_request };
// Refreshes one tracked task from the host; with a deadline, a remote run
// still going then is given up (the task becomes unknown).
Result<model::PveTask> pve_task_status_poll(
    state::AppState& app, const std::string& user_id, const std::string& server_id,
    const std::string& task_id,
    std::optional<MonoTime> deadline = std::nullopt,
    TaskRefresh mode = TaskRefresh::guard);
// The caller's accepted and running tasks of one integration, within the
// overview's budget.
void refresh_open_pve_tasks(state::AppState& app, const std::string& user_id,
                            const std::string& integration_id);

// ---- the task recovery file ------------------------------------------------------

// "pve-tasks.json" holds the tasks whose outcome must survive a restart, so
// that a guest is never sent a second action blindly.
struct RecoveredTasks {
  std::map<PveTaskKey, model::TrackedPveTask> tasks;
  // Why Proxmox actions stay disabled; none when the file was usable or absent.
  std::optional<std::string> error;
};

// Reads the file; never changes it.
RecoveredTasks load_pve_task_recovery(const std::filesystem::path& path);
// At set-up: the file's tasks become the registry, and the registry is
// written there from then on; an unusable file's reason disables Proxmox
// actions.
void adopt_pve_task_recovery(state::AppState& app, const std::filesystem::path& path);

// Writes the entries as the whole new file through a fresh temporary file in
// the same folder; a failure leaves the previous file as it was.
Status save_pve_task_recovery(const std::filesystem::path& path,
                              const std::vector<model::TrackedPveTask>& entries);

// ---- start-up --------------------------------------------------------------------

// Relinks servers imported from Proxmox that lost their VMID, by name.
void pve_import_repair_task(state::AppState& app);

std::span<const state::Command> commands();

}  // namespace morvane::pve
