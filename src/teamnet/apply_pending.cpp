// Placeholder until the snapshot merge lands: every merge is refused, so a
// synchronisation leaves the store as it was.
#include "teamnet/member.hpp"

namespace morvane::teamnet {

void reconcile_team_entries(store::Store&) {}
Result<TeamSnapshotRollback> apply_team_snapshot(store::Store&, const json::Value&) {
  return fail("applying a team snapshot is not available in this build yet");
}
void remove_withdrawn_team_secrets(store::Store&, TeamSnapshotRollback) {}
void rollback_team_snapshot(store::Store& store, TeamSnapshotRollback rollback) {
  store = std::move(rollback.store_before);
}
std::vector<std::string> remove_quorvel_servers(store::Store&) { return {}; }

}  // namespace morvane::teamnet
