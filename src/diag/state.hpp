#pragma once
// The diagnostics module's runtime state, kept in its AppState slot.
#include <set>
#include <string>

#include "state/app_state.hpp"
#include "state/guarded.hpp"

namespace morvane::diag {

struct DiagState : state::SubsystemState {
  // The servers with a one-shot test running.
  state::Guarded<std::set<std::string>> running_tests;
};

inline DiagState& state_of(state::AppState& app) { return app.slot<DiagState>(); }

}  // namespace morvane::diag
