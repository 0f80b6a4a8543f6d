#pragma once
// Who may run what. Users are still kept as JSON values in the store; the
// accounts module gives them their record.
#include <string_view>
#include <unordered_map>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "state/app_state.hpp"

namespace morvane::accounts {

using SessionOwners = std::unordered_map<std::string, state::SessionOwner>;

// The per-command decision of the gate. Changes nothing and takes no lock:
// the caller holds the store and session_owners locks. Until the full rule
// set lands, administrators may run everything and nobody else anything.
Status check_command_permission(std::string_view command, const json::Value& args,
                                const json::Value& user, const store::Store& store,
                                const SessionOwners& session_owners, SysTime now);

// The user record with this id, or none.
const json::Value* find_user(const store::Store& store, std::string_view id);

// A copy of the signed-in account: "sign in to continue" when nobody is
// signed in, "session account no longer exists" when the record is gone.
Result<json::Value> require_session_account(state::AppState& app);

}  // namespace morvane::accounts
