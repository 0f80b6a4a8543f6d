#pragma once
// How a server's files are reached. A server that a team host supplied is
// reached only through that host, which this build cannot do yet.
#include <string>

#include "core/result.hpp"
#include "state/app_state.hpp"

namespace morvane::sftp {

// Success: reach the server directly. A team-supplied server is refused.
Status check_team_file_access(state::AppState& app, const std::string& server_id);

}  // namespace morvane::sftp
