#include <functional>
#include <memory>
#include <optional>

#include "accounts/accounts.hpp"
#include "app/commands.hpp"
#include "store/store.hpp"

namespace morvane::app {

bool command_requires_session(std::string_view name) {
  const Command* c = find_command(name);
  return !(c && c->flags.open);
}

Status check_command_permission(std::string_view command, const json::Value& args,
                                const model::User& user, const store::Store& store,
                                const accounts::SessionOwners& session_owners, SysTime now,
                                const state::LargeArgs* large) {
  const Command* c = find_command(command);
  return accounts::check_permission(c ? c->permission : state::rights::admin, args, user, store,
                                    session_owners, now, large);
}

Status authorize_invoke(state::AppState& app, std::string_view name, const Payload& payload,
                        const state::LargeArgs* large) {
  if (!command_requires_session(name)) return {};
  std::optional<std::string> user_id = *app.signed_in_user.read();
  if (!user_id) return fail("sign in to continue");
  auto store = app.store.read();  // shared: gated calls never wait on each other here
  if (store->recovery_reason) return fail(*store->recovery_reason);
  const model::User* user = accounts::find_user(*store, *user_id);
  if (!user) return fail("session account no longer exists");
  const json::Value* args = std::get_if<json::Value>(&payload);
  if (!args) return fail("JSON command arguments are required");
  return check_command_permission(name, *args, *user, *store, *app.session_owners.read(), now(), large);
}

void authorize_and_dispatch(state::AppState& app, Invocation inv) {
  if (auto gate = authorize_invoke(app, inv.name, inv.payload, inv.large.get()); !gate) {
    inv.reply(error_answer(gate.error()));
    return;
  }
  if (!dispatch_command(app, inv)) inv.reply(error_answer("Command " + inv.name + " not found"));
}

namespace {
// Runs `body` so that it may answer after it returns (state::answer_later):
// once it has handed its answer to a continuation, the reply it returns is
// dropped and the continuation's is the call's one answer.
void answerable(Invocation& inv, const std::function<void()>& body) {
  struct Pending {
    std::function<void(Answer)> reply;
    bool handed_over = false;  // set and read on the body's thread only
  };
  auto pending = std::make_shared<Pending>();
  pending->reply = std::move(inv.reply);
  inv.reply = [pending](Answer a) {
    if (!pending->handed_over) pending->reply(std::move(a));
  };
  state::AnswerScope scope([pending]() -> state::Finish {
    pending->handed_over = true;
    return [pending](Result<std::string> r) {
      pending->reply(r ? ok_answer(std::move(*r)) : error_answer(r.error()));
    };
  });
  body();
}
}  // namespace

bool dispatch_command(state::AppState& app, Invocation& inv) {
  const Command* c = find_command(inv.name);
  if (!c) return false;
  // The gate already runs on the pool, so a task command's body runs right
  // here rather than taking another trip through the pool's queue.
  answerable(inv, [&] { c->run.fn(*c, app, inv); });
  return true;
}

bool answer_in_place(state::AppState& app, Invocation& inv) {
  const Command* c = find_command(inv.name);
  if (!c || !(c->flags.in_memory || c->flags.reads_in_place)) return false;
  // Everything the gate and such a body read, held from the gate to the
  // answer, and only if each is free now: the reads below share these holds
  // and never wait. An open command in memory reads none of them.
  state::HeldReads held;
  if ((c->flags.reads_in_place || command_requires_session(inv.name)) &&
      (!held.add(app.signed_in_user) || !held.add(app.store) || !held.add(app.session_owners)))
    return false;
  if (!c->flags.in_memory && !c->flags.reads_in_place(*app.store.read())) return false;
  if (auto gate = authorize_invoke(app, inv.name, inv.payload, inv.large.get()); !gate) {
    inv.reply(error_answer(gate.error()));
    return true;
  }
  answerable(inv, [&] { c->run.fn(*c, app, inv); });
  return true;
}

void invoke_handler(state::AppState& app, Invocation inv) {
  auto call = std::make_shared<Invocation>(std::move(inv));
  app.runtime.spawn([&app, call] { authorize_and_dispatch(app, std::move(*call)); });
}

}  // namespace morvane::app
