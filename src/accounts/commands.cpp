/*
 * Answers the account commands: signing in and out, registering, managing users and their grants,
 * and editing the organization profile. A table at the end ties each command name to its function,
 * the right it needs and its argument names. The functions share two separately locked parts of
 * the application state, the store and the signed-in id. Password work is slow and runs outside
 * the store lock, so making an account goes check, write password, lock, check again, save.
 * Passwords sit in the credential store under an entry named from the user id, apart from the user
 * list, and the two have to be kept in step by hand.
 */
#include "accounts/commands.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "state/command.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::accounts {

namespace {


// The JSON reply of a command that succeeded with nothing to return, and of a lookup that found
// nobody.
const std::string kNull = "null";

constexpr auto kFailedLoginDelay = std::chrono::seconds(1);

model::EventMeta user_meta(const std::string& id) {
  return {{"userId", json::Value(id)}};
}

// Copies the id out under a shared lock that ends with the statement, so callers can go on to lock
// the store without holding both.
std::optional<std::string> signed_in_id(state::AppState& app) {
  return *app.signed_in_user.read();
}

// The password entry of an account about to be made, written before the
// account is listed so that a listed user always has a password. The hash and
// the credential store are slow: this runs with no lock held, and the entry's
// name is the fresh id, which nothing else knows yet.
Status write_new_password(const std::string& user_id, std::string_view password) {
  // A failed hash returns here, before the credential store is touched.
  auto hashed = MV_TRY(hash_password(password));
  return store::set_secret(password_entry(user_id), hashed);
}

// Undoes a new account after a check or a save failed under the store lock:
// the caller lets the lock go and then drops the password entry.
void unlist_new_account(store::Store& store, const std::string& id) {
  // Must run under the same lock that appended the account, while it is still the last element.
  // When the second check failed before the append, the id does not match and nothing is removed.
  if (!store.users.empty() && store.users.back().id == id) store.users.pop_back();
}

// The result is dropped because the caller already has the error that it will report.
void drop_new_password(const std::string& id) {
  (void)store::delete_secret(password_entry(id));
}

// Tells which features a read-only grant may not carry; accounts_cmd_set_user_access runs it over
// the requested list.
bool read_only_forbidden(model::TeamFeature f) {
  return f == model::TeamFeature::terminal || f == model::TeamFeature::commands ||
         f == model::TeamFeature::patch;
}

}  // namespace

// Copies the account out of the store, checks the password with no lock held, then either refuses
// after a pause or switches the signed-in account.
Reply accounts_cmd_login(state::AppState& st, std::string username, std::string password) {
  std::optional<model::User> found;
  {
    auto store = st.store.lock();
    for (const auto& u : store->users)
      if (same_username(u.username, username)) {
        // A copy, not a pointer: the list may change once the lock is gone, and the hash runs
        // after that.
        found = u;
        break;
      }
  }
  // An unknown name costs what a wrong password costs.
  Result<bool> matched =
      found ? check_user_password(found->id, password) : check_unknown_user_password(password);
  // An error means the password could not be checked at all, which differs from a wrong one: it is
  // reported at once, with no pause and no "Login failed" event.
  if (!matched) return Reply(fail(matched.error()));
  if (!*matched) {
    // The second's pause before the refusal is a timer: a crowd of wrong
    // guesses holds no threads while it waits.
    auto refuse = [&st, username] {
      // Runs after the pause, possibly when the command has long returned, which is why the name
      // is captured by value.
      logs::log_event(st, "team", model::Severity::warn, "Login failed", username);
      return Reply(fail("invalid username or password"));
    };
    // Empty when this call cannot be answered later; then the calling thread has to sleep out the
    // pause itself.
    auto finish = state::answer_later();
    if (!finish) {
      clock::sleep_for(kFailedLoginDelay);
      return refuse();
    }
    // The handle moves into the timer's function, which logs the failure and delivers the refusal
    // a second from now. The value returned below only says that the answer is still to come.
    st.runtime.after(kFailedLoginDelay, [finish = std::move(*finish), refuse] { finish(refuse()); });
    return state::answered_later();
  }
  // Comes before the event and the sync, so a switch that fails is not logged as a successful
  // login.
  MV_CHECK(switch_signed_in_account(st, found->id));
  logs::log_event(st, "team", model::Severity::info, "Login succeeded", found->username, user_meta(found->id));
  organization_sync_task(st);
  return json::to_text(*found);
}

Reply accounts_cmd_logout(state::AppState& st) {
  std::optional<std::string> id;
  // Takes the id and clears it in one locked step. Of two logouts at once, one gets the id and
  // logs the event, the other finds it empty.
  std::swap(id, *st.signed_in_user.lock());
  // The result is kept for the end: a remembered session that cannot be deleted must not stop the
  // live sessions from closing.
  Status forgot = forget_remembered_session();
  close_live_sessions(st);
  if (id) {
    // The id stands in for the name when the account is no longer in the store.
    std::string name = *id;
    {
      auto store = st.store.lock();
      if (const model::User* u = find_user(*store, *id)) name = u->username;
    }
    logs::log_event(st, "team", model::Severity::info, "Logout", name);
  }
  // By now the person is signed out in memory; the error only tells that the remembered session
  // could not be forgotten.
  if (!forgot) return fail(forgot.error());
  return kNull;
}

Reply accounts_cmd_auth_state(state::AppState& st) {
  auto id = signed_in_id(st);
  model::AuthState state;
  {
    // Shared: every page asks, and none of them changes anything.
    auto store = st.store.read();
    // While a recovery reason is set, its text is the whole answer and no state is reported.
    if (store->recovery_reason) return fail(*store->recovery_reason);
    if (id)
      if (const model::User* u = find_user(*store, *id)) state.currentUser = *u;
    // The trimmed view points into the store, so it is copied while the lock is held. A name of
    // blanks only leaves orgName unset.
    std::string_view org = trim_unicode(store->org.name);
    if (!org.empty()) state.orgName = std::string(org);
    state.hasUsers = !store->users.empty();
    state.dataDir = st.data_dir.string();
  }
  return json::to_text(state);
}

// Makes an administrator account and sets the organization profile in one save, then signs the new
// account in.
Reply accounts_cmd_register(state::AppState& st, model::RegisterInput input) {
  model::User user;
  {
    auto store = st.store.lock();
    // A first check under a short lock, so that a registration bound to fail does not pay for a
    // hash.
    MV_CHECK(validate_registration(*store, input));
  }
  user.id = new_prefixed_id("user");
  user.username = input.username;
  user.role = model::role_name(model::Role::admin);
  user.addedAt = now_rfc3339();
  user.displayName = input.displayName;
  user.email = lower_unicode(trim_unicode(input.email));
  MV_CHECK(write_new_password(user.id, input.password));
  // Declared outside the block so that the outcome survives the lock and the password entry is
  // dropped after its release.
  Status done;
  {
    auto store = st.store.lock();
    // Checked again: another registration may have come in while the hash ran.
    done = validate_registration(*store, input);
    if (done) {
      store->users.push_back(user);
      // Kept for the rollback, since the next statement replaces the whole profile.
      model::OrgProfile previous = store->org;
      const auto& o = input.org;
      store->org =
          model::OrgProfile{o.name, o.contactEmail, o.website, o.phone, o.address, now_rfc3339()};
      done = store::save_store(*store);
      if (!done) {
        // Registration stays open only if the failed attempt leaves no trace.
        unlist_new_account(*store, user.id);
        store->org = std::move(previous);
      }
    }
  }
  if (!done) {
    // Reached when the second check refused as well as when the save failed; in both cases the
    // entry written above belongs to no listed user.
    drop_new_password(user.id);
    return fail(done.error());
  }
  MV_CHECK(switch_signed_in_account(st, user.id));
  logs::log_event(st, "team", model::Severity::info, "Account registered", user.username, user_meta(user.id));
  organization_sync_task(st);
  return json::to_text(user);
}

Reply accounts_cmd_remember_session(state::AppState& st) {
  auto id = signed_in_id(st);
  if (!id) return fail("sign in to continue");
  auto seconds = MV_TRY(epoch_seconds(now()));
  MV_CHECK(create_remembered_session(*id, seconds, kRememberedSessionLifetime));
  return kNull;
}

Reply accounts_cmd_resume_session(state::AppState& st) {
  auto seconds = MV_TRY(epoch_seconds(now()));
  // Three outcomes: an error is passed on, no valid record answers null, and a record goes on to
  // the account lookup.
  auto record = MV_TRY(load_valid_remembered_session(seconds));
  if (!record) return kNull;
  std::optional<model::User> user;
  {
    auto store = st.store.lock();
    if (const model::User* u = find_user(*store, record->userId)) user = *u;
  }
  if (!user) {
    // The remembered account no longer exists, so its record is removed rather than found again at
    // the next resume.
    MV_CHECK(forget_remembered_session());
    return kNull;
  }
  // Another account's terminals and windows must not outlive its sign-out.
  auto current = signed_in_id(st);
  if (current && *current != user->id) {
    // The id is cleared first, so nobody is signed in while the old sessions close. Resuming the
    // account that is already signed in skips this and keeps its sessions.
    st.signed_in_user.lock()->reset();
    close_live_sessions(st);
  }
  *st.signed_in_user.lock() = user->id;
  return json::to_text(*user);
}

Reply accounts_cmd_get_current_user(state::AppState& st) {
  auto id = signed_in_id(st);
  if (!id) return kNull;
  // Held until the return, because the pointer found below leads into the store and is read while
  // the JSON is written.
  auto store = st.store.read();
  const model::User* u = find_user(*store, *id);
  return u ? json::to_text(*u) : kNull;
}

Reply accounts_cmd_update_user_profile(state::AppState& st, std::string id, model::UserProfilePatch patch) {
  auto store = st.store.lock();
  model::User* u = find_user(*store, id);
  if (!u) return fail("user not found");
  // A field missing from the patch keeps its value, while one present but empty overwrites it.
  if (patch.displayName) u->displayName = std::move(*patch.displayName);
  if (patch.email) u->email = std::move(*patch.email);
  model::User copy = *u;
  MV_CHECK(store::save_store(*store));
  return json::to_text(copy);
}

Reply accounts_cmd_change_user_password(state::AppState& st, std::string id, std::string old_password,
                                        std::string new_password) {
  {
    auto store = st.store.lock();
    if (!find_user(*store, id)) return fail("user not found");
  }
  if (!MV_TRY(check_user_password(id, old_password))) return fail("current password is incorrect");
  // Counted in bytes and tested only once the old password has matched: seven ASCII letters are
  // refused, eight pass.
  if (new_password.size() < 8) return fail(std::string(kPasswordTooShort));
  // Done before the new password is stored: if the remembered session cannot be forgotten, the old
  // password stays in force.
  MV_CHECK(forget_remembered_session());
  auto hashed = MV_TRY(hash_password(new_password));
  MV_CHECK(store::set_secret(password_entry(id), hashed));
  return kNull;
}

Reply accounts_cmd_get_my_permissions(state::AppState& st) {
  auto perms = MV_TRY(get_my_permissions(st));
  return json::to_text(perms);
}

Reply accounts_cmd_membership_login(state::AppState&, std::string, std::string) {
  return fail("Cloud accounts are disabled. Register locally or import an encrypted team file.");
}

// The temporary guard lives until the statement ends, so the list is turned into JSON under the
// shared lock without a copy.
Reply accounts_cmd_list_users(state::AppState& st) {
  return json::to_text(st.store.read()->users);
}

// Follows the same steps as registration, but leaves the signed-in account and the organization
// profile alone.
Reply accounts_cmd_add_user(state::AppState& st, model::AddUserInput input) {
  auto check = [&](const store::Store& store) -> Status {
    if (username_taken(store, input.username))
      return fail(fmt::format("username '{}' is already taken", input.username));
    return {};
  };
  // The lock lasts for this check only and is free again before the hash runs.
  MV_CHECK(check(*st.store.lock()));
  if (input.password.size() < 8) return fail(std::string(kPasswordTooShort));
  model::User user;
  user.id = new_prefixed_id("user");
  user.username = input.username;
  user.addedAt = now_rfc3339();
  MV_CHECK(write_new_password(user.id, input.password));
  Status done;
  {
    auto store = st.store.lock();
    // Checked again: the name may have been taken while the hash ran.
    done = check(*store);
    // The role is chosen under the lock that also appends, so two first accounts cannot both find
    // the list empty. An empty list gives admin even if member was asked for; otherwise a missing
    // role gives member.
    if (done) {
      // The first account of an installation is always its administrator.
      user.role = store->users.empty() ? std::string(model::role_name(model::Role::admin))
                                        : input.role.value_or(std::string(model::role_name(model::Role::member)));
      store->users.push_back(user);
      done = store::save_store(*store);
      if (!done) unlist_new_account(*store, user.id);
    }
  }
  if (!done) {
    drop_new_password(user.id);
    return fail(done.error());
  }
  return json::to_text(user);
}

Reply accounts_cmd_remove_user(state::AppState& st, std::string id) {
  {
    auto store = st.store.lock();
    if (!find_user(*store, id)) return fail("user not found");
    // No new role means removal. The test and the erase share one lock, so two removals at once
    // cannot each count on the other's administrator.
    if (would_remove_last_admin(store->users, id, std::nullopt))
      return fail("cannot remove the last admin");
    std::erase_if(store->users, [&](const model::User& u) { return u.id == id; });
    MV_CHECK(store::save_store(*store));
  }
  // Only now that the file no longer lists the user may its password go:
  // a failed save must not leave a stored account that cannot sign in.
  (void)store::delete_secret(password_entry(id));
  auto current = signed_in_id(st);
  if (!current || *current != id) return kNull;
  // People who remove their own account are signed out with it; removing somebody else leaves the
  // current sign-in as it is.
  MV_CHECK(switch_signed_in_account(st, std::nullopt));
  return kNull;
}

Reply accounts_cmd_update_user_role(state::AppState& st, std::string id, std::string role) {
  if (!model::parse_role(role)) return fail("invalid user role");
  model::User copy;
  {
    auto store = st.store.lock();
    model::User* u = find_user(*store, id);
    if (!u) return fail("user not found");
    // The same test as for removal, this time given the role the account would have afterwards.
    if (would_remove_last_admin(store->users, id, role))
      return fail("cannot demote the last admin");
    u->role = role;
    copy = *u;
    MV_CHECK(store::save_store(*store));
  }
  auto current = signed_in_id(st);
  // Sessions opened under the old role must not run on with its rights. The account itself stays
  // signed in.
  if (current && *current == id) close_live_sessions(st);
  return json::to_text(copy);
}

// Replaces the user's whole grant rather than adding to it, and answers with the grants of all
// users.
Reply accounts_cmd_set_user_access(state::AppState& st, std::string user_id, std::vector<std::string> server_ids,
                                   std::string level, std::vector<model::TeamFeature> features) {
  // Only the exact text "write" grants writing; "Write" or an empty level becomes "read", and the
  // feature test below uses that result.
  std::string granted = level == "write" ? "write" : "read";
  if (granted == "read" && std::any_of(features.begin(), features.end(), read_only_forbidden))
    return fail(
        "terminal, remote commands, and patch scans need Read + write access; Files remains "
        "available as a host-proxied read-only feature");
  std::vector<model::UserAccess> all;
  {
    auto store = st.store.lock();
    if (!find_user(*store, user_id)) return fail("no such user");
    // Ids of servers the store does not know are dropped without an error: "a" and "x" with only
    // "a" known leaves "a". The grant is stored even if no id remains.
    std::vector<std::string> known;
    for (auto& id : server_ids)
      if (server_exists(*store, id)) known.push_back(std::move(id));
    model::UserAccess grant{user_id, std::move(known), granted, std::move(features)};
    // Looks for an existing grant to overwrite, which keeps the list at one entry per user.
    auto it = std::find_if(store->user_access.begin(), store->user_access.end(),
                           [&](const model::UserAccess& a) { return a.userId == user_id; });
    if (it != store->user_access.end())
      *it = std::move(grant);
    else
      store->user_access.push_back(std::move(grant));
    MV_CHECK(store::save_store(*store));
    all = store->user_access;
  }
  return json::to_text(all);
}

Reply accounts_cmd_get_org_profile(state::AppState& st) {
  model::OrgProfile org = st.store.lock()->org;
  return json::to_text(org);
}

Reply accounts_cmd_update_org_profile(state::AppState& st, json::Patch patch) {
  model::OrgProfile saved_org;
  {
    auto store = st.store.lock();
    // The new profile is built aside, so a patch that is refused leaves the stored one untouched.
    auto next = MV_TRY(apply_org_profile_patch(store->org, std::move(patch)));
    store->org = std::move(next);
    MV_CHECK(store::save_store(*store));
    saved_org = store->org;
  }
  // Started after the save and outside the lock, which the background report takes for itself to
  // read the new profile. Its outcome does not change the reply.
  organization_sync_task(st);
  return json::to_text(saved_org);
}

namespace {
// Maps the three outcomes of the sign-in: an error, no user as null, or the user as JSON.
Reply apple_reply(const AppleOutcome& user) {
  if (!user) return fail(user.error());
  if (!*user) return std::string("null");
  return json::to_text(**user);
}
}  // namespace

Reply accounts_cmd_apple_sign_in(state::AppState& st) {
  auto finish = state::answer_later();
  // Without a handle for a later answer the flow runs to its end on this thread.
  if (!finish) return apple_reply(apple_sign_in_flow(st));
  apple_sign_in_start(st, [finish = std::move(*finish)](AppleOutcome user) { finish(apple_reply(user)); });
  return state::answered_later();
}

// The interface offers the Apple buttons only when this says true, and it
// never does: the relay is not part of this installation's promise.
Reply accounts_cmd_apple_sign_in_available(state::AppState&) { return std::string("false"); }

}  // namespace morvane::accounts

namespace morvane::accounts {

namespace {
using namespace state::rights;
using state::returns;
using state::run;

// Rows are sorted by name, and argument names follow the order of the function's parameters after
// the state. Rows without a returns type belong to commands that never answer with a value, and an
// optional type marks those that may answer null. A new command needs its row here to be part of
// the list that commands() hands out.
const state::Command kCommands[] = {
    {"add_user", run<&accounts_cmd_add_user>, admin, {"input"}, {}, returns<model::User>},
    {"apple_sign_in", run<&accounts_cmd_apple_sign_in>, admin, {}, {.open = true},
     returns<std::optional<model::User>>},
    {"apple_sign_in_available", run<&accounts_cmd_apple_sign_in_available>, admin, {}, {.open = true},
     returns<bool>},
    {"auth_state", run<&accounts_cmd_auth_state>, everyone, {},
     {.open = true, .reads = true, .reads_in_place = state::always_quick}, returns<model::AuthState>},
    {"change_user_password", run<&accounts_cmd_change_user_password>, own_account,
     {"id", "oldPassword", "newPassword"}},
    {"get_current_user", run<&accounts_cmd_get_current_user>, everyone, {},
     {.reads = true, .reads_in_place = state::always_quick}, returns<std::optional<model::User>>},
    {"get_my_permissions", run<&accounts_cmd_get_my_permissions>, everyone, {}, {.reads = true},
     returns<std::vector<model::ServerPermissions>>},
    {"get_org_profile", run<&accounts_cmd_get_org_profile>, admin, {}, {.reads = true}, returns<model::OrgProfile>},
    {"list_users", run<&accounts_cmd_list_users>, admin, {}, {.reads = true}, returns<std::vector<model::User>>},
    {"login", run<&accounts_cmd_login>, admin, {"username", "password"}, {.open = true}, returns<model::User>},
    {"logout", run<&accounts_cmd_logout>, everyone, {}, {.open = true}},
    {"membership_login", run<&accounts_cmd_membership_login>, admin, {"email", "password"}},
    {"register", run<&accounts_cmd_register>, admin, {"input"}, {.open = true}, returns<model::User>},
    {"remember_session", run<&accounts_cmd_remember_session>, everyone},
    {"remove_user", run<&accounts_cmd_remove_user>, admin, {"id"}},
    {"resume_session", run<&accounts_cmd_resume_session>, admin, {}, {.open = true},
     returns<std::optional<model::User>>},
    {"set_user_access", run<&accounts_cmd_set_user_access>, admin,
     {"userId", "serverIds", "level", "features"}, {}, returns<std::vector<model::UserAccess>>},
    {"update_org_profile", run<&accounts_cmd_update_org_profile>, admin, {"patch"}, {}, returns<model::OrgProfile>},
    {"update_user_profile", run<&accounts_cmd_update_user_profile>, own_account, {"id", "patch"}, {},
     returns<model::User>},
    {"update_user_role", run<&accounts_cmd_update_user_role>, admin, {"id", "role"}, {}, returns<model::User>},
};
}  // namespace

// The span points at a static array, so it stays valid for the life of the program.
std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::accounts
