// The declarations of the Proxmox commands.
#include "pve/bodies.hpp"
#include "pve/pve.hpp"
#include "state/command.hpp"

namespace morvane::pve {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// Binds each Proxmox command name to its body in one static table, which commands() hands out. The
// argument names stand in the order of the body's parameters after app, so a change to a body's
// signature has to be made here too.
const state::Command kCommands[] = {
    {"get_pve_overview", run<&cmd_get_pve_overview>, admin, {"integrationId"}, {.reads = true},
     returns<model::PveOverview>},
    {"get_pve_task_status", run<&cmd_get_pve_task_status>, admin, {"serverId", "taskId"}, {.reads = true},
     returns<model::PveTask>},
    {"get_pve_vm_info", run<&cmd_get_pve_vm_info>, admin, {"serverId"}, {.reads = true},
     returns<model::PveVmInfo>},
    {"import_vm", run<&cmd_import_vm>, admin, {"vmId"}},
    {"list_discovered_vms", run<&cmd_list_discovered_vms>, admin, {"integrationId"}, {.reads = true},
     returns<std::vector<model::PveDiscoveredVm>>},
    {"run_pve_power_action", run<&cmd_run_pve_power_action>, admin,
     {"serverId", "action", "confirmation"}, {}, returns<model::PveTask>},
};
}  // namespace

// The span points into static storage and stays valid for the whole run.
std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::pve
