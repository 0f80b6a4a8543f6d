#pragma once
// The command bodies of the Proxmox module, declared in commands.cpp.
#include <string>

#include "core/result.hpp"
#include "model/pve.hpp"
#include "state/app_state.hpp"

namespace morvane::model {
struct Integration;
struct Server;
}

namespace morvane::pve {

Result<std::string> cmd_list_discovered_vms(state::AppState& app, std::string integration_id);
Result<std::string> cmd_import_vm(state::AppState& app, std::string vm_id);
Result<std::string> cmd_get_pve_overview(state::AppState& app, std::string integration_id);
Result<std::string> cmd_get_pve_vm_info(state::AppState& app, std::string server_id);
Result<std::string> cmd_run_pve_power_action(state::AppState& app, std::string server_id,
                                             model::PvePowerAction action, std::string confirmation);
Result<std::string> cmd_get_pve_task_status(state::AppState& app, std::string server_id,
                                            std::string task_id);

// The server a management command acts on: present, imported by this
// installation from Proxmox and measured through it; `not_local` otherwise.
Result<const model::Server*> local_pve_import(const store::Store& store, const std::string& server_id,
                                              std::string_view not_local);

// The Proxmox integration of that id, or null when none is.
const model::Integration* find_pve_integration(const store::Store& store, std::string_view id);

}  // namespace morvane::pve
