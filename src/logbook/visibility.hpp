#pragma once
// Who is reading the log: administrators see every event, members only the
// events of servers they may read logs of.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "model/accounts.hpp"
#include "state/app_state.hpp"

namespace morvane::logbook {

struct LogViewer {
  model::User user;
  bool admin = false;
  // Servers whose logs this member may read, at the current time.
  std::vector<std::string> allowed_servers(state::AppState& app) const;
};

// The signed-in account as a log reader; the session texts when there is none.
Result<LogViewer> log_viewer(state::AppState& app);

}  // namespace morvane::logbook
