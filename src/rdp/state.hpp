#pragma once
// The RDP module's runtime state, kept in its AppState slot.
#include <filesystem>

#include "rdp/rdp.hpp"
#include "state/app_state.hpp"

namespace morvane::rdp {

struct RdpState : state::SubsystemState {
  // Fixed after set-up; empty: beside the SSH pin file.
  std::filesystem::path known_hosts_path;
  PendingTrust pending;
};

inline RdpState& state_of(state::AppState& app) { return app.slot<RdpState>(); }

}  // namespace morvane::rdp
