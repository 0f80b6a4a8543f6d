#pragma once
// The domain-expiry watch's runtime state, kept in its AppState slot.
#include <atomic>

#include "rdap/rdap.hpp"
#include "state/app_state.hpp"

namespace morvane::rdap {

struct RdapState : state::SubsystemState {
  // One domain-expiry check at a time, the background task's or a refresh.
  std::atomic<bool> expiry_check_running{false};
  // Set once at set-up (set_zone_source), before any command runs.
  ZoneSource zone_source;
};

inline RdapState& state_of(state::AppState& app) { return app.slot<RdapState>(); }

}  // namespace morvane::rdap
