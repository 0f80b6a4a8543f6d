#include "sftp/team.hpp"

namespace morvane::sftp {

Status check_team_file_access(state::AppState& app, const std::string& server_id) {
  auto store = app.store.read();
  for (const auto& s : store->servers)
    if (s.id == server_id) {
      if (s.fromQuorvel) return fail("team file access is not available in this build yet");
      return {};
    }
  return fail("server not found");
}

}  // namespace morvane::sftp
