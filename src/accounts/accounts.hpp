#pragma once
// Who may use this installation and what each user may do: the session slot
// and its guards, the per-command permission check, password hashes,
// remembered sign-ins and the rules the account commands share.
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "model/accounts.hpp"
#include "state/app_state.hpp"
#include "state/permission.hpp"

namespace morvane::model {
struct Server;
}

namespace morvane::json {
class Patch;
}

namespace morvane::state {
struct Command;
struct LargeArgs;
}

namespace morvane::accounts {

// The declarations of the account commands (their bodies: `accounts/commands.hpp`).
std::span<const state::Command> commands();

using SessionOwners = std::unordered_map<std::string, state::SessionOwner>;

// ---- permissions -----------------------------------------------------------

// The gate's decision for a command that declares `rule`, on the argument
// tree and the large members kept out of it. Changes nothing and takes no
// lock: the caller holds the store and session_owners locks.
Status check_permission(const state::Permission& rule, const json::Value& args,
                        const model::User& user, const store::Store& store,
                        const SessionOwners& session_owners, SysTime now,
                        const state::LargeArgs* large = nullptr);

// Whether `user` may use `feature` on one server, at write level or read.
Status check_server_access(const model::User& user, const store::Store& store,
                           std::string_view server_id, model::TeamFeature feature, bool write,
                           SysTime now);

// Ids, in store order, of the servers on which `user` may read `feature`.
std::vector<std::string> servers_with_feature(const model::User& user, const store::Store& store,
                                              model::TeamFeature feature, SysTime now);
// The servers, in store order, on which `user` may read at least one feature:
// those of servers_with_feature for every feature at once, in one pass.
std::vector<const model::Server*> servers_with_any_feature(const model::User& user,
                                                           const store::Store& store, SysTime now);

// Whether the inventory holds a server with this id.
bool server_exists(const store::Store& store, std::string_view id);

// Whether `user` owns this installation's team membership.
bool is_device_owner(const model::User& user, const store::Store& store);

// The text under `key`; "<key> is required" when absent or not a text.
Result<std::string> required_string_arg(const json::Value& args, std::string_view key);

// What the signed-in user may do on each server, servers without any
// feature left out.
Result<std::vector<model::ServerPermissions>> get_my_permissions(state::AppState& app);

// ---- the signed-in session -------------------------------------------------

const model::User* find_user(const store::Store& store, std::string_view id);
model::User* find_user(store::Store& store, std::string_view id);

// A copy of the signed-in account: "sign in to continue" when nobody is
// signed in, "session account no longer exists" when the record is gone.
Result<model::User> require_session_account(state::AppState& app);

inline constexpr std::string_view kAccountChanged =
    "The account changed while connecting; the connection was closed.";

// Run by a remote-session opener once connected: registers the session under
// its opener, or closes it again when the signed-in account changed meanwhile.
Status guard_account_unchanged(state::AppState& app, const std::string& opener_id,
                               const std::string& session_id, const std::string& server_id);

// Closes every window and live session and empties the session registries.
// Touches neither the signed-in slot nor the store.
void close_live_sessions(state::AppState& app);

// Signs out, closes what was open, forgets the remembered sign-in and, given
// an id, signs that account in. A failure leaves the installation signed out.
Status switch_signed_in_account(state::AppState& app, std::optional<std::string> user_id);

// ---- organization report and Sign in with Apple ---------------------------

// Starts one organization report as a background task and returns at once.
// While MORVANE_SERVICE_URL is unset it does nothing and logs nothing.
void organization_sync_task(state::AppState& app);
// The report itself, run on the caller's thread: the failure text it logged,
// or none when it was delivered or had nothing to do.
std::optional<std::string> organization_sync_once(state::AppState& app);
// The credential entry of the synchronisation key.
std::string organization_sync_entry(std::string_view install_id);
// Reads the key, creating it when missing; one process-wide lock makes racing
// callers agree on one key.
Result<std::string> organization_sync_key(std::string_view install_id);

inline constexpr std::string_view kAppleClientId = "com.dravelin.morvane.web";
inline constexpr std::string_view kAppleNotConfigured =
    "Sign in with Apple is not configured on this installation.";

// The claims of a verified Apple identity token that the sign-in reads.
struct AppleClaims {
  std::string sub;
  std::string email;
  std::string nonce;
};

// Checks the identity token against Apple's key set (fetched anew), the
// issuer, the audience, the expiry with 60 s leeway and the attempt's nonce.
Result<AppleClaims> verify_apple_token(std::string_view token, std::string_view nonce);

// One whole Sign in with Apple attempt: browser, polling the relay,
// verification, the linked user and the account switch. None: the relay
// reported that the attempt did not complete.
// The relay's pauses are timers: `done` is called from the runtime's pool
// once the attempt ends, and no thread waits in between.
using AppleOutcome = Result<std::optional<model::User>>;
void apple_sign_in_start(state::AppState& app, std::function<void(AppleOutcome)> done);
// The same, waiting here for the outcome.
AppleOutcome apple_sign_in_flow(state::AppState& app);

// Shortens the relay's pause and the attempt's deadline for tests; zero
// durations restore 2 s and 180 s.
void set_apple_timing_for_testing(state::AppState& app, std::chrono::milliseconds pause,
                                  std::chrono::milliseconds deadline);

// ---- passwords -------------------------------------------------------------

inline constexpr std::string_view kPasswordTag = "mvpw1$";
inline constexpr std::string_view kPasswordTooShort = "password must be at least 8 characters";

// The credential entry that holds a user's password hash.
std::string password_entry(std::string_view user_id);

// A new tagged Argon2id hash with a fresh salt.
Result<std::string> hash_password(std::string_view password);

// Whether `password` matches the stored text (tagged hash or, for old data,
// the password itself). Never fails; a malformed tagged text matches nothing.
bool verify_password(std::string_view stored, std::string_view password);

// Checks the password against the user's entry, upgrading an untagged entry
// to a hash once it matched. Costs one hash run whatever the outcome. Fails
// with the keyring's sentence when the entry could not be read (the keyring
// did not answer, say): that is no wrong password.
Result<bool> check_user_password(std::string_view user_id, std::string_view password);
// The same, a failure to read counting as no match.
bool verify_user_password(std::string_view user_id, std::string_view password);
// What check_user_password costs and asks of the keyring, for an unknown
// name: no match, or the keyring's failure.
Result<bool> check_unknown_user_password(std::string_view password);

// Costs what a verification costs and matches nothing; for unknown names.
void spend_verification_cost(std::string_view password);

// 32 bytes of Argon2id (version 0x13) at the password costs, 64 MiB, 3 passes
// and one lane, over the secret's bytes as given; it shares the password
// hashes' limit of two runs at once. The library's text when it refuses.
Result<std::string> derive_argon2id_key(std::string_view secret, std::string_view salt);

// ---- remembered sign-in ----------------------------------------------------

inline constexpr std::string_view kRememberedSessionEntry = "mv:remembered-session:v1";
inline constexpr std::uint64_t kRememberedSessionLifetime = 2'592'000;  // 30 days

// Whole seconds since the Unix epoch of the clock, or the clock's refusal.
Result<std::uint64_t> epoch_seconds(SysTime now);

Status create_remembered_session(std::string_view user_id, std::uint64_t now,
                                 std::uint64_t lifetime);
// The stored record when it is well-formed and unexpired; anything else stored
// is deleted and gives none.
Result<std::optional<model::SessionRecord>> load_valid_remembered_session(std::uint64_t now);
Result<std::optional<std::string>> read_remembered_session();
Status write_remembered_session(std::string_view text);
Status forget_remembered_session();
bool remembered_session_valid(const model::SessionRecord& record, std::uint64_t now);

// ---- user and organization rules -------------------------------------------

// Same byte length and equal but for the case of ASCII letters.
bool same_username(std::string_view a, std::string_view b);
bool username_taken(const store::Store& store, std::string_view name);
// Removing `id` (no new role) or giving it `new_role` would leave no admin.
bool would_remove_last_admin(const std::vector<model::User>& users, std::string_view id,
                             std::optional<std::string_view> new_role);
// The first failing registration rule's text, read from the locked store.
Status validate_registration(const store::Store& store, const model::RegisterInput& input);
// The profile with the patch's members laid over it; "addedAt" never changes.
Result<model::OrgProfile> apply_org_profile_patch(const model::OrgProfile& current,
                                                  json::Patch patch);

// Unicode white space removed at both ends; Unicode lower case.
std::string_view trim_unicode(std::string_view text);
std::string lower_unicode(std::string_view text);

}  // namespace morvane::accounts
