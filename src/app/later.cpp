// The commands of subsystems not built yet, grouped by subsystem. Each decodes
// its arguments for real and then says it is not available; a subsystem that
// lands takes its group into its own folder.
#include "app/commands.hpp"
#include "model/cloudflare.hpp"
#include "model/pve.hpp"
#include "model/ssh.hpp"

namespace morvane::app {

namespace {
using namespace state::rights;
using state::later;
using namespace model;
using T = std::string;
using F = bool;
using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using OT = std::optional<std::string>;
using OF = std::optional<bool>;
using OU16 = std::optional<std::uint16_t>;
using Ts = std::vector<std::string>;
using B8 = std::vector<std::uint8_t>;
using J = json::Value;

const state::Command kLater[] = {
    // Docker and Proxmox VE
    {"get_pve_overview", later<T>, admin, {"integrationId"}},
    {"get_pve_task_status", later<T, T>, admin, {"serverId", "taskId"}},
    {"get_pve_vm_info", later<T>, admin, {"serverId"}},
    {"import_vm", later<T>, admin, {"vmId"}},
    {"list_discovered_vms", later<T>, admin, {"integrationId"}},
    {"run_pve_power_action", later<T, PvePowerAction, T>, admin, {"serverId", "action", "confirmation"}},
};
}  // namespace

std::span<const state::Command> later_commands() { return kLater; }

}  // namespace morvane::app
