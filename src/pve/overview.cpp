// The read-only Proxmox commands, and the bodies of the action commands.
#include <algorithm>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "model/integrations.hpp"
#include "model/inventory.hpp"
#include "pve/bodies.hpp"
#include "pve/pve.hpp"
#include "pve/state.hpp"
#include "store/store.hpp"

namespace morvane::pve {

namespace {
// Answers the Proxmox requests with JSON text, and each one requires the local administrator
// first, here or in the body it calls. The overview copies its settings under the store lock,
// queries the host under the integration's operation lock, then refreshes and lists the caller's
// tasks once that lock is free. Guest details come from the inventory query, while power actions
// and task polls go to the functions that keep the task registry.
constexpr std::string_view kOverviewCommand =
    "pvesh get /cluster/resources --output-format json 2>/dev/null";
}

Result<std::string> cmd_get_pve_overview(state::AppState& app, std::string integration_id) {
  model::User user = MV_TRY(require_local_pve_admin(app));
  // With a recovery error set, the overview ends here, before the host is contacted.
  if (state_of(app).tasks_error) return fail(*state_of(app).tasks_error);
  OverviewData data;
  {
    // The enclosing block frees this lock before refresh_open_pve_tasks runs, because its polls
    // take the same integration lock.
    auto lock = state::integration_operation_lock(app, integration_id);
    std::lock_guard held(*lock);
    Config config;
    std::vector<PveServerRef> refs;
    {
      // Settings and server references are copied out, so the store lock is gone before the slow
      // SSH run starts.
      auto store = app.store.read();
      const model::Integration* found = find_pve_integration(*store, integration_id);
      if (!found) return fail("PVE integration not found");
      if (!model::is_connected(*found)) return fail("PVE integration is not connected");
      config = found->config;
      for (const auto& s : store->servers)
        if (s.source == "pve" && !s.fromQuorvel && s.sourceIntegrationId == integration_id &&
            s.sourceVmid && s.sourceNode)
          refs.push_back({s.id, *s.sourceVmid, *s.sourceNode});
    }
    auto target = MV_TRY(pve_ssh_settings(config, integration_id, std::nullopt));
    auto out = MV_TRY(ssh::ssh_run_command(app, target, kOverviewCommand, state_of(app).limits.remote,
                                           "PVE overview request timed out"));
    if (out.exit_status != 0u) return fail("PVE overview could not be read");
    data = MV_TRY(parse_pve_overview(out.output, refs));
  }
  // Runs before the registry is copied, so the listed tasks carry the states just polled.
  refresh_open_pve_tasks(app, user.id, integration_id);
  std::vector<model::PveTask> tasks;
  {
    auto registry = state_of(app).tasks.lock();
    for (const auto& [key, t] : *registry)
      if (t.ownerUserId == user.id && t.task.integrationId == integration_id)
        tasks.push_back(t.task);
  }
  // Newest first; the timestamps are compared as text, which gives time order as long as they
  // share one format and offset.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  // Cutting after the sort drops the oldest: of 73 tasks, the 23 least recently updated go.
  if (tasks.size() > 50) tasks.resize(50);
  // The counts are taken before the lists are moved into the answer below.
  logs::log_event(app, "server", model::Severity::info, "PVE overview viewed",
                  fmt::format("{} nodes, {} guests, {} storage records", data.nodes.size(),
                              data.guests.size(), data.storage.size()),
                  model::EventMeta{{"integrationId", json::Value(integration_id)}});
  return json::to_text(model::PveOverview{.integrationId = integration_id,
                                          .capturedAt = now_rfc3339(),
                                          .nodes = std::move(data.nodes),
                                          .guests = std::move(data.guests),
                                          .storage = std::move(data.storage),
                                          .tasks = std::move(tasks)});
}

Result<std::string> cmd_get_pve_vm_info(state::AppState& app, std::string server_id) {
  // The role before the context, as the command gate decides it.
  MV_CHECK(require_local_pve_admin(app));
  std::pair<std::string, std::uint32_t> origin;
  {
    auto store = app.store.read();
    const model::Server* server = MV_TRY(local_pve_import(*store, server_id, "not a PVE-managed server"));
    origin = MV_TRY(pve_origin_of_server(*server));
  }
  auto guests = MV_TRY(query_pve_host(app, origin.first));
  // Matches on the VMID alone, so a guest now on another node is still found; power actions also
  // require the stored node to match.
  auto it = std::find_if(guests.begin(), guests.end(),
                         [&](const PveGuest& g) { return g.vmid == origin.second; });
  if (it == guests.end())
    return fail(fmt::format("VM {} not found on the PVE host — was it deleted?", origin.second));
  logs::log_event(app, "server", model::Severity::info, "PVE hypervisor details viewed", server_id);
  return json::to_text(pve_vm_info_from_guest(server_id, *it));
}

Result<std::string> cmd_run_pve_power_action(state::AppState& app, std::string server_id,
                                             model::PvePowerAction action, std::string confirmation) {
  return json::to_text(MV_TRY(run_pve_power_action(app, server_id, action, confirmation)));
}

Result<std::string> cmd_get_pve_task_status(state::AppState& app, std::string server_id,
                                            std::string task_id) {
  // The user's id goes to the poll, which refuses tasks started by another administrator.
  model::User user = MV_TRY(require_local_pve_admin(app));
  // The explicit mode lets an old task without a UPID be settled by the guest's power state; with
  // no deadline, only the remote limit bounds the poll.
  return json::to_text(MV_TRY(pve_task_status_poll(app, user.id, server_id, task_id, std::nullopt,
                                                            TaskRefresh::explicit_request)));
}

}  // namespace morvane::pve
