#pragma once
// The team network's runtime state, kept in its AppState slot.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "state/app_state.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

struct RunningHost;  // host.cpp

// Wrong passwords per invitation code, with the checks still running, so that
// parallel guesses cannot pass the limit while their hashes run.
struct Guesses {
  int failed = 0;
  int running = 0;
};

struct TeamnetState : state::SubsystemState {
  // Starts and stops of the host follow one another, never interleave.
  std::mutex start_mutex;
  // The running listener, if any: one per app.
  std::mutex host_mutex;
  std::shared_ptr<RunningHost> host;
  // Fixed at set-up (set_team_host_providers).
  std::mutex providers_mutex;
  HostProviders providers;
  // Under guesses_mutex.
  std::mutex guesses_mutex;
  std::map<std::string, Guesses> guesses;
  // Fixed before use (set_team_exchange); unset: the real transport.
  TeamExchange exchange;
};

inline TeamnetState& state_of(state::AppState& app) { return app.slot<TeamnetState>(); }

}  // namespace morvane::teamnet
