#pragma once
// Remote support's runtime state, kept in its AppState slot.
#include <mutex>

#include "core/admission.hpp"
#include "state/app_state.hpp"

namespace morvane::support {

struct SupportState : state::SubsystemState {
  // The bounds on a new token's waiting connections; tests shorten them.
  std::mutex limits_mutex;
  AdmissionLimits waiting_limits{.max_waiting = 32, .per_source = 8};
};

inline SupportState& state_of(state::AppState& app) { return app.slot<SupportState>(); }

}  // namespace morvane::support
