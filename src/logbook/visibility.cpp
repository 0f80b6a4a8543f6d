/*
 * Pairs the signed-in account with its admin flag and looks up the servers whose logs it may read.
 */
#include "logbook/visibility.hpp"

#include "accounts/accounts.hpp"
#include "store/store.hpp"

namespace morvane::logbook {

Result<LogViewer> log_viewer(state::AppState& app) {
  auto account = MV_TRY(accounts::require_session_account(app));
  // Read before the account is moved from below.
  bool admin = model::is_admin(account);
  return LogViewer{std::move(account), admin};
}

// Does not consult the admin flag.
std::vector<std::string> LogViewer::allowed_servers(state::AppState& app) const {
  auto store = app.store.lock();
  return accounts::servers_with_feature(user, *store, model::TeamFeature::logs, now());
}

}  // namespace morvane::logbook
