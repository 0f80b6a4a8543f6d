#pragma once
// The member side of the team network: one pinned exchange with the host,
// and the merge of a host's snapshot into the local inventory. A merge is
// two-phase: the credential entries are written at once, the store only in
// memory; the caller's save decides between committing and rolling back, and
// the caller holds the store lock from the merge to that finishing call.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "store/store.hpp"

namespace morvane::teamnet {

// One request to a team host over TLS pinned to `fingerprint`, one reply:
// the reply object when its "ok" is true, else the host's error text or
// "the Quorvel refused the request". Nothing is reused between calls.
Result<json::Value> exchange_team_request(const std::string& host, const std::string& fingerprint,
                                          const json::Value& request, std::uint16_t port);

// What a merge needs to be undone or committed; handed to exactly one of the
// two finishing calls.
struct TeamSnapshotRollback {
  store::Store store_before;
  // Credential entry name -> its value before the merge, absent when none.
  std::map<std::string, std::optional<std::string>> previous_secrets;
  std::vector<std::string> team_auth_ids_before;
  // Snapshot credentials left out: not in the vault's own id shape, or under
  // a name the installation keeps for itself. The caller reports the count.
  std::size_t skipped_credentials = 0;
};

// A local credential that only team-supplied servers use becomes team-supplied.
void reconcile_team_entries(store::Store& store);
// Replaces the team-supplied servers and credentials by the snapshot's and
// writes the granted secrets. On failure the store and the entries are as on
// entry.
Result<TeamSnapshotRollback> apply_team_snapshot(store::Store& store, const json::Value& snapshot);
// After the merged store was saved: deletes the entries of withdrawn credentials.
void remove_withdrawn_team_secrets(store::Store& store, TeamSnapshotRollback rollback);
// After the save failed: the store and every touched entry as before the merge.
void rollback_team_snapshot(store::Store& store, TeamSnapshotRollback rollback);
// Drops every team-supplied record; answers the ids of the removed
// credentials, whose entries the caller deletes after its save.
std::vector<std::string> remove_quorvel_servers(store::Store& store);

}  // namespace morvane::teamnet
