#pragma once
// The account commands as the command table binds them. Each answers the JSON
// text of its result or one sentence.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/json/patch.hpp"
#include "core/json/value.hpp"
#include "model/accounts.hpp"

namespace morvane::state {
struct AppState;
}

namespace morvane::accounts {

using Reply = Result<std::string>;  // the result's JSON text, or the sentence

// Signing in and out.
Reply accounts_cmd_login(state::AppState& st, std::string username, std::string password);
Reply accounts_cmd_logout(state::AppState& st);
Reply accounts_cmd_auth_state(state::AppState& st);
Reply accounts_cmd_register(state::AppState& st, model::RegisterInput input);
Reply accounts_cmd_remember_session(state::AppState& st);
Reply accounts_cmd_resume_session(state::AppState& st);

// The signed-in person's own account.
Reply accounts_cmd_get_current_user(state::AppState& st);
Reply accounts_cmd_update_user_profile(state::AppState& st, std::string id, model::UserProfilePatch patch);
Reply accounts_cmd_change_user_password(state::AppState& st, std::string id, std::string old_password,
                                        std::string new_password);
Reply accounts_cmd_get_my_permissions(state::AppState& st);
// Cloud accounts do not exist; the call always refuses.
Reply accounts_cmd_membership_login(state::AppState& st, std::string email, std::string password);

// Administration of users and grants.
Reply accounts_cmd_list_users(state::AppState& st);
Reply accounts_cmd_add_user(state::AppState& st, model::AddUserInput input);
Reply accounts_cmd_remove_user(state::AppState& st, std::string id);
Reply accounts_cmd_update_user_role(state::AppState& st, std::string id, std::string role);
Reply accounts_cmd_set_user_access(state::AppState& st, std::string user_id, std::vector<std::string> server_ids,
                                   std::string level, std::vector<model::TeamFeature> features);

// Sign in with Apple.
Reply accounts_cmd_apple_sign_in(state::AppState& st);
Reply accounts_cmd_apple_sign_in_available(state::AppState& st);

// The organization profile.
Reply accounts_cmd_get_org_profile(state::AppState& st);
Reply accounts_cmd_update_org_profile(state::AppState& st, json::Patch patch);

}  // namespace morvane::accounts
