#include "accounts/accounts.hpp"

namespace morvane::accounts {

namespace {
std::string_view text_of(const json::Value& rec, std::string_view key, std::size_t pos) {
  const json::Value* v = nullptr;
  if (rec.is_object()) v = rec.find(key);
  else if (rec.is_array() && pos < rec.as_array().size()) v = &rec.as_array()[pos];
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}
}  // namespace

const json::Value* find_user(const store::Store& store, std::string_view id) {
  for (const auto& u : store.users)
    if (text_of(u, "id", 0) == id) return &u;
  return nullptr;
}

Status check_command_permission(std::string_view, const json::Value&, const json::Value& user,
                                const store::Store&, const SessionOwners&, SysTime) {
  if (text_of(user, "role", 2) == "admin") return {};
  return fail("administrator permission required");
}

Result<json::Value> require_session_account(state::AppState& app) {
  auto id = *app.signed_in_user.lock();
  if (!id) return fail("sign in to continue");
  auto store = app.store.lock();
  const json::Value* user = find_user(*store, *id);
  if (!user) return fail("session account no longer exists");
  return *user;
}

}  // namespace morvane::accounts
