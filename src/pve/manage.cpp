// What the Proxmox management commands share: the access rule, the guests
// with an action in flight, the task events and the recovery file's writer.
#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "logs/logs.hpp"
#include "model/find.hpp"
#include "model/integrations.hpp"
#include "model/inventory.hpp"
#include "pve/bodies.hpp"
#include "pve/pve.hpp"
#include "pve/state.hpp"
#include "store/store.hpp"

namespace morvane::pve {

// Decides which servers and users Proxmox management accepts, and keeps the shared state around
// running actions: the guests in flight, the task log and the recovery file. Whoever gets true
// from mark_pending_guest has to call clear_pending_guest later, or that guest stays blocked.
// Tasks are copied under their lock and written after it is released. The server and integration
// lookups return pointers into the store, so the caller must keep its store lock for as long as it
// uses them.
Result<const model::Server*> local_pve_import(const store::Store& store, const std::string& server_id,
                                              std::string_view not_local) {
  const auto* s = model::find_by_id(store.servers, server_id);
  if (!s) return fail(ErrorKind::not_found, "server not found");
  if (s->source != "pve" || s->metricSource != "pve" || s->fromQuorvel) return fail(std::string(not_local));
  return s;
}

// An id that belongs to another kind, such as Docker, gives null just as an unknown id does.
const model::Integration* find_pve_integration(const store::Store& store, std::string_view id) {
  const auto* i = model::find_by_id(store.integrations, id);
  return i && model::integration_kind_of(*i) == model::IntegrationKind::pve ? i : nullptr;
}

Result<model::User> require_local_pve_admin(state::AppState& app) {
  model::User user = MV_TRY(accounts::require_session_account(app));
  bool local = false;
  {
    auto store = app.store.read();
    // Local means that neither an enrollment host nor an offline enrollment file is set.
    local = store->enrollment.host.empty() && !store->enrollment.offlineFile;
  }
  // The role is tested first, so a user who is no administrator gets that answer whatever the
  // enrollment state.
  if (!model::is_admin(user)) return fail("local administrator permission required");
  if (!local) return fail("PVE management is available only in the local administrator context");
  return user;
}

// Test and insert are one step under the lock, so of two simultaneous calls for a guest only one
// gets true. The integration is part of the key: VMID 100 on two integrations is two guests.
bool mark_pending_guest(state::AppState& app, const std::string& integration_id, std::uint32_t vmid) {
  return state_of(app).pending_guests.lock()->insert({integration_id, vmid}).second;
}

// Clearing a guest that is not marked does nothing.
void clear_pending_guest(state::AppState& app, const std::string& integration_id, std::uint32_t vmid) {
  state_of(app).pending_guests.lock()->erase({integration_id, vmid});
}

void log_pve_task_event(state::AppState& app, model::Severity severity, std::string title,
                        const model::PveTask& task, const std::string& detail, bool with_task_id) {
  // The enum value is the index into the names, so both have to keep the same order.
  std::string action(json::EnumNames<model::PvePowerAction>::names[static_cast<int>(task.action)]);
  std::string upper = action;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  model::EventMeta meta{{"serverId", json::Value(task.serverId)},
                        {"integrationId", json::Value(task.integrationId)},
                        {"node", json::Value(task.node)},
                        {"vmid", json::Value(static_cast<std::uint64_t>(task.vmid))},
                        {"action", json::Value(action)},
                        {"state", json::Value(detail)}};
  if (with_task_id) meta.emplace("task", json::Value(task.id));
  logs::log_event(app, "server", severity, std::move(title),
                  fmt::format("{} on VMID {} at node {}: {}", upper, task.vmid, task.node, detail),
                  std::move(meta));
}

// Locks are taken in the order file mutex, then tasks; code that needs both must keep to it, or
// two threads could block each other.
Status persist_pve_tasks(state::AppState& app) {
  auto& st = state_of(app);
  // The file's mutex first: writes reach the disk in the order of their copies.
  std::lock_guard file(st.tasks_file_mutex);
  std::vector<model::TrackedPveTask> copy;
  {
    // Held only for the copy, so tasks can still change while the disk is written.
    auto tasks = st.tasks.lock();
    for (const auto& [key, t] : *tasks) copy.push_back(t);
  }
  return save_pve_task_recovery(st.tasks_path, copy);
}

// For callers that carry on regardless: a failed save ends up as an error event and is not
// returned.
void persist_pve_tasks_or_log(state::AppState& app) {
  if (auto saved = persist_pve_tasks(app); !saved)
    logs::log_event(app, "server", model::Severity::error, "PVE task recovery could not be saved", saved.error());
}

// The next query creates a new slot and reads again. A read already under way finishes into the
// old slot, so its answer does not reach later callers.
void invalidate_pve_query_cache(state::AppState& app, const std::string& integration_id) {
  state_of(app).inventories.lock()->erase(integration_id);
}

// Accepts 1 to 64 ASCII letters, digits, dashes, dots and underscores: "pve-01" passes, "a/b" does
// not. "." and ".." consist of allowed characters but mean directories in a path, so they are
// ruled out by name.
bool is_valid_pve_node_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace morvane::pve
