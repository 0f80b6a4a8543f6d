#pragma once
// How a server's files are reached for the team. A server that a team host
// supplied is reached only through that host, which this build cannot do
// yet; as a team host, this installation serves its members' file requests.
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace morvane::sftp {

// Success: reach the server directly. A team-supplied server is refused.
Status check_team_file_access(state::AppState& app, const std::string& server_id);

// Whether the server's resolved `path` is its home or lies below it.
bool path_within_home(std::string_view home, std::string_view path);

enum class TeamFileKind { open = 0, list = 1, download = 2 };

// One member request on a server, over a connection of its own that ends
// with it: {"home"}, {"entries"} or {"name", "bytes"}; the path is resolved
// by the server and must stay within its home directory.
Result<json::Value> team_host_sftp_request(state::AppState& app, TeamFileKind kind,
                                           const std::string& server_id, const std::string& path);

}  // namespace morvane::sftp
