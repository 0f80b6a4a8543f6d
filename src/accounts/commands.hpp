#pragma once
// The account commands as the command table binds them. Each answers the JSON
// text of its result or one sentence.
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "core/json/value.hpp"
#include "model/accounts.hpp"
#include "model/args.hpp"

namespace morvane::app {

// Signing in and out.
Reply accounts_cmd_login(Ctx& c, std::string username, std::string password);
Reply accounts_cmd_logout(Ctx& c);
Reply accounts_cmd_auth_state(Ctx& c);
Reply accounts_cmd_register(Ctx& c, model::RegisterInput input);
Reply accounts_cmd_remember_session(Ctx& c);
Reply accounts_cmd_resume_session(Ctx& c);

// The signed-in person's own account.
Reply accounts_cmd_get_current_user(Ctx& c);
Reply accounts_cmd_update_user_profile(Ctx& c, std::string id, model::UserProfilePatch patch);
Reply accounts_cmd_change_user_password(Ctx& c, std::string id, std::string old_password,
                                        std::string new_password);
Reply accounts_cmd_get_my_permissions(Ctx& c);

// Administration of users and grants.
Reply accounts_cmd_list_users(Ctx& c);
Reply accounts_cmd_add_user(Ctx& c, model::AddUserInput input);
Reply accounts_cmd_remove_user(Ctx& c, std::string id);
Reply accounts_cmd_update_user_role(Ctx& c, std::string id, std::string role);
Reply accounts_cmd_set_user_access(Ctx& c, std::string user_id, std::vector<std::string> server_ids,
                                   std::string level, std::vector<model::TeamFeature> features);

// Sign in with Apple.
Reply accounts_cmd_apple_sign_in(Ctx& c);
Reply accounts_cmd_apple_sign_in_available(Ctx& c);

// The organization profile.
Reply accounts_cmd_get_org_profile(Ctx& c);
Reply accounts_cmd_update_org_profile(Ctx& c, json::Value patch);

}  // namespace morvane::app
