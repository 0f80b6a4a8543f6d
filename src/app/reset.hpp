#pragma once
// After a restore or a team join replaces the store, live sessions opened
// against the old document must end.
#include <memory>
#include <mutex>
#include <string>

#include "state/app_state.hpp"

namespace morvane::app {

// Closes every file-manager window, then empties the live-session registry
// kind by kind (never two locks at once).
void reset_after_store_replace(state::AppState& app);

}  // namespace morvane::app
