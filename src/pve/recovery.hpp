#pragma once
// The Proxmox task recovery file "pve-tasks.json": tasks whose outcome must
// survive a restart, so that a guest is never sent a second action blindly.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "model/pve.hpp"
#include "state/app_state.hpp"

namespace morvane::pve {

struct RecoveredTasks {
  std::map<state::PveTaskKey, model::TrackedPveTask> tasks;
  std::set<std::pair<std::string, std::uint32_t>> pending_guests;
  // Why Proxmox actions stay disabled; none when the file was usable or absent.
  std::optional<std::string> error;
};

// Reads the file; never changes it.
RecoveredTasks load_pve_task_recovery(const std::filesystem::path& path);

}  // namespace morvane::pve
