// The permission table: the command name picks a rule, most rules ask about
// one server, and whatever the table does not name is for administrators.
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "accounts/accounts.hpp"

namespace morvane::accounts {

namespace {

using model::TeamFeature;

constexpr std::string_view kAdminRequired = "administrator permission required";

enum class Rule {
  everyone,
  own_account,
  own_live_session,
  one_server,
  many_servers,
  feature_somewhere,
  local_workspace,
  membership,
  team_credential,
  team_server,
};

struct Entry {
  Rule rule;
  TeamFeature feature = TeamFeature::metrics;
  bool write = false;
};

const std::unordered_map<std::string_view, Entry>& rules() {
  static const std::unordered_map<std::string_view, Entry> table = [] {
    std::unordered_map<std::string_view, Entry> t;
    for (auto name :
         {"logout", "auth_state", "join_team", "list_auths", "list_servers", "get_current_user",
          "remember_session", "import_team_file", "member_status", "get_my_permissions",
          "unreadable_secrets", "ft_theme", "ft_layout", "ft_detach", "ft_server_close"})
      t.emplace(name, Entry{Rule::everyone});
    for (auto name : {"update_user_profile", "change_user_password"})
      t.emplace(name, Entry{Rule::own_account});
    for (auto name : {"write_terminal", "resize_terminal", "close_terminal", "upload_to_cwd",
                      "vnc_key", "vnc_pointer", "close_vnc", "rdp_key", "rdp_pointer", "close_rdp"})
      t.emplace(name, Entry{Rule::own_live_session});
    struct One {
      std::string_view name;
      TeamFeature feature;
      bool write;
    };
    constexpr One one[] = {
        {"poll_metrics", TeamFeature::metrics, false},
        {"run_ping_test", TeamFeature::metrics, false},
        {"open_terminal", TeamFeature::terminal, true},
        {"open_vnc", TeamFeature::terminal, true},
        {"open_rdp", TeamFeature::terminal, true},
        {"trust_rdp_certificate", TeamFeature::terminal, true},
        {"pending_rdp_certificates", TeamFeature::terminal, false},
        {"sftp_open", TeamFeature::files, false},
        {"sftp_list", TeamFeature::files, false},
        {"sftp_close", TeamFeature::files, false},
        {"sftp_download", TeamFeature::files, false},
        {"ft_server_attach", TeamFeature::files, false},
        {"sftp_mkdir", TeamFeature::files, true},
        {"sftp_upload", TeamFeature::files, true},
        {"sftp_rename", TeamFeature::files, true},
        {"sftp_remove", TeamFeature::files, true},
        {"run_db_test", TeamFeature::commands, true},
        {"run_load_test", TeamFeature::commands, true},
        {"scan_patches", TeamFeature::patch, false},
        {"list_patch_history", TeamFeature::patch, false},
        {"apply_patches", TeamFeature::patch, true},
    };
    for (const auto& o : one) t.emplace(o.name, Entry{Rule::one_server, o.feature, o.write});
    t.emplace("bulk_run", Entry{Rule::many_servers, TeamFeature::commands, true});
    t.emplace("list_log_events", Entry{Rule::feature_somewhere, TeamFeature::logs});
    t.emplace("list_patch_statuses", Entry{Rule::feature_somewhere, TeamFeature::patch});
    for (auto name : {"local_home", "local_list", "local_mkdir", "local_rename", "local_remove"})
      t.emplace(name, Entry{Rule::local_workspace, TeamFeature::files});
    for (auto name : {"sync_member", "leave_quorvel"}) t.emplace(name, Entry{Rule::membership});
    for (auto name : {"update_auth", "remove_auth"}) t.emplace(name, Entry{Rule::team_credential});
    for (auto name : {"update_server", "remove_server"}) t.emplace(name, Entry{Rule::team_server});
    return t;
  }();
  return table;
}

bool is_admin(const model::User& user) {
  return user.role == "admin";
}

Status admin_only(const model::User& user) {
  if (is_admin(user)) return {};
  return fail(std::string(kAdminRequired));
}

std::string_view feature_name(TeamFeature f) {
  return json::EnumNames<TeamFeature>::names[static_cast<std::size_t>(f)];
}

Status missing_feature(TeamFeature f) {
  return fail(fmt::format("permission required for feature: {}", feature_name(f)));
}

bool has_feature(const std::vector<TeamFeature>& features, TeamFeature f) {
  for (TeamFeature g : features)
    if (g == f) return true;
  return false;
}

bool level_satisfies(std::string_view level, bool write) {
  if (level == "write") return true;
  return level == "read" && !write;
}

template <class Rec>
const Rec* find_by_id(const std::vector<Rec>& list, std::string_view id) {
  for (const auto& rec : list)
    if (rec.id == id) return &rec;
  return nullptr;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return same_username(a, b);
}

Status team_server_access(const model::User& user, const store::Store& store, TeamFeature feature,
                          bool write, SysTime now) {
  constexpr std::string_view kExpired =
      "this team server snapshot is not authorized or has expired";
  const auto& m = store.enrollment;
  if (!is_device_owner(user, store)) return fail(std::string(kExpired));
  auto expires = parse_rfc3339(m.snapshotExpiresAt);
  if (!expires || !(*expires > now)) return fail(std::string(kExpired));
  if (!level_satisfies(m.accessLevel, write))
    return fail("you do not have permission to access this team server");
  if (!has_feature(m.features, feature)) return missing_feature(feature);
  return {};
}

Status own_server_access(const model::User& user, const store::Store& store,
                         std::string_view server_id, TeamFeature feature, bool write) {
  if (is_admin(user)) return {};
  const model::UserAccess* first = nullptr;
  bool granted = false;
  for (const auto& grant : store.user_access) {
    if (grant.userId != user.id) continue;
    if (!first) first = &grant;
    if (!level_satisfies(grant.level, write)) continue;
    for (const auto& id : grant.serverIds)
      if (id == server_id) granted = true;
    if (granted) break;
  }
  if (!granted) return fail("you do not have permission to access this server");
  if (!has_feature(first->features, feature)) return missing_feature(feature);
  return {};
}

Status bulk_access(const json::Value& args, const model::User& user, const store::Store& store,
                   SysTime now) {
  const json::Value* ids = args.is_object() ? args.find("serverIds") : nullptr;
  if (!ids || !ids->is_array()) return fail("serverIds is required");
  if (ids->as_array().empty()) return fail("at least one server is required");
  for (const auto& id : ids->as_array()) {
    if (!id.is_string()) return fail("serverIds must contain strings");
    if (auto ok =
            check_server_access(user, store, id.as_string(), TeamFeature::commands, true, now);
        !ok)
      return ok;
  }
  return {};
}

template <class Rec>
Status team_record_rule(const json::Value& args, const model::User& user,
                        const std::vector<Rec>& list, std::string_view refusal) {
  auto id = required_string_arg(args, "id");
  if (!id) return fail(id.error());
  // Any record of that id counts: the removal takes every one of them.
  if (std::any_of(list.begin(), list.end(),
                  [&](const Rec& rec) { return rec.id == *id && rec.fromQuorvel; }))
    return fail(std::string(refusal));
  return admin_only(user);
}

}  // namespace

bool server_exists(const store::Store& store, std::string_view id) {
  return find_by_id(store.servers, id) != nullptr;
}

Result<std::string> required_string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || !v->is_string()) return fail(fmt::format("{} is required", key));
  return v->as_string();
}

bool is_device_owner(const model::User& user, const store::Store& store) {
  const auto& m = store.enrollment;
  if (!trim_unicode(m.ownerUserId).empty()) return m.ownerUserId == user.id;
  if (!m.offlineFile && !m.deviceId.empty()) return ascii_iequal(m.username, user.username);
  return false;
}

Status check_server_access(const model::User& user, const store::Store& store,
                           std::string_view server_id, TeamFeature feature, bool write,
                           SysTime now) {
  const model::Server* server = find_by_id(store.servers, server_id);
  if (!server) return fail("server not found");
  if (server->fromQuorvel)
    return team_server_access(user, store, feature, write, now);
  return own_server_access(user, store, server_id, feature, write);
}

// The same answers as check_server_access for every server, in one pass: the
// gate runs this before list commands, under the store lock.
std::vector<std::string> servers_with_feature(const model::User& user, const store::Store& store,
                                              TeamFeature feature, SysTime now) {
  const bool team_ok = bool(team_server_access(user, store, feature, false, now));
  const bool admin = is_admin(user);
  const model::UserAccess* first = nullptr;
  std::unordered_set<std::string_view> granted;
  for (const auto& grant : store.user_access) {
    if (grant.userId != user.id) continue;
    if (!first) first = &grant;
    if (level_satisfies(grant.level, false))
      for (const auto& id : grant.serverIds) granted.insert(id);
  }
  const bool own_feature = admin || (first && has_feature(first->features, feature));
  // An id names the first server that carries it.
  std::unordered_map<std::string_view, bool> team_by_id;
  for (const auto& server : store.servers) team_by_id.try_emplace(server.id, server.fromQuorvel);
  std::vector<std::string> ids;
  for (const auto& server : store.servers) {
    std::string_view id = server.id;
    bool allowed = team_by_id.at(id) ? team_ok : own_feature && (admin || granted.contains(id));
    if (allowed) ids.emplace_back(id);
  }
  return ids;
}

Status check_command_permission(std::string_view command, const json::Value& args,
                                const model::User& user, const store::Store& store,
                                const SessionOwners& session_owners, SysTime now) {
  const auto& table = rules();
  auto it = table.find(command);
  if (it == table.end()) return admin_only(user);
  const Entry& e = it->second;
  switch (e.rule) {
    case Rule::everyone:
      return {};
    case Rule::own_account: {
      auto id = required_string_arg(args, "id");
      if (!id) return fail(id.error());
      if (*id != user.id) return fail("you may change only your own account");
      return {};
    }
    case Rule::own_live_session: {
      auto session = required_string_arg(args, "sessionId");
      if (!session) return fail(session.error());
      auto owner = session_owners.find(*session);
      if (owner == session_owners.end()) return fail("remote session not found");
      if (owner->second.user_id != user.id)
        return fail("this terminal belongs to another signed-in user");
      return check_server_access(user, store, owner->second.server_id, TeamFeature::terminal, true,
                                 now);
    }
    case Rule::one_server: {
      auto server = required_string_arg(args, "serverId");
      if (!server) return fail(server.error());
      return check_server_access(user, store, *server, e.feature, e.write, now);
    }
    case Rule::many_servers:
      return bulk_access(args, user, store, now);
    case Rule::feature_somewhere:
      if (is_admin(user) || !servers_with_feature(user, store, e.feature, now).empty()) return {};
      return missing_feature(e.feature);
    case Rule::local_workspace:
      if (is_admin(user) || !servers_with_feature(user, store, e.feature, now).empty()) return {};
      return fail("Files permission is required for the local workspace");
    case Rule::membership:
      if (is_device_owner(user, store)) return {};
      return admin_only(user);
    case Rule::team_credential:
      return team_record_rule(args, user, store.auths,
                              "Team credentials are managed by the team administrator.");
    case Rule::team_server:
      return team_record_rule(
          args, user, store.servers,
          "Team server metadata is managed by its administrator; synchronize or leave the team.");
  }
  return admin_only(user);
}

Result<std::vector<model::ServerPermissions>> get_my_permissions(state::AppState& app) {
  auto account = require_session_account(app);
  if (!account) return fail(account.error());
  const model::User& user = *account;
  SysTime at = now();
  const SessionOwners no_sessions;
  struct Probe {
    std::string_view command;
    TeamFeature feature;
  };
  constexpr Probe probes[] = {{"poll_metrics", TeamFeature::metrics},
                              {"open_terminal", TeamFeature::terminal},
                              {"sftp_open", TeamFeature::files},
                              {"run_load_test", TeamFeature::commands},
                              {"scan_patches", TeamFeature::patch}};
  std::vector<model::ServerPermissions> out;
  auto store = app.store.lock();
  for (const auto& server : store->servers) {
    const std::string& id = server.id;
    json::Value args = json::Value::object();
    args.set("serverId", id);
    auto allowed = [&](std::string_view command) {
      return bool(check_command_permission(command, args, user, *store, no_sessions, at));
    };
    model::ServerPermissions p{id, {}, false};
    for (const auto& probe : probes)
      if (allowed(probe.command)) p.features.push_back(probe.feature);
    if (check_server_access(user, *store, id, TeamFeature::logs, false, at))
      p.features.push_back(TeamFeature::logs);
    if (p.features.empty()) continue;
    p.writable = allowed("sftp_upload") || allowed("open_terminal");
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace morvane::accounts
