// The member commands, and the team network's one task at start-up.
#include <cstdio>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "store/secrets.hpp"
#include "teamnet/member.hpp"
#include "teamnet/member_parts.hpp"
#include "teamnet/teamnet.hpp"
#include "teamnet/wire.hpp"

namespace morvane::teamnet {

namespace {

const std::string kNull = "null";

// Entries of withdrawn records: one the keyring keeps is used by nothing.
void delete_entries(const std::vector<std::string>& names) {
  for (const auto& name : names) (void)store::delete_secret(name);
}

// The local account the joined member signs in as: the one of that name, or
// a new "member" account with this password. Answers its record.
Result<model::User> join_local_account(state::AppState& app, const std::string& name,
                                       const std::string& password, const VettedAccount& vetted) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<model::User> found;
    {
      auto store = app.store.lock();
      for (const auto& u : store->users)
        if (accounts::same_username(u.username, name)) {
          found = u;
          break;
        }
    }
    if (found) {
      // Verified already, unless the account appeared since.
      if (!(vetted.account && vetted.account->id == found->id) &&
          !accounts::verify_user_password(found->id, password))
        return fail(fmt::format(
            "A local account named \"{}\" already exists and this password does not match it. Sign in "
            "with that account's password instead.",
            found->username));
      return *found;
    }
    // The hash and its entry are written with no lock held, under a fresh id
    // nothing else knows; the account is listed after the name is looked up again.
    model::User user{.id = new_prefixed_id("user"), .username = name, .role = std::string(model::role_name(model::Role::member)), .addedAt = now_rfc3339()};
    std::string hashed = MV_TRY(accounts::hash_password(password));
    MV_CHECK(store::set_secret(accounts::password_entry(user.id), hashed));
    {
      auto store = app.store.lock();
      if (!accounts::username_taken(*store, name)) {
        store->users.push_back(user);
        // A failed save keeps the account in memory, its password entry with it.
        MV_CHECK(store::save_store(*store));
        return user;
      }
    }
    // No account was added: an entry the keyring keeps belongs to none.
    (void)store::delete_secret(accounts::password_entry(user.id));
  }
  return fail("a local account of that name is being made; try again");
}

}  // namespace

Result<std::string> cmd_enroll_member(state::AppState& app, std::string host, std::uint16_t port,
                                      std::string fingerprint, std::string code, std::string username,
                                      std::string password) {
  auto enrolled = MV_TRY(enroll_with_local_account(app, host, port, fingerprint, code, username, password));
  return json::to_text(enrolled);
}

Result<std::string> cmd_join_team(state::AppState& app, std::string host, std::uint16_t port,
                                  std::string fingerprint, std::string code, std::string username,
                                  std::string password) {
  // The gate does not stand before this command: a store held for recovery
  // is refused here, before an invitation is spent on a membership that
  // could not be saved.
  if (auto reason = app.store.read()->recovery_reason) return fail(*reason);
  const std::string trimmed(trim_white_space(username));
  auto vetted = MV_TRY(vet_local_account(app, trimmed, password));
  // Without a session the join may take nothing over: it makes the first
  // account of an empty installation, or signs in to an account whose
  // password was just proven. Anything else is an administrator's call.
  if (vetted.installation_has_users && !vetted.account && !(vetted.session && model::is_admin(*vetted.session)))
    return fail(
        "Sign in as an administrator to join a team with an account this installation does not have yet.");
  MV_CHECK(check_membership_replace(app, vetted));
  auto enrolled = MV_TRY(enroll_vetted(app, {host, port, fingerprint, code, username, password}));

  const std::string name = enrolled.username.empty() ? trimmed : enrolled.username;
  model::User user = MV_TRY(join_local_account(app, name, password, vetted));

  // Whatever the previous account had open ends with its sign-out.
  app.signed_in_user.lock()->reset();
  if (app.reset_after_store_replace) app.reset_after_store_replace(app);
  MV_CHECK(accounts::switch_signed_in_account(app, user.id));

  {
    auto store = app.store.lock();
    store->enrollment.ownerUserId = user.id;
    MV_CHECK(store::save_store(*store));
  }
  if (auto synced = sync_team_snapshot(app); !synced)
    logs::log_event(app, "team", model::Severity::warn, "Joined, but the first sync failed", synced.error());
  return json::to_text(user);
}

Result<std::string> cmd_sync_member(state::AppState& app) {
  auto synced = MV_TRY(sync_team_snapshot(app));
  return json::to_text(synced);
}

Result<std::string> cmd_leave_quorvel(state::AppState& app) {
  // The token goes first, whatever follows: once asked to leave, this
  // installation no longer reaches its host even if the store cannot be written.
  (void)store::delete_secret(kMemberTokenEntry);
  std::vector<std::string> withdrawn;
  {
    auto store = app.store.lock();
    withdrawn = remove_quorvel_servers(*store);
    store->enrollment = model::MemberEnrollment{};
    // The store file still names these credentials until a save succeeds, so
    // their entries are kept until then.
    MV_CHECK(store::save_store(*store));
  }
  delete_entries(withdrawn);
  return kNull;
}

void team_host_start_task(state::AppState& app) {
  bool expired = false;
  {
    auto store = app.store.lock();
    const model::MemberEnrollment& e = store->enrollment;
    expired = (!e.host.empty() || e.offlineFile) && !e.snapshotExpiresAt.empty() &&
              e.snapshotExpiresAt < now_rfc3339();
  }
  if (expired) {
    std::vector<std::string> withdrawn;
    Status saved;
    {
      auto store = app.store.lock();
      bool offline = store->enrollment.offlineFile;
      withdrawn = remove_quorvel_servers(*store);
      // An offline file is spent; a network membership stays, and its next
      // synchronisation fetches a whole snapshot.
      if (offline)
        store->enrollment = model::MemberEnrollment{};
      else
        store->enrollment.snapshotVersion.clear();
      saved = store::save_store(*store);
    }
    // Entries the store file still names are kept until a save drops them.
    if (saved)
      delete_entries(withdrawn);
    else
      std::fputs(fmt::format("teamnet: store save failed: {}\n", saved.error()).c_str(), stderr);
    logs::log_event(app, "team", model::Severity::warn, "Quorvel snapshot expired",
                    "This machine has not reached its Quorvel recently, so the servers it supplied were "
                    "removed. Sync to get them back.");
  }
  start_team_host_logged(app);
}

void start_team_host_logged(state::AppState& app) {
  auto started = start_team_server(app);
  if (!started)
    logs::log_event(app, "team", model::Severity::warn, "Team server could not start", started.error());
  else if (*started)
    logs::log_event(app, "team", model::Severity::info, "Team server listening", std::to_string(**started));
}

}  // namespace morvane::teamnet
