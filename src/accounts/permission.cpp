// The permission rules: a command declares one, most ask about one server, and
// a command that declares none is for administrators.
#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "state/invocation.hpp"
#include "store/index.hpp"
#include "store/store.hpp"

namespace morvane::accounts {

namespace {

using model::TeamFeature;

constexpr std::string_view kAdminRequired = "administrator permission required";

using state::Rule;

using model::is_admin;

// Also the fallback of the other rules, so an administrator gets through wherever a rule ends
// here.
Status admin_only(const model::User& user) {
  if (is_admin(user)) return {};
  return fail(std::string(kAdminRequired));
}

// The enumerator's value is the index into the JSON names, so the names must stay in the order of
// the enumerators.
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

// Write level covers reading too and read level covers reading only; any other text grants
// nothing.
bool level_satisfies(std::string_view level, bool write) {
  if (level == "write") return true;
  return level == "read" && !write;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return same_username(a, b);
}

// Access to a team server rests on the enrollment alone. No server id is taken, so one answer
// holds for all team servers, and servers_allowed relies on that. Being an administrator gives no
// shortcut here.
Status team_server_access(const model::User& user, const store::Store& store, TeamFeature feature,
                          bool write, SysTime now) {
  constexpr std::string_view kExpired =
      "this team server snapshot is not authorized or has expired";
  const auto& m = store.enrollment;
  if (!is_device_owner(user, store)) return fail(std::string(kExpired));
  // A time that does not parse counts as expired, and so does one equal to `now`.
  auto expires = parse_rfc3339(m.snapshotExpiresAt);
  if (!expires || !(*expires > now)) return fail(std::string(kExpired));
  if (!level_satisfies(m.accessLevel, write))
    return fail("you do not have permission to access this team server");
  if (!has_feature(m.features, feature)) return missing_feature(feature);
  return {};
}

// The level and the server must be met by the same grant, but the features are read from the
// user's first grant in store order. If the first gives read on A with files and the second gives
// write on B, writing files on B passes: the second covers B, the first lists files.
// servers_allowed has to follow the same rule.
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

// The arguments as the rules read them: the tree, and the text of the
// members too large to be in it (state::parse_args); a key is in one or none.
struct RuleArgs {
  const json::Value& tree;
  const state::LargeArgs* large;
  const json::Value* member(std::string_view key) const { return tree.is_object() ? tree.find(key) : nullptr; }
  const std::string_view* text(std::string_view key) const { return large ? large->find(key) : nullptr; }
};

// The large text is still JSON source, with quotes and escapes, so it is decoded before use. A
// value of another type gets the same refusal as a missing one.
Result<std::string> string_arg(const RuleArgs& args, std::string_view key) {
  if (const std::string_view* text = args.text(key)) {
    if (text->starts_with('"'))
      if (auto s = json::from_text<std::string>(*text)) return std::move(*s);
    return fail(fmt::format("{} is required", key));
  }
  const json::Value* v = args.member(key);
  if (!v || !v->is_string()) return fail(fmt::format("{} is required", key));
  return v->as_string();
}

// The ids of a large member are read one at a time from its text, in order,
// with the same answers as from the tree: no tree of thousands of ids.
Status bulk_access_text(std::string_view text, const model::User& user, const store::Store& store,
                        SysTime now) {
  json::TextReader r(text);
  try {
    if (r.peek_ws() != '[') return fail("serverIds is required");
    r.enter();
    r.eat();
    // The length is not known beforehand, so `any` records whether an element was seen: an empty
    // list must be refused, not pass for want of a server to check.
    bool first = true, any = false;
    while (r.next_element(first)) {
      any = true;
      if (r.peek_ws() != '"') return fail("serverIds must contain strings");
      std::string id = r.parse_string();
      if (auto ok = check_server_access(user, store, id, TeamFeature::commands, true, now); !ok) return ok;
    }
    if (!any) return fail("at least one server is required");
  } catch (json::DecodeError&) {
    return fail("serverIds is required");  // not met: the text was checked whole
  }
  return {};
}

// Each id must pass for commands at write level, and the first refusal ends the check, so one
// forbidden server refuses the whole request. Without the test for an empty list the loop would
// run zero times and permit the command.
Status bulk_access(const RuleArgs& args, const model::User& user, const store::Store& store,
                   SysTime now) {
  if (const std::string_view* text = args.text("serverIds")) return bulk_access_text(*text, user, store, now);
  const json::Value* ids = args.member("serverIds");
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

// The refusal comes before the administrator test, so it binds administrators too. An id that
// matches no record goes on to that test and is not reported as unknown here.
template <class Rec>
Status team_record_rule(const RuleArgs& args, const model::User& user,
                        const std::vector<Rec>& list, std::string_view refusal) {
  auto id = MV_TRY(string_arg(args, "id"));
  // Any record of that id counts: the removal takes every one of them.
  if (std::any_of(list.begin(), list.end(),
                  [&](const Rec& rec) { return rec.id == id && rec.fromQuorvel; }))
    return fail(std::string(refusal));
  return admin_only(user);
}

}  // namespace

bool server_exists(const store::Store& store, std::string_view id) {
  return store::find_server(store, id) != nullptr;
}

Result<std::string> required_string_arg(const json::Value& args, std::string_view key) {
  return string_arg(RuleArgs{args, nullptr}, key);
}

// A recorded owner id decides alone and is compared exactly. Only when it is blank does the
// username count, and then only for an enrollment with a device id and no offline file.
bool is_device_owner(const model::User& user, const store::Store& store) {
  const auto& m = store.enrollment;
  if (!trim_unicode(m.ownerUserId).empty()) return m.ownerUserId == user.id;
  if (!m.offlineFile && !m.deviceId.empty()) return ascii_iequal(m.username, user.username);
  return false;
}

// The server's record decides which set of rules applies. An unknown id fails as not_found before
// the user is looked at, for administrators as well.
Status check_server_access(const model::User& user, const store::Store& store,
                           std::string_view server_id, TeamFeature feature, bool write,
                           SysTime now) {
  const model::Server* server = store::find_server(store, server_id);
  if (!server) return fail(ErrorKind::not_found, "server not found");
  if (server->fromQuorvel)
    return team_server_access(user, store, feature, write, now);
  return own_server_access(user, store, server_id, feature, write);
}

namespace {
// For each server of the store, in order, whether `user` may read one of
// `features` on it: the answers of check_server_access, in one pass.
std::vector<char> servers_allowed(const model::User& user, const store::Store& store,
                                  std::span<const TeamFeature> features, SysTime now) {
  const bool team_ok = std::any_of(features.begin(), features.end(), [&](TeamFeature f) {
    return bool(team_server_access(user, store, f, false, now));
  });
  const bool admin = is_admin(user);
  const model::UserAccess* first = nullptr;
  // The views point into the store's strings, so the store must not change while the set is in
  // use.
  std::unordered_set<std::string_view> granted;
  for (const auto& grant : store.user_access) {
    if (grant.userId != user.id) continue;
    if (!first) first = &grant;
    if (level_satisfies(grant.level, false))
      for (const auto& id : grant.serverIds) granted.insert(id);
  }
  // Features come from the first grant while `granted` gathers ids from each grant that allows
  // reading, as in own_server_access. An administrator needs neither, so a null `first` is not
  // read.
  const bool own_feature =
      admin || (first && std::any_of(features.begin(), features.end(), [&](TeamFeature f) {
                  return has_feature(first->features, f);
                }));
  // An id names the first server that carries it.
  std::unordered_map<std::string_view, bool> team_by_id;
  team_by_id.reserve(store.servers.size());
  for (const auto& server : store.servers) team_by_id.try_emplace(server.id, server.fromQuorvel);
  std::vector<char> allowed;
  allowed.reserve(store.servers.size());
  for (const auto& server : store.servers) {
    std::string_view id = server.id;
    // With two servers of id s1, the first from the team and the second not, both positions get
    // team_ok, because the map kept the first.
    allowed.push_back(team_by_id.at(id) ? team_ok : own_feature && (admin || granted.contains(id)));
  }
  return allowed;
}
}  // namespace

// The gate runs this before list commands, under the store lock.
std::vector<std::string> servers_with_feature(const model::User& user, const store::Store& store,
                                              TeamFeature feature, SysTime now) {
  const TeamFeature one[] = {feature};
  const std::vector<char> allowed = servers_allowed(user, store, one, now);
  std::vector<std::string> ids;
  // `allowed` runs parallel to store.servers: position i is the same server in both.
  for (std::size_t i = 0; i < allowed.size(); ++i)
    if (allowed[i]) ids.push_back(store.servers[i].id);
  return ids;
}

// The pointers lead into store.servers, so they stay good only while the caller keeps that vector
// alive and unchanged.
std::vector<const model::Server*> servers_with_any_feature(const model::User& user,
                                                           const store::Store& store, SysTime now) {
  std::array<TeamFeature, json::EnumNames<TeamFeature>::names.size()> all{};
  // Casting 0 up to the number of names yields all features only if the enumerators are numbered
  // from 0 without gaps.
  for (std::size_t f = 0; f < all.size(); ++f) all[f] = TeamFeature(f);
  const std::vector<char> allowed = servers_allowed(user, store, all, now);
  std::vector<const model::Server*> out;
  out.reserve(allowed.size());
  for (std::size_t i = 0; i < allowed.size(); ++i)
    if (allowed[i]) out.push_back(&store.servers[i]);
  return out;
}

// Takes no lock itself: the store and the session owners must hold still during the call. Of the
// rules, one_server uses both e.feature and e.write; the two that look for a feature on some
// server test reading, whatever e.write says.
Status check_permission(const state::Permission& e, const json::Value& tree,
                        const model::User& user, const store::Store& store,
                        const SessionOwners& session_owners, SysTime now, const state::LargeArgs* large) {
  const RuleArgs args{tree, large};
  switch (e.rule) {
    case Rule::admin:
      return admin_only(user);
    case Rule::everyone:
      return {};
    case Rule::own_account: {
      auto id = MV_TRY(string_arg(args, "id"));
      if (id != user.id) return fail("you may change only your own account");
      return {};
    }
    // Owning the session is not enough: access to its server is checked again on each call, so a
    // grant withdrawn after the opening takes effect. The server id comes from the owner record,
    // not from the arguments.
    case Rule::own_live_session: {
      auto session = string_arg(args, "sessionId");
      if (!session) return fail(session.error());
      auto owner = session_owners.find(*session);
      if (owner == session_owners.end()) return fail("remote session not found");
      if (owner->second.user_id != user.id)
        return fail("this terminal belongs to another signed-in user");
      return check_server_access(user, store, owner->second.server_id, TeamFeature::terminal, true,
                                 now);
    }
    case Rule::one_server: {
      auto server = MV_TRY(string_arg(args, "serverId"));
      return check_server_access(user, store, server, e.feature, e.write, now);
    }
    case Rule::many_servers:
      return bulk_access(args, user, store, now);
    // An administrator passes even when the store holds no server and the list would be empty.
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
  // Reached only by a rule value the switch does not name, which is then held to administrators
  // instead of being let through.
  return admin_only(user);
}

// The answers come from check_server_access, which also guards the commands, so the report and the
// gate agree. A server on which no feature is allowed is left out.
Result<std::vector<model::ServerPermissions>> get_my_permissions(state::AppState& app) {
  // This call reads the store itself, so it has to be over before the store is locked below. The
  // account is a copy and needs no lock afterwards.
  auto account = MV_TRY(require_session_account(app));
  const model::User& user = account;
  // One instant serves all probes, so an expiry cannot fall between two servers of the same
  // report.
  SysTime at = now();
  // What the one-server commands of each feature would allow: metrics to
  // read, terminal and commands to write, files and patch to read.
  struct Probe {
    TeamFeature feature;
    bool write;
  };
  constexpr Probe probes[] = {{TeamFeature::metrics, false},
                              {TeamFeature::terminal, true},
                              {TeamFeature::files, false},
                              {TeamFeature::commands, true},
                              {TeamFeature::patch, false}};
  std::vector<model::ServerPermissions> out;
  auto store = app.store.lock();
  for (const auto& server : store->servers) {
    const std::string& id = server.id;
    auto allowed = [&](TeamFeature f, bool write) {
      return bool(check_server_access(user, *store, id, f, write, at));
    };
    model::ServerPermissions p{id, {}, false};
    // For a user with a read grant listing files and terminal on an own server, only files is
    // added: the terminal probe asks for write. `writable` then stays false and terminalRefused
    // carries the refusal of the level.
    for (const auto& probe : probes)
      if (allowed(probe.feature, probe.write)) p.features.push_back(probe.feature);
    if (allowed(TeamFeature::logs, false)) p.features.push_back(TeamFeature::logs);
    if (p.features.empty()) continue;
    // Uploading files or opening a terminal.
    p.writable = allowed(TeamFeature::files, true) || allowed(TeamFeature::terminal, true);
    if (auto terminal = check_server_access(user, *store, id, TeamFeature::terminal, true, at); !terminal)
      p.terminalRefused = terminal.error();
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace morvane::accounts
