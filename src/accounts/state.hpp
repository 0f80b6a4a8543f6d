#pragma once
// The accounts' runtime state, kept in its AppState slot.
#include <atomic>
#include <chrono>

#include "state/app_state.hpp"

namespace morvane::accounts {

struct AccountsState : state::SubsystemState {
  // A test's shorter Apple relay pause and attempt deadline; zero: 2 s and 180 s.
  std::atomic<std::chrono::milliseconds::rep> apple_pause{0}, apple_deadline{0};
};

inline AccountsState& state_of(state::AppState& app) { return app.slot<AccountsState>(); }

}  // namespace morvane::accounts
