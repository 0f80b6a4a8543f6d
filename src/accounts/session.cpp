// The signed-in slot and everything that opens or closes with it. The slot is
// only ever held for a copy, a clear or a store, never with another lock.
#include "accounts/accounts.hpp"
#include "model/find.hpp"
#include "state/sessions.hpp"
#include "store/store.hpp"

namespace morvane::accounts {

const model::User* find_user(const store::Store& store, std::string_view id) {
  return model::find_by_id(store.users, id);
}

model::User* find_user(store::Store& store, std::string_view id) { return model::find_by_id(store.users, id); }

Result<model::User> require_session_account(state::AppState& app) {
  auto id = *app.signed_in_user.read();
  if (!id) return fail("sign in to continue");
  auto store = app.store.read();
  const model::User* user = find_user(*store, *id);
  if (!user) return fail("session account no longer exists");
  return *user;
}

Status guard_account_unchanged(state::AppState& app, const std::string& opener_id,
                               const std::string& session_id, const std::string& server_id) {
  auto signed_in = *app.signed_in_user.lock();
  if (signed_in && *signed_in == opener_id) {
    (*app.session_owners.lock())[session_id] = state::SessionOwner{opener_id, server_id};
    return {};
  }
  // Each registry is let go before the next is taken, and before closing.
  for (auto kind : {state::SessionKind::terminal, state::SessionKind::container_terminal,
                    state::SessionKind::vnc, state::SessionKind::rdp})
    (void)state::close_session(app, kind, session_id);
  return fail(std::string(kAccountChanged));
}

void close_live_sessions(state::AppState& app) {
  state::close_all_sessions(app, state::CloseOccasion::account_switch);
}

Status switch_signed_in_account(state::AppState& app, std::optional<std::string> user_id) {
  app.signed_in_user.lock()->reset();
  close_live_sessions(app);
  if (auto forgot = forget_remembered_session(); !forgot) return forgot;
  if (user_id) *app.signed_in_user.lock() = std::move(*user_id);
  return {};
}

}  // namespace morvane::accounts
