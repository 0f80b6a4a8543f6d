// The signed-in slot and everything that opens or closes with it. The slot is
// only ever held for a copy, a clear or a store, never with another lock.
#include <memory>
#include <vector>

#include "accounts/accounts.hpp"
#include "sftp/file_windows.hpp"

namespace morvane::accounts {

namespace {

using Sessions = std::vector<std::shared_ptr<state::LiveSession>>;

// Empties one registry under its lock; the sessions are closed after the lock
// is gone, so a session that calls back into the registry cannot deadlock.
Sessions drain(state::Guarded<state::SessionMap>& map) {
  Sessions out;
  auto m = map.lock();
  out.reserve(m->size());
  for (auto& [id, session] : *m) out.push_back(std::move(session));
  m->clear();
  return out;
}

void close_all(const Sessions& sessions) {
  for (const auto& s : sessions)
    if (s) s->close();
}

std::shared_ptr<state::LiveSession> take(state::Guarded<state::SessionMap>& map,
                                         const std::string& id) {
  auto m = map.lock();
  auto it = m->find(id);
  if (it == m->end()) return nullptr;
  auto s = std::move(it->second);
  m->erase(it);
  return s;
}

}  // namespace

const model::User* find_user(const store::Store& store, std::string_view id) {
  for (const auto& u : store.users)
    if (u.id == id) return &u;
  return nullptr;
}

model::User* find_user(store::Store& store, std::string_view id) {
  for (auto& u : store.users)
    if (u.id == id) return &u;
  return nullptr;
}

Result<model::User> require_session_account(state::AppState& app) {
  auto id = *app.signed_in_user.lock();
  if (!id) return fail("sign in to continue");
  auto store = app.store.lock();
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
  auto terminal = take(app.terminal_sessions, session_id);
  auto vnc = take(app.vnc_sessions, session_id);
  auto rdp = take(app.rdp_sessions, session_id);
  for (const auto& s : {terminal, vnc, rdp})
    if (s) s->close();
  return fail(std::string(kAccountChanged));
}

void close_live_sessions(state::AppState& app) {
  sftp::close_all_file_windows();
  close_all(drain(app.terminal_sessions));
  close_all(drain(app.vnc_sessions));
  close_all(drain(app.rdp_sessions));
  close_all(drain(app.support_sessions));
  close_all(drain(app.support_listeners));
  app.session_owners.lock()->clear();
}

Status switch_signed_in_account(state::AppState& app, std::optional<std::string> user_id) {
  app.signed_in_user.lock()->reset();
  close_live_sessions(app);
  if (auto forgot = forget_remembered_session(); !forgot) return forgot;
  if (user_id) *app.signed_in_user.lock() = std::move(*user_id);
  return {};
}

}  // namespace morvane::accounts
