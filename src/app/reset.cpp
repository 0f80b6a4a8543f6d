#include "app/reset.hpp"

#include "sftp/file_windows.hpp"

namespace morvane::app {

namespace {
void empty(state::Guarded<state::SessionMap>& registry, bool cancel) {
  state::SessionMap taken;
  {
    auto map = registry.lock();
    taken.swap(*map);
  }
  // Sessions end outside the lock: their own closing may take it again.
  if (cancel)
    for (auto& [id, s] : taken)
      if (s) s->close();
}
}  // namespace

void reset_after_store_replace(state::AppState& app) {
  sftp::close_all_file_windows();
  empty(app.terminal_sessions, false);
  empty(app.container_terminals, false);
  empty(app.vnc_sessions, false);
  empty(app.rdp_sessions, false);
  empty(app.support_sessions, false);
  empty(app.support_listeners, true);
  empty(app.sftp_sessions, false);
  app.session_owners.lock()->clear();
}

}  // namespace morvane::app
