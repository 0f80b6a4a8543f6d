#pragma once
// The Proxmox task recovery file "pve-tasks.json": tasks whose outcome must
// survive a restart, so that a guest is never sent a second action blindly.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"

#include "model/pve.hpp"
#include "state/app_state.hpp"

namespace morvane::pve {

struct RecoveredTasks {
  std::map<state::PveTaskKey, model::TrackedPveTask> tasks;
  // Why Proxmox actions stay disabled; none when the file was usable or absent.
  std::optional<std::string> error;
};

// Reads the file; never changes it.
RecoveredTasks load_pve_task_recovery(const std::filesystem::path& path);

// Writes the entries as the whole new file through a fresh temporary file in
// the same folder; a failure leaves the previous file as it was.
Status save_pve_task_recovery(const std::filesystem::path& path,
                              const std::vector<model::TrackedPveTask>& entries);

}  // namespace morvane::pve
