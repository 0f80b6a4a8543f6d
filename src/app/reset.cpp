/*
 * Ends the live sessions, giving store_replaced as the occasion.
 */
#include "app/reset.hpp"

namespace morvane::app {

void reset_after_store_replace(state::AppState& app) {
  state::close_all_sessions(app, state::CloseOccasion::store_replaced);
}

}  // namespace morvane::app
