#pragma once
// How a server's files are reached for the team: as a member, a server that
// the team host supplied is browsed and downloaded through that host unless
// the member holds its own way in; as a team host, this installation serves
// its members' file requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "model/sftp.hpp"
#include "state/app_state.hpp"

namespace morvane::sftp {

// Where the team connection of a membership reaches its host.
struct TeamFileRoute {
  std::string host;
  std::uint16_t port = 0;
  std::string certFingerprint;
};

// How the signed-in account reaches a server's files for opening, listing
// and downloading: none to go directly, a route to go through the team host,
// or the refusal.
Result<std::optional<TeamFileRoute>> check_team_file_access(state::AppState& app,
                                                            const std::string& server_id);

// The changing commands never go through the team host: a team-supplied
// server is refused, any other passes.
Status refuse_team_supplied_changes(state::AppState& app, const std::string& server_id);

enum class TeamFileOp { open, list, download };

// One file request to the team host: the host's reply object (its "ok" is
// true), or the failure text.
Result<json::Value> team_file_proxy(state::AppState& app, const TeamFileRoute& route, TeamFileOp op,
                                    const std::string& server_id,
                                    const std::optional<std::string>& path);

// What the member reads of the host's replies: the home directory, the
// entries, and the decoded content of a download (at most 4 MiB).
Result<std::string> read_team_home(const json::Value& reply);
Result<std::vector<model::FsEntry>> read_team_entries(const json::Value& reply);
Result<std::string> read_team_download(const json::Value& reply);

// Whether the server's resolved `path` is its home or lies below it.
bool path_within_home(std::string_view home, std::string_view path);

}  // namespace morvane::sftp
