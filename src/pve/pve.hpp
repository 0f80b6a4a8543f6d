#pragma once
// Proxmox VE hosts: the SSH target of a Proxmox integration, the identity of
// that target, the origin of an imported guest, the host's guest inventory
// through a short-lived per-integration cache, and the pure readers that turn
// pvesh answers into the records the commands return.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "model/inventory.hpp"
#include "model/metrics.hpp"
#include "ssh/ssh.hpp"
#include "state/app_state.hpp"

namespace morvane::pve {

using Config = std::map<std::string, std::string>;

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
  std::chrono::steady_clock::time_point at;
};

inline constexpr std::chrono::seconds kInventoryFresh{10};
inline constexpr std::chrono::seconds kInventoryLimit{45};
inline constexpr std::string_view kInventoryCommand =
    "pvesh get /cluster/resources --type vm --output-format json 2>/dev/null";

// The SSH target of an integration's settings. `entry_name` is the
// integration's id, under which its password is stored; `password`, when
// given, is used instead of the stored one.
Result<ssh::SshTarget> pve_ssh_settings(const Config& config, std::string_view entry_name,
                                        const std::optional<std::string>& password);

// 64 lower-case hex digits naming the endpoint and account of the settings.
std::string pve_target_identity(const Config& config);

// The integration and VMID an imported guest came from.
Result<std::pair<std::string, std::uint32_t>> pve_origin_of_server(const model::Server& server);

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

}  // namespace morvane::pve
