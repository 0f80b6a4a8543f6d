#pragma once
// After a restore or a team join replaces the store, live sessions opened
// against the old document must end.
#include <memory>
#include <mutex>
#include <string>

#include "state/app_state.hpp"

namespace morvane::app {

// Closes every file-manager window, then empties the session registries one
// after another (never two locks at once).
void reset_after_store_replace(state::AppState& app);

// The shared operation lock of one Proxmox integration, made on first use.
std::shared_ptr<std::mutex> with_app_state(state::AppState& app, const std::string& integration_id);

}  // namespace morvane::app
