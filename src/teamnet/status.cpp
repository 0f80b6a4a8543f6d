/*
 * Answers how this installation stands in the team network, as a host and as a member, by copying
 * fields out of the locked store into a record that the commands turn into JSON text once the lock
 * is released.
 */
#include "accounts/accounts.hpp"
#include "core/json/record.hpp"
#include "store/store.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

model::QuorvelStatus quorvel_server_status(state::AppState& app) {
  model::QuorvelStatus status;
  auto store = app.store.lock();
  const model::QuorvelConfig& config = store->quorvel;
  status.enabled = config.enabled;
  status.running = team_host_running(app);
  status.port = config.port;
  status.advertiseHost = config.advertiseHost;
  status.certFingerprint = config.certFingerprint;
  status.devices = store->member_devices;
  status.invites = store->invites;
  status.access = store->user_access;
  return status;
}

Result<model::MemberEnrollment> read_member_enrollment(state::AppState& app) {
  // Settled before the store lock is taken; without a session account the error returns from here
  // and no membership is read.
  auto user = MV_TRY(accounts::require_session_account(app));
  auto store = app.store.lock();
  const model::MemberEnrollment& stored = store->enrollment;
  if (model::is_admin(user) || stored.ownerUserId == user.id) return stored;
  return model::MemberEnrollment{};
}

Result<std::string> cmd_member_status(state::AppState& app) {
  auto enrollment = MV_TRY(read_member_enrollment(app));
  return json::to_text(enrollment);
}

Result<std::string> cmd_quorvel_status(state::AppState& app) {
  return json::to_text(quorvel_server_status(app));
}

}  // namespace morvane::teamnet
