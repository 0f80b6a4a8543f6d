#pragma once
#include <memory>

#include "core/result.hpp"
#include "state/app_state.hpp"

namespace morvane::app {

inline constexpr const char* kVersion = "1.1.34";
// The name the desktop knows the application by: its launcher, icon and
// window class.
inline constexpr const char* kApplicationId = "com.dravelin.morvane";
// Held by the running process, beside the store in the data folder.
inline constexpr const char* kFolderLockName = "quorvel-store.lock";

struct SetupOptions {
  unsigned pool_threads = 0;       // threads the pool keeps (0: sized from the machine)
  bool background_tasks = true;    // tests of single commands leave them off
};

// Builds the application state in the fixed order: data folder, pin-file
// paths, store, Proxmox task recovery, recovery events, background tasks and
// the start event. Fails when the data folder cannot be resolved, or when
// another process holds it (then nothing in it was read or changed).
Result<std::unique_ptr<state::AppState>> setup_app(const SetupOptions& options = {});

void start_background_tasks(state::AppState& app);

}  // namespace morvane::app
