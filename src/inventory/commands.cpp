// The inventory and vault commands. A command that changes the store holds
// its lock from the lookup through the save and writes its event after.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "inventory/inventory.hpp"
#include "logs/logs.hpp"
#include "model/credentials.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "state/command.hpp"
#include "state/sessions.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::inventory {

namespace {

using model::TeamFeature;

const std::string kNull = "null";

using model::is_admin;

model::EventMeta meta(std::string_view key, const std::string& id) {
  return {{std::string(key), json::Value(id)}};
}

std::string auth_body(const model::Authentication& a) {
  return fmt::format("{} ({})", a.name, a.kind);
}

// Secrets count as blank by Unicode white space, as the vault page's own
// check does.
bool blank_secret(std::string_view s) {
  return accounts::trim_unicode(s).empty();
}

}  // namespace

std::vector<std::string> visible_auth_ids(const model::User& user, const store::Store& store,
                                          SysTime now) {
  // Write access implies read access: the read pass keeps the write checks to
  // the servers the user can reach at all.
  std::unordered_set<std::string> admitted;
  for (auto& id : accounts::servers_with_feature(user, store, TeamFeature::terminal, now))
    if (!admitted.contains(id) &&
        accounts::check_server_access(user, store, id, TeamFeature::terminal, true, now))
      admitted.insert(std::move(id));
  std::vector<std::string> ids;
  for (const auto& server : store.servers) {
    if (!admitted.contains(server.id)) continue;
    for (const auto& method : server.access)
      if (method.authId && std::find(ids.begin(), ids.end(), *method.authId) == ids.end())
        ids.push_back(*method.authId);
  }
  return ids;
}

// ---- servers ---------------------------------------------------------------

Result<std::string> cmd_list_servers(state::AppState& app) {
  auto account = MV_TRY(accounts::require_session_account(app));
  auto store = app.store.read();
  return json::list_text(accounts::servers_with_any_feature(account, *store, now()));
}

// A shell's own thread writes the list while that takes well under a
// millisecond; a fleet's list goes to the pool, so that the shell's other
// connections do not wait behind it.
bool list_servers_is_quick(const store::Store& store) { return store.servers.size() <= 200; }

Result<std::string> cmd_add_server(state::AppState& app, model::ServerInput in) {
  model::Server server{.id = new_prefixed_id("srv"),
                       .name = std::move(in.name),
                       .host = std::move(in.host),
                       .tags = std::move(in.tags),
                       .group = std::move(in.group),
                       .os = std::move(in.os),
                       .source = std::move(in.source),
                       .isSandbox = in.isSandbox,
                       .access = std::move(in.access),
                       .metricSource = std::move(in.metricSource),
                       .pollIntervalSec = in.pollIntervalSec,
                       .status = "unknown",
                       .cloudProvider = std::move(in.cloudProvider),
                       .instanceType = std::move(in.instanceType),
                       .patchIntervalHours = in.patchIntervalHours,
                       .sourceIntegrationId = std::move(in.sourceIntegrationId),
                       .sourceVmid = in.sourceVmid,
                       .sourceNode = std::move(in.sourceNode),
                       .jumpServerId = std::move(in.jumpServerId),
                       .fromQuorvel = false,
                       .dbEngine = std::move(in.dbEngine),
                       .notes = {}};
  {
    auto store = app.store.lock();
    store->servers.push_back(server);
    MV_CHECK(store::save_store(*store));
  }
  logs::log_event(app, "server", model::Severity::info, "Server added", server.name, meta("serverId", server.id));
  return json::to_text(server);
}

namespace {
// A server's text at its size: a server may hold megabytes of notes, and a
// text grown by doubling holds its old and new copies at once. Measured in
// pieces first, then written once into a text of that size.
std::string server_text(const model::Server& server) {
  std::size_t size = 0;
  std::string piece;
  {
    json::Writer measure(piece, json::Layout::compact);
    measure.flush_every(1 << 20, [&](std::string& done) {
      size += done.size();
      done.clear();
    });
    json::Codec<model::Server>::write(measure, server);
  }
  size += piece.size();
  std::string().swap(piece);
  std::string out;
  out.reserve(size);
  json::write_to(out, server);
  return out;
}
}  // namespace

Result<std::string> cmd_update_server(state::AppState& app, std::string id, json::Patch patch) {
  auto store = app.store.lock();
  model::Server* server = model::find_by_id(store->servers, id);
  if (!server) return fail(ErrorKind::not_found, "server not found");
  auto changed = MV_TRY(model::apply_server_patch(*server, std::move(patch)));
  *server = std::move(changed);
  // Saved before its answer is made: the save's pieces and the answer are
  // each as large as the server, and need not be held at once.
  MV_CHECK(store::save_store(*store));
  return server_text(*server);
}

Result<std::string> cmd_remove_server(state::AppState& app, std::string id) {
  std::string body = id;
  {
    auto store = app.store.lock();
    auto& servers = store->servers;
    if (const auto* s = model::find_by_id(servers, id)) body = s->name;
    std::erase_if(servers, [&](const model::Server& s) { return s.id == id; });
    for (auto& s : servers)
      if (s.jumpServerId == id) s.jumpServerId.reset();
    MV_CHECK(store::save_store(*store));
  }
  // Its file session can no longer be closed by server id (the gate knows no
  // such server any more), so it goes with the server.
  (void)state::take_session(app, state::SessionKind::sftp, id);
  logs::log_event(app, "server", model::Severity::info, "Server removed", body, meta("serverId", id));
  return kNull;
}

// ---- the vault -------------------------------------------------------------

Result<std::string> cmd_list_auths(state::AppState& app) {
  auto account = MV_TRY(accounts::require_session_account(app));
  auto store = app.store.read();
  if (is_admin(account)) return json::to_text(store->auths);
  auto ids = visible_auth_ids(account, *store, now());
  std::vector<const model::Authentication*> out;
  for (const auto& a : store->auths)
    if (std::find(ids.begin(), ids.end(), a.id) != ids.end()) out.push_back(&a);
  return json::list_text(out);
}

Result<std::string> cmd_add_auth(state::AppState& app, model::AuthInput in) {
  model::Authentication auth{new_prefixed_id("auth"), std::move(in.name), std::move(in.kind),
                             std::move(in.hint),      now_rfc3339(),      false};
  // The secret first: a listed credential always has one.
  MV_CHECK(store::set_secret(auth.id, in.secret));
  {
    auto store = app.store.lock();
    store->auths.push_back(auth);
    MV_CHECK(store::save_store(*store));
  }
  logs::log_event(app, "team", model::Severity::info, "Authentication added", auth_body(auth),
                  meta("authId", auth.id));
  return json::to_text(auth);
}

Result<std::string> cmd_update_auth(state::AppState& app, std::string id, model::AuthInput patch) {
  model::Authentication changed;
  std::lock_guard credentials(app.credential_changes);
  auto known = [&](const store::Store& s) {
    return std::any_of(s.auths.begin(), s.auths.end(),
                       [&](const model::Authentication& a) { return a.id == id; });
  };
  if (!known(*app.store.lock())) return fail("authentication not found");
  // The new secret goes in before the record changes, so a refused write
  // leaves the credential exactly as it was rather than relabelled over its
  // old secret. The store lock is not held across the credential store; the
  // credential lock keeps a removal from coming in between.
  if (!blank_secret(patch.secret)) MV_CHECK(store::set_secret(id, patch.secret));
  {
    auto store = app.store.lock();
    auto it = std::find_if(store->auths.begin(), store->auths.end(),
                           [&](const model::Authentication& a) { return a.id == id; });
    if (it == store->auths.end()) return fail("authentication not found");
    it->name = std::move(patch.name);
    it->kind = std::move(patch.kind);
    it->hint = std::move(patch.hint);
    changed = *it;
    MV_CHECK(store::save_store(*store));
  }
  logs::log_event(app, "team", model::Severity::info, "Authentication updated", auth_body(changed),
                  meta("authId", id));
  return json::to_text(changed);
}

Result<std::string> cmd_remove_auth(state::AppState& app, std::string id) {
  std::lock_guard credentials(app.credential_changes);
  // A secret the keyring could not delete would outlive its record unseen;
  // the record stays until both can go.
  if (auto deleted = store::delete_secret(id); !deleted)
    return fail(fmt::format("could not delete the credential's secret, so the credential was kept: {}",
                            deleted.error()));
  std::string body = id;
  {
    auto store = app.store.lock();
    auto& auths = store->auths;
    auto it = std::find_if(auths.begin(), auths.end(),
                           [&](const model::Authentication& a) { return a.id == id; });
    if (it != auths.end()) body = it->name;
    std::erase_if(auths, [&](const model::Authentication& a) { return a.id == id; });
    MV_CHECK(store::save_store(*store));
  }
  logs::log_event(app, "team", model::Severity::info, "Authentication removed", body, meta("authId", id));
  return kNull;
}

Result<std::string> cmd_unreadable_secrets(state::AppState& app) {
  auto account = MV_TRY(accounts::require_session_account(app));
  // The names to try are copied under the store lock; the credential store,
  // which may stall for seconds, is read after it is released.
  std::vector<std::string> candidates;
  {
    auto store = app.store.read();
    const bool admin = is_admin(account);
    std::vector<std::string> visible;
    if (!admin) visible = visible_auth_ids(account, *store, now());
    for (const auto& a : store->auths)
      if (admin || std::find(visible.begin(), visible.end(), a.id) != visible.end())
        candidates.push_back(a.id);
    if (admin)
      for (const auto& i : store->integrations)
        if (model::is_connected(i)) candidates.push_back(i.id);
  }
  return json::to_text(store::unreadable_secrets(candidates));
}

Result<CloudflareCredential> cloudflare_credential(state::AppState& app) {
  std::optional<std::string> id;
  {
    auto store = app.store.lock();
    for (const auto& a : store->auths)
      if (model::credential_kind_of(a) == model::CredentialKind::cf_token) {
        id = a.id;
        break;
      }
  }
  if (!id) return fail("No Cloudflare token configured — add one under Authentications");
  // The credential store may block; the store lock is released by now.
  auto secret = MV_TRY(store::get_secret(*id));
  return CloudflareCredential{std::move(*id), std::move(secret)};
}

Result<std::string> cloudflare_token(state::AppState& app) {
  auto credential = MV_TRY(cloudflare_credential(app));
  return std::move(credential.token);
}

// ---- integrations ----------------------------------------------------------

Result<std::string> cmd_list_integrations(state::AppState& app) {
  return json::to_text(app.store.read()->integrations);
}

}  // namespace morvane::inventory

namespace morvane::inventory {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

const state::Command kCommands[] = {
    {"add_auth", run<&cmd_add_auth>, admin, {"input"}},
    {"add_server", run<&cmd_add_server>, admin, {"input"}, {}, returns<model::Server>},
    {"connect_integration", run<&cmd_connect_integration>, admin, {"kind", "config"}, {},
     returns<model::Integration>},
    {"disconnect_integration", run<&cmd_disconnect_integration>, admin, {"id"}},
    {"list_auths", run<&cmd_list_auths>, everyone, {}, {.reads = true}, returns<std::vector<model::Authentication>>},
    {"list_integrations", run<&cmd_list_integrations>, admin, {}, {.reads = true}, returns<std::vector<model::Integration>>},
    {"list_servers", run<&cmd_list_servers>, everyone, {}, {.reads = true, .reads_in_place = list_servers_is_quick},
     returns<std::vector<model::Server>>},
    {"remove_auth", run<&cmd_remove_auth>, team_credential, {"id"}},
    {"remove_server", run<&cmd_remove_server>, team_server, {"id"}},
    {"test_ai_connection", run<&cmd_test_ai_connection>, admin, {"integrationId"}, {}, returns<std::string>},
    {"unreadable_secrets", run<&cmd_unreadable_secrets>, everyone},
    {"update_auth", run<&cmd_update_auth>, team_credential, {"id", "patch"}},
    {"update_server", run<&cmd_update_server>, team_server, {"id", "patch"}, {}, returns<model::Server>},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::inventory
