#pragma once
// The SSH module's runtime state, kept in its AppState slot.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "model/ssh.hpp"
#include "ssh/ssh.hpp"
#include "state/app_state.hpp"

namespace morvane::ssh {

struct SshState : state::SubsystemState {
  // Fixed after set-up: the pin file "known-hosts.json", and what runs remote
  // commands (none: every run answers kSshUnavailable; tests may script one).
  std::filesystem::path known_hosts_path;
  std::shared_ptr<SshCommandRunner> runner;
  // How long a remote command cut off by its bound has to end on TERM before
  // it is sent KILL; tests shorten it.
  std::chrono::milliseconds remote_stop_grace{std::chrono::seconds(5)};
  // Pins whose save failed, per pin file, under known_hosts_lock(): they still
  // count for the rest of the run, so a changed key is refused even though
  // the file never got them.
  std::map<std::filesystem::path, std::vector<model::KnownHost>> unsaved_pins;
};

inline SshState& state_of(state::AppState& app) { return app.slot<SshState>(); }

}  // namespace morvane::ssh
