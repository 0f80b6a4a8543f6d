#pragma once
// The Proxmox module's runtime state, kept in its AppState slot. Where two of
// its locks are held together, `tasks_file_mutex` comes before `tasks`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "model/pve.hpp"
#include "pve/pve.hpp"
#include "state/app_state.hpp"
#include "state/guarded.hpp"

namespace morvane::pve {

// The Proxmox time limits; tests shorten them.
struct PveLimits {
  std::chrono::milliseconds remote{45000};           // every pvesh run
  std::chrono::milliseconds fresh{10000};            // an inventory answer is reused
  std::chrono::milliseconds overview_refresh{8000};  // the overview's task refreshes
};

struct PveState : state::SubsystemState {
  // Integration id -> its inventory cache slot; a slot is shared with the
  // callers using it, so removing it never waits on a running read.
  state::Guarded<std::unordered_map<std::string, std::shared_ptr<InventorySlot>>> inventories;
  // Discovered guest id -> the record and its integration's settings as they
  // were then (one copy per discovery, shared by its records); memory only.
  // It holds what the last discovery of each integration found: a discovery
  // replaces every entry of its integration.
  state::Guarded<std::unordered_map<std::string, std::pair<model::PveDiscoveredVm,
                                                           std::shared_ptr<const Config>>>>
      discovered_vms;
  // The tracked power tasks, mirrored in the recovery file.
  state::Guarded<std::map<PveTaskKey, model::TrackedPveTask>> tasks;
  // Held while the recovery file is written: writes reach the disk in the
  // order of their copies.
  std::mutex tasks_file_mutex;
  // Guests with an action in flight, by integration and VMID.
  state::Guarded<std::set<std::pair<std::string, std::uint32_t>>> pending_guests;
  // Fixed at set-up: the recovery file, and why it was unusable (then
  // Proxmox actions stay disabled).
  std::filesystem::path tasks_path;
  std::optional<std::string> tasks_error;
  PveLimits limits;

  // A reconnected integration's inventory is read afresh; a restore forgets
  // every inventory and every discovered guest.
  void integration_changed(const std::string& integration_id) override {
    inventories.lock()->erase(integration_id);
  }
  void integrations_replaced() override {
    inventories.lock()->clear();
    discovered_vms.lock()->clear();
  }
};

inline PveState& state_of(state::AppState& app) { return app.slot<PveState>(); }

}  // namespace morvane::pve
