// The merge of a team host's snapshot into the local inventory, and the
// removal of what a host supplied. Local records are never changed here; the
// team-supplied set is replaced whole.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "store/secrets.hpp"
#include "teamnet/member.hpp"

namespace morvane::teamnet {

namespace {

using IdSet = std::unordered_set<std::string>;

// Entry names that belong to the installation itself; a team credential may
// never be stored, read back or deleted under one of them.
constexpr std::string_view kReservedEntryPrefixes[] = {"user:", "quorvel:", "gdrive:", "mv:",
                                                       "organization-cloud."};

bool reserved_entry(std::string_view name) {
  return std::any_of(std::begin(kReservedEntryPrefixes), std::end(kReservedEntryPrefixes),
                     [&](std::string_view p) { return name.starts_with(p); });
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "auth-" and a UUID in the 8-4-4-4-12 lower-case form the vault gives its
// credentials. A host's credential in any other shape could name an entry
// this installation keeps for something else.
bool credential_id_shape(std::string_view id) {
  constexpr std::string_view prefix = "auth-";
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 36) return false;
  std::string_view uuid = id.substr(prefix.size());
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
  }
  return true;
}

// A snapshot record's id here: its own unless a local record of its kind has
// it, else one made of the device id and the host id that no local record has.
std::string local_id_for(const std::string& host_id, const IdSet& local, const std::string& device) {
  if (!local.contains(host_id)) return host_id;
  std::string candidate = fmt::format("quorvel-{}-{}", device, host_id);
  for (int n = 2; local.contains(candidate); ++n)
    candidate = fmt::format("quorvel-{}-{}-{}", device, host_id, n);
  return candidate;
}

// A member of the snapshot read as T; a missing member is T's empty value.
template <class T>
Result<T> read_member(const json::Value& snapshot, std::string_view key) {
  const json::Value* v = snapshot.find(key);
  if (!v) return T{};
  return json::from_value<T>(*v);
}

// Puts one entry back to `value` (or away when absent), leaving alone an
// entry that already holds it, so undoing an unchanged merge writes nothing.
// Undoing is best effort: the caller reports the failure that made it undo.
void restore_entry(const std::string& name, const std::optional<std::string>& value) {
  auto current = store::get_secret(name);
  if (value) {
    if (current && *current == *value) return;
    (void)store::set_secret(name, *value);
  } else {
    if (!current && current.error().missing()) return;
    (void)store::delete_secret(name);
  }
}

}  // namespace

void reconcile_team_entries(store::Store& store) {
  IdSet team_used, local_used;
  for (const auto& s : store.servers)
    for (const auto& m : s.access)
      if (m.authId) (s.fromQuorvel ? team_used : local_used).insert(*m.authId);
  for (auto& a : store.auths)
    if (!a.fromQuorvel && team_used.contains(a.id) && !local_used.contains(a.id))
      a.fromQuorvel = true;
}

namespace {

// The store's local servers in their order, and the snapshot's servers given
// their ids here.
struct TakenServers {
  std::vector<model::Server> kept;
  std::unordered_map<std::string, std::string> server_map;  // host id -> id here
};

TakenServers take_servers(store::Store& store, std::vector<model::Server>& servers,
                          const std::string& device) {
  // Servers: the local ones stay in their order; the snapshot's follow.
  TakenServers out;
  auto& kept = out.kept;
  kept.reserve(store.servers.size() + servers.size());
  for (auto& s : store.servers)
    if (!s.fromQuorvel) kept.push_back(std::move(s));
  IdSet local_servers;
  for (const auto& s : kept) local_servers.insert(s.id);
  auto& server_map = out.server_map;
  for (auto& s : servers) {
    s.fromQuorvel = true;
    std::string id = local_id_for(s.id, local_servers, device);
    server_map[s.id] = id;
    s.id = std::move(id);
  }
  return out;
}

// The store's local credentials, and those of the snapshot that may be taken.
struct TakenCredentials {
  std::vector<model::Authentication> kept_auths;
  std::unordered_map<std::string, std::string> auth_map;  // host id -> id here
  std::vector<model::Authentication> taken;
};

TakenCredentials take_credentials(store::Store& store, std::vector<model::Authentication>& auths,
                                  const std::string& device, TeamSnapshotRollback& rollback) {
  TakenCredentials out;
  auto& kept_auths = out.kept_auths;
  auto& auth_map = out.auth_map;
  auto& taken = out.taken;
  // Credentials: only our own id shape is taken, and only under a name no
  // local record or reserved entry has.
  kept_auths.reserve(store.auths.size() + auths.size());
  for (auto& a : store.auths)
    if (!a.fromQuorvel) kept_auths.push_back(std::move(a));
  IdSet local_auths;
  for (const auto& a : kept_auths) local_auths.insert(a.id);
  IdSet local_entries = local_auths;
  for (const auto& i : store.integrations) local_entries.insert(i.id);
  taken.reserve(auths.size());
  for (auto& a : auths) {
    std::string id = credential_id_shape(a.id) ? local_id_for(a.id, local_auths, device) : std::string();
    if (id.empty() || reserved_entry(id) || local_entries.contains(id)) {
      ++rollback.skipped_credentials;
      continue;
    }
    a.fromQuorvel = true;
    auth_map[a.id] = id;
    a.id = std::move(id);
    taken.push_back(std::move(a));
  }
  return out;
}

// References follow the records; one that names nothing the snapshot
// brought is cleared, so a host cannot point its servers at local records.
void follow_references(std::vector<model::Server>& servers,
                       const std::unordered_map<std::string, std::string>& auth_map,
                       const std::unordered_map<std::string, std::string>& server_map) {
  for (auto& s : servers) {
    for (auto& m : s.access) {
      if (!m.authId) continue;
      auto it = auth_map.find(*m.authId);
      if (it == auth_map.end())
        m.authId.reset();
      else
        m.authId = it->second;
    }
    if (s.jumpServerId) {
      auto it = server_map.find(*s.jumpServerId);
      if (it == server_map.end())
        s.jumpServerId.reset();
      else
        s.jumpServerId = it->second;
    }
  }
}

// The granted secrets by local id, in ascending order; the map keeps it.
std::map<std::string, std::string> granted_by_local_id(
    std::map<std::string, std::string>& secrets,
    const std::unordered_map<std::string, std::string>& auth_map) {
  std::map<std::string, std::string> granted;
  for (auto& [host_id, secret] : secrets)
    if (auto it = auth_map.find(host_id); it != auth_map.end()) granted[it->second] = std::move(secret);
  return granted;
}

// What each entry the merge may touch holds now, for the way back.
Status read_previous_secrets(TeamSnapshotRollback& rollback,
                             const std::map<std::string, std::string>& granted) {
  std::set<std::string> touched(rollback.team_auth_ids_before.begin(), rollback.team_auth_ids_before.end());
  for (const auto& [id, _] : granted) touched.insert(id);
  for (const auto& id : touched) {
    if (reserved_entry(id)) continue;  // never read, written or deleted from here
    auto value = store::get_secret(id);
    if (value)
      rollback.previous_secrets.emplace(id, std::move(*value));
    else if (value.error().missing())
      rollback.previous_secrets.emplace(id, std::nullopt);
    else
      return fail("could not read an existing team credential safely: " + std::string(value.error()));
  }
  return {};
}

Status write_granted(const std::map<std::string, std::string>& granted,
                     const TeamSnapshotRollback& rollback) {
  for (const auto& [id, secret] : granted) {
    // An entry that already holds the granted text is left as it is, so a
    // snapshot applied again changes nothing in the credential store.
    const auto& before = rollback.previous_secrets.at(id);
    if (before && *before == secret) continue;
    if (auto written = store::set_secret(id, secret); !written)
      return fail("could not store a granted team credential: " + written.error());
  }
  return {};
}

}  // namespace

Result<TeamSnapshotRollback> apply_team_snapshot(store::Store& store, const json::Value& snapshot) {
  TeamSnapshotRollback rollback{.store_before = store, .previous_secrets = {}, .team_auth_ids_before = {}};
  reconcile_team_entries(store);
  for (const auto& a : store.auths)
    if (a.fromQuorvel) rollback.team_auth_ids_before.push_back(a.id);

  auto refuse = [&](std::string text) -> Result<TeamSnapshotRollback> {
    store = std::move(rollback.store_before);
    return fail(std::move(text));
  };
  // Anything but an object would read as an empty snapshot and take every
  // team record away.
  if (!snapshot.is_object())
    return refuse("the snapshot's servers were not readable: the snapshot is not a JSON object");
  auto servers = read_member<std::vector<model::Server>>(snapshot, "servers");
  if (!servers) return refuse("the snapshot's servers were not readable: " + servers.error());
  auto auths = read_member<std::vector<model::Authentication>>(snapshot, "auths");
  if (!auths) return refuse("the snapshot's credentials were not readable: " + auths.error());
  auto secrets = read_member<std::map<std::string, std::string>>(snapshot, "secrets");
  if (!secrets) return refuse("the snapshot's credentials were not readable: " + secrets.error());

  const std::string& device = store.enrollment.deviceId;

  TakenServers servers_here = take_servers(store, *servers, device);
  TakenCredentials credentials = take_credentials(store, *auths, device, rollback);
  follow_references(*servers, credentials.auth_map, servers_here.server_map);
  std::map<std::string, std::string> granted = granted_by_local_id(*secrets, credentials.auth_map);

  std::vector<model::Server>& kept = servers_here.kept;
  std::vector<model::Authentication>& kept_auths = credentials.kept_auths;
  std::vector<model::Authentication>& taken = credentials.taken;
  for (auto& s : *servers) kept.push_back(std::move(s));
  for (auto& a : taken) kept_auths.push_back(std::move(a));
  store.servers = std::move(kept);
  store.auths = std::move(kept_auths);
  if (const json::Value* org = snapshot.find("org"); org && org->is_string()) store.org.name = org->as_string();

  if (auto read = read_previous_secrets(rollback, granted); !read) return refuse(read.error().text);
  if (auto written = write_granted(granted, rollback); !written) {
    std::string text = written.error().text;
    rollback_team_snapshot(store, std::move(rollback));
    return fail(std::move(text));
  }
  return rollback;
}

void remove_withdrawn_team_secrets(store::Store& store, TeamSnapshotRollback rollback) {
  IdSet remaining;
  for (const auto& a : store.auths)
    if (a.fromQuorvel) remaining.insert(a.id);
  for (const auto& id : rollback.team_auth_ids_before)
    // One the keyring keeps is used by nothing.
    if (!remaining.contains(id) && !reserved_entry(id)) (void)store::delete_secret(id);
}

void rollback_team_snapshot(store::Store& store, TeamSnapshotRollback rollback) {
  store = std::move(rollback.store_before);
  for (const auto& [name, value] : rollback.previous_secrets) restore_entry(name, value);
}

std::vector<std::string> remove_quorvel_servers(store::Store& store) {
  reconcile_team_entries(store);
  std::erase_if(store.servers, [](const model::Server& s) { return s.fromQuorvel; });
  IdSet used;
  for (const auto& s : store.servers)
    for (const auto& m : s.access)
      if (m.authId) used.insert(*m.authId);
  std::vector<std::string> removed;
  std::erase_if(store.auths, [&](const model::Authentication& a) {
    if (!a.fromQuorvel || used.contains(a.id)) return false;
    // The record goes; an entry name of the installation's own is not handed
    // out for deletion.
    if (!reserved_entry(a.id)) removed.push_back(a.id);
    return true;
  });
  return removed;
}

}  // namespace morvane::teamnet
