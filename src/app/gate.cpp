#include <memory>

#include "accounts/accounts.hpp"
#include "app/commands.hpp"

namespace morvane::app {

bool command_requires_session(std::string_view name) {
  static constexpr std::string_view open[] = {"login",         "logout",         "register",
                                              "join_team",     "auth_state",     "ft_supported",
                                              "apple_sign_in", "resume_session", "apple_sign_in_available"};
  for (auto n : open)
    if (n == name) return false;
  return true;
}

Status authorize_invoke(state::AppState& app, std::string_view name, const Payload& payload) {
  if (!command_requires_session(name)) return {};
  auto user_id = *app.signed_in_user.read();
  if (!user_id) return fail("sign in to continue");
  auto store = app.store.read();  // shared: gated calls never wait on each other here
  if (store->recovery_reason) return fail(*store->recovery_reason);
  const model::User* user = accounts::find_user(*store, *user_id);
  if (!user) return fail("session account no longer exists");
  const json::Value* args = std::get_if<json::Value>(&payload);
  if (!args) return fail("JSON command arguments are required");
  auto owners = app.session_owners.read();
  return accounts::check_command_permission(name, *args, *user, *store, *owners, now());
}

void authorize_and_dispatch(state::AppState& app, Invocation inv) {
  if (auto gate = authorize_invoke(app, inv.name, inv.payload); !gate) {
    inv.reply(error_answer(gate.error()));
    return;
  }
  if (!dispatch_command(app, inv)) inv.reply(error_answer("Command " + inv.name + " not found"));
}

void invoke_handler(state::AppState& app, Invocation inv) {
  auto call = std::make_shared<Invocation>(std::move(inv));
  app.runtime.spawn([&app, call] { authorize_and_dispatch(app, std::move(*call)); });
}

bool dispatch_command(state::AppState& app, Invocation& inv) {
  if (inv.name.size() < 5 || inv.name.size() > 27) return false;
  for (const Command& c : command_table()) {
    if (c.name.size() != inv.name.size() || c.name != inv.name) continue;
    // The gate already runs on the pool, so a task command's body runs right
    // here rather than taking another trip through the pool's queue.
    c.run(c, app, inv);
    return true;
  }
  return false;
}

}  // namespace morvane::app
