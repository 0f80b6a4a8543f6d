#pragma once
// The inventory's runtime state, kept in its AppState slot.
#include "inventory/inventory.hpp"
#include "state/app_state.hpp"

namespace morvane::inventory {

struct InventoryState : state::SubsystemState {
  // Set once at set-up (set_pve_connection_test), before any command runs.
  PveConnectionTest pve_test;
};

inline InventoryState& state_of(state::AppState& app) { return app.slot<InventoryState>(); }

}  // namespace morvane::inventory
