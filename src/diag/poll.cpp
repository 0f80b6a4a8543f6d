// One fresh measurement of a server, by one of three roads: asked of the
// team host for a server it supplied, read from the Proxmox inventory for an
// imported guest, or measured by the metrics script over SSH.
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "diag/diag.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "pve/pve.hpp"
#include "ssh/ssh.hpp"
#include "store/index.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::diag {

namespace {

constexpr std::string_view kMemberToken = "quorvel:member-token";

bool is_member(const model::MemberEnrollment& e) { return !e.host.empty() || e.offlineFile; }

Result<model::Metrics> team_road(state::AppState& app, const std::string& server_id,
                                 const model::MemberEnrollment& enrollment) {
  if (enrollment.offlineFile)
    return fail(
        "Live metrics are unavailable in an offline team file. Connect to the team server for live "
        "metrics.");
  auto token = store::get_secret(kMemberToken);
  if (!token) return fail(std::string(token.error()));
  json::Value request = json::Value::object();
  request.set("op", "metrics");
  request.set("token", *token);
  request.set("serverId", server_id);
  auto reply = MV_TRY(teamnet::exchange_team_request(app, enrollment, request));
  const json::Value* figures = reply.find("metrics");
  if (!figures) return fail("team server returned no metrics");
  auto m = json::from_value<model::Metrics>(*figures);
  if (!m) return fail(fmt::format("team metrics could not be read: {}", m.error()));
  return m;
}

Result<model::Metrics> pve_road(state::AppState& app, const std::string& server_id,
                                const std::string& integration_id, std::uint32_t vmid) {
  auto guests = MV_TRY(pve::query_pve_host(app, integration_id));
  const pve::PveGuest* guest = nullptr;
  for (const auto& g : guests)
    if (g.vmid == vmid) {
      guest = &g;
      break;
    }
  if (!guest) return fail(fmt::format("VM {} not found on the PVE host — was it deleted?", vmid));
  model::Metrics m = pve::metrics_from_pve_guest(server_id, *guest, now_rfc3339());
  const std::string status(pve::server_status_of_guest(guest->status));
  {
    auto store = app.store.lock();
    auto* s = model::find_by_id(store->servers, server_id);
    if (s && s->status != status) {
      s->status = status;
      MV_CHECK(store::save_store(*store));
    }
  }
  return m;
}

}  // namespace

Result<model::Metrics> poll_metrics(state::AppState& app, const std::string& server_id) {
  // The road, and all it needs from the store, from one lookup; the SSH
  // road's secrets are read only once its host answers, so a poll of a host
  // that is down costs one scan and a refused connection.
  std::optional<model::MemberEnrollment> enrollment;
  std::optional<std::pair<std::string, std::uint32_t>> origin;
  std::optional<Result<ssh::ResolvedTarget>> resolved;
  {
    auto store = app.store.read();
    const model::Server* found = store::find_server(*store, server_id);
    if (!found) return fail(ErrorKind::not_found, "server not found");
    if (found->fromQuorvel && is_member(store->enrollment))
      enrollment = store->enrollment;
    else if (found->metricSource == "pve")
      origin = MV_TRY(pve::pve_origin_of_server(*found));
    else
      resolved = ssh::plan_ssh_target(*store, *found);
  }
  if (enrollment) return team_road(app, server_id, *enrollment);
  if (origin) return pve_road(app, server_id, origin->first, origin->second);
  auto target = MV_TRY(std::move(*resolved));
  auto out = MV_TRY(ssh::ssh_run_command(app, target.target, metrics_script, kMetricsRunLimit,
                                  kMetricsTimedOut));
  return parse_metrics_output(server_id, out.output, now_rfc3339());
}

Result<json::Value> serve_member_metrics(state::AppState& app, const std::string& server_id) {
  Result<ssh::ResolvedTarget> resolved = [&]() -> Result<ssh::ResolvedTarget> {
    auto store = app.store.read();
    const model::Server* found = store::find_server(*store, server_id);
    if (!found) return fail(ErrorKind::not_found, "server not found");
    if (found->metricSource != "ssh-poll") return fail("this server's metrics source cannot be proxied");
    return ssh::plan_ssh_target(*store, *found);
  }();
  auto target = MV_TRY(std::move(resolved));
  // Straight over a connection of the host's own, bounded so that a script
  // that never ends does not keep the member's task waiting.
  auto out = MV_TRY(ssh::exec_command(app, target.target, metrics_script,
                               MonotonicClock::now() + kMetricsRunLimit, kMetricsTimedOut));
  return json::to_value(parse_metrics_output(server_id, out.output, now_rfc3339()));
}

Result<std::string> cmd_poll_metrics(state::AppState& app, std::string server_id) {
  auto m = MV_TRY(poll_metrics(app, server_id));
  return json::to_text(m);
}

}  // namespace morvane::diag
