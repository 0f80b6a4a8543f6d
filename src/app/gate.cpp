#include <memory>

#include "accounts/accounts.hpp"
#include "app/commands.hpp"

namespace morvane::app {

bool command_requires_session(std::string_view name) {
  const Command* c = find_command(name);
  return !(c && c->flags.open);
}

Status check_command_permission(std::string_view command, const json::Value& args,
                                const model::User& user, const store::Store& store,
                                const accounts::SessionOwners& session_owners, SysTime now) {
  const Command* c = find_command(command);
  return accounts::check_permission(c ? c->permission : state::rights::admin, args, user, store,
                                    session_owners, now);
}

Status authorize_invoke(state::AppState& app, std::string_view name, const Payload& payload) {
  if (!command_requires_session(name)) return {};
  auto user_id = *app.signed_in_user.lock();
  if (!user_id) return fail("sign in to continue");
  auto store = app.store.lock();
  if (store->recovery_reason) return fail(*store->recovery_reason);
  const model::User* user = accounts::find_user(*store, *user_id);
  if (!user) return fail("session account no longer exists");
  const json::Value* args = std::get_if<json::Value>(&payload);
  if (!args) return fail("JSON command arguments are required");
  auto owners = app.session_owners.lock();
  return check_command_permission(name, *args, *user, *store, *owners, now());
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
  const Command* c = find_command(inv.name);
  if (!c) return false;
  // The gate already runs on the pool, so a task command's body runs right
  // here rather than taking another trip through the pool's queue.
  c->run.fn(*c, app, inv);
  return true;
}

}  // namespace morvane::app
