// Guest discovery through an integration and the import of a discovered
// guest as an inventory server.
#include <fmt/format.h>

#include "core/ids.hpp"
#include "docker/docker.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "pve/bodies.hpp"
#include "pve/pve.hpp"
#include "pve/state.hpp"
#include "store/store.hpp"

namespace morvane::pve {

// Lists what an integration offers and turns a chosen guest or container into a stored server.
// Discovery leaves its last answer in the shared discovered_vms map, each entry paired with the
// settings it was found with. Import looks only in that map, so discovery has to run first. No
// store or map lock is held while discovery waits for the remote side.
model::Server server_from_discovered_vm(const std::string& server_id,
                                        const model::PveDiscoveredVm& vm, const Config& config,
                                        const std::string& kind, const std::string& name) {
  const auto known = model::parse_integration_kind(kind);
  // A kind that is neither, such as the "unknown" of an import whose integration is gone, leaves
  // both flags false and gives a server reached over plain SSH.
  const bool proxmox = known == model::IntegrationKind::pve;
  const bool docker = known == model::IntegrationKind::docker;
  model::Server s;
  s.id = server_id;
  s.name = vm.name;
  if (docker) {
    auto host = config.find("host");
    s.host = host == config.end() ? "local" : host->second;
  } else {
    s.host = vm.ip.value_or("");
  }
  s.tags = proxmox ? std::vector<std::string>{"pve", name} : std::vector<std::string>{kind};
  std::string group = kind;
  // Changes ASCII letters only, whatever the locale: "pve" becomes "PVE".
  for (char& c : group) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  s.group = group;
  s.os = vm.os;
  s.source = kind;
  if (docker) {
    s.access = {model::AccessMethod{.protocol = "docker", .port = 0, .container = vm.id}};
  } else {
    // A Windows guest gets RDP first and SSH second; other guests get SSH alone.
    if (vm.os == "windows") s.access.push_back(model::AccessMethod{.protocol = "rdp", .port = 3389});
    s.access.push_back(model::AccessMethod{.protocol = "ssh", .port = 22});
  }
  // local_pve_import asks for "pve" both here and in source, so only a server imported as a
  // Proxmox guest can be managed later.
  s.metricSource = proxmox ? "pve" : docker ? "none" : "ssh-poll";
  s.pollIntervalSec = 15;
  s.status = "unknown";
  // pve_origin_of_server needs the integration id and the VMID; a server without them is refused
  // there.
  if (proxmox) {
    s.sourceIntegrationId = vm.integrationId;
    s.sourceVmid = vm.vmid;
    s.sourceNode = vm.node;
  }
  return s;
}

Result<std::string> cmd_list_discovered_vms(state::AppState& app, std::string integration_id) {
  std::optional<model::Integration> found;
  {
    // The integration is copied out so that the store is free again before the slow remote call.
    auto store = app.store.read();
    for (const auto& i : store->integrations)
      if (i.id == integration_id) found = i;
  }
  if (!found) return fail("integration not found");
  std::vector<model::PveDiscoveredVm> vms;
  const auto kind = model::integration_kind_of(*found);
  if (kind == model::IntegrationKind::docker) {
    vms = MV_TRY(docker::list_docker_containers(found->config, integration_id));
  } else if (kind == model::IntegrationKind::pve) {
    // No password is passed, so password login takes the secret stored under the integration's id.
    auto target = MV_TRY(pve_ssh_settings(found->config, integration_id, std::nullopt));
    // The bound of the other Proxmox reads: a pvesh that never ends would
    // leave the page discovering for good.
    auto out = MV_TRY(ssh::ssh_run_command(app, target, kInventoryCommand, state_of(app).limits.remote,
                                           "PVE discovery request timed out"));
    vms = read_pve_guest_row(out.output, integration_id);
    // Guests that were read count even when pvesh failed. An empty list is an error only with a
    // non-zero or absent exit status; with exit 0 it is a valid answer of no guests.
    if (vms.empty() && out.exit_status != 0u)
      return fail(fmt::format(
          "pvesh discovery failed (exit {}). Check that the key user can run pvesh on the PVE host.",
          out.exit_status ? fmt::format("Some({})", *out.exit_status) : std::string("None")));
  } else {
    return fail("live discovery for this integration is coming in its own build");
  }
  // Made before the loop below moves the guests out of vms.
  std::string answer = json::to_text(vms);
  {
    // One copy of the settings is shared by all entries of this discovery.
    auto config = std::make_shared<const Config>(std::move(found->config));
    auto map = state_of(app).discovered_vms.lock();
    // Earlier entries of this integration go first, so a guest that has vanished can no longer be
    // imported. Those of other integrations stay.
    std::erase_if(*map, [&](const auto& entry) { return entry.second.first.integrationId == integration_id; });
    for (auto& vm : vms) {
      // The key is copied out because the next statement moves vm away, its id included.
      std::string id = vm.id;
      (*map)[std::move(id)] = {std::move(vm), config};
    }
  }
  return answer;
}

Result<std::string> cmd_import_vm(state::AppState& app, std::string vm_id) {
  std::optional<std::pair<model::PveDiscoveredVm, std::shared_ptr<const Config>>> entry;
  {
    auto map = state_of(app).discovered_vms.lock();
    // The entry is copied and the map unlocked before the store is locked, so the two locks are
    // never held together here.
    if (auto it = map->find(vm_id); it != map->end()) entry = it->second;
  }
  if (!entry) return fail("VM not found — run discovery first");
  const std::string id = new_prefixed_id("srv");
  auto store = app.store.lock();
  // An integration removed since discovery leaves the server as a plain SSH one.
  std::string kind = "unknown", name = "unknown";
  for (const auto& i : store->integrations)
    if (i.id == entry->first.integrationId) {
      kind = i.kind;
      name = i.name;
    }
  // Host and other settings come from the time of discovery, while kind and name are the
  // integration's current ones.
  model::Server server = server_from_discovered_vm(id, entry->first, *entry->second, kind, name);
  store->servers.push_back(server);
  MV_CHECK(store::save_store(*store));
  return json::to_text(server);
}

}  // namespace morvane::pve
