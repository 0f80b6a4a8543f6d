// Once per start: servers imported from Proxmox that lost their link to the
// guest are matched by name against the one Proxmox host in use.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "pve/pve.hpp"
#include "store/store.hpp"

namespace morvane::pve {

namespace {
// Servers from other sources are left alone, and so are imports that already have a VMID.
bool unlinked(const model::Server& s) { return s.source == "pve" && !s.sourceVmid; }
}  // namespace

// Works in three steps: look for candidates under a read lock, ask the host with no store lock
// held, then link under the write lock.
void pve_import_repair_task(state::AppState& app) {
  std::size_t unlinked_count = 0;
  std::vector<std::pair<std::string, std::string>> usable;  // (id, name)
  {
    auto store = app.store.read();
    for (const auto& s : store->servers) unlinked_count += unlinked(s) ? 1 : 0;
    for (const auto& i : store->integrations)
      if (model::integration_kind_of(i) == model::IntegrationKind::pve && i.config.contains("host"))
        usable.emplace_back(i.id, i.name);
  }
  // Names are the only clue left, so with two usable hosts it would be unclear which one a server
  // came from; then nothing is changed.
  if (unlinked_count == 0 || usable.size() != 1) return;
  const auto [integration_id, integration_name] = usable.front();
  auto guests = query_pve_host(app, integration_id);
  if (!guests) return;
  // VMID order makes the pairing of guests with equal names independent of the order in the
  // answer.
  std::stable_sort(guests->begin(), guests->end(),
                   [](const PveGuest& a, const PveGuest& b) { return a.vmid < b.vmid; });
  std::map<std::string, std::vector<const PveGuest*>> by_name;
  // The map points into the guest list, which must not be sorted or resized from here on.
  for (const auto& g : *guests) by_name[g.name].push_back(&g);

  std::string message;
  std::size_t linked = 0;
  {
    auto store = app.store.lock();
    std::map<std::string, std::size_t> met;
    for (auto& s : store->servers) {
      // The store may have changed while the host was being asked, so the link is tested again.
      if (!unlinked(s)) continue;
      auto group = by_name.find(s.name);
      // The k-th unlinked server of a name takes the k-th guest of that name. With guests "web" at
      // 101 and 205, the first server "web" gets 101, the second 205, and a third stays unlinked.
      std::size_t k = met[s.name]++;
      if (group == by_name.end() || k >= group->second.size()) continue;
      const PveGuest& g = *group->second[k];
      s.sourceIntegrationId = integration_id;
      s.sourceVmid = g.vmid;
      s.sourceNode = g.node;
      s.metricSource = "pve";
      // This replaces all earlier tags of the server.
      s.tags = {"pve", integration_name};
      s.status = server_status_of_guest(g.status);
      ++linked;
    }
    // Without a link there is nothing to save, and no notification or log entry is made.
    if (linked == 0) return;
    message = fmt::format(
        "{} of {} imported VMs were relinked to \"{}\" — metrics now come from the PVE host.", linked,
        unlinked_count, integration_name);
    store->notifications.push_back(model::Notification{.id = new_prefixed_id("notif"),
                                                       .kind = "system",
                                                       .title = "PVE imports repaired",
                                                       .body = message,
                                                       .severity = "info",
                                                       .addedAt = now_rfc3339()});
    // A failed save is only reported: the links stay in memory and the event below is still
    // logged.
    if (auto saved = store::save_store(*store); !saved)
      std::fputs(fmt::format("pve repair: store save failed: {}\n", saved.error()).c_str(), stderr);
  }
  // Logged after the block above has released the store lock.
  logs::log_event(app, "system", model::Severity::info, "PVE imports repaired", message,
                  model::EventMeta{{"integrationId", json::Value(integration_id)},
                                   {"repaired", json::Value(static_cast<std::uint64_t>(linked))}});
}

}  // namespace morvane::pve
