// Pure readers of Proxmox answers and guests.
#include <cmath>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "pve/fields.hpp"
#include "pve/pve.hpp"

namespace morvane::pve {

// Any word other than the two known ones, such as "paused", becomes "unknown". The repair task
// uses this to set a relinked server's status.
std::string_view server_status_of_guest(std::string_view guest_status) {
  if (guest_status == "running") return "up";
  if (guest_status == "stopped") return "down";
  return "unknown";
}

namespace {
using fields::text_of;
using fields::uint_of;

// Rounds to one decimal, halves away from zero: 2.25 becomes 22.5, then 23, then 2.3.
double d1(double x) { return std::round(x * 10) / 10; }
// The divisor is 2^30, so 1610612736 bytes give 1.5.
double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// A load figure: any finite, non-negative number.
std::optional<double> load_of(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  // NaN and infinity must go as well as negatives, since a plain d < 0 test is false for NaN.
  double d = v->as_f64();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// Folds every status but the two known ones into "unknown", so callers only handle three values.
std::string power_state(const std::string& status) {
  return status == "running" || status == "stopped" ? status : "unknown";
}
}  // namespace

// Turns the answer into discovery records. An unreadable answer gives an empty list, the same
// result as an answer without guests.
std::vector<model::PveDiscoveredVm> read_pve_guest_row(std::string_view answer,
                                                       const std::string& integration_id) {
  std::vector<model::PveDiscoveredVm> out;
  bool read = fields::for_each_row(answer, [&](const json::Value& row) {
    std::string type = text_of(row, "type", "qemu");
    if (type != "qemu" && type != "lxc") return;
    if (fields::is_template(row)) return;
    auto vmid = static_cast<std::uint32_t>(uint_of(row, "vmid").value_or(0));
    std::string node = text_of(row, "node", "");
    std::string name = text_of(row, "name", "");
    model::PveDiscoveredVm vm;
    // Integration and node are part of the id because a VMID is only a number within one Proxmox
    // installation: VMID 101 on node n1 of integration a becomes "pve-a-n1-101".
    vm.id = fmt::format("pve-{}-{}-{}", integration_id, node, vmid);
    vm.integrationId = integration_id;
    vm.name = name.empty() ? fmt::format("vm-{}", vmid) : name;
    // LXC containers share the host's Linux kernel, so their system is known; for a virtual
    // machine it is left open.
    vm.os = type == "lxc" ? "linux" : "unknown";
    vm.powerState = power_state(text_of(row, "status", "unknown"));
    vm.vmid = vmid;
    vm.node = node;
    out.push_back(std::move(vm));
  });
  // Rows may have been added before reading failed; dropping them keeps the result all or nothing.
  if (!read) out.clear();
  return out;
}

// Copies the guest's limits, turning byte counts into GiB with one decimal: a maxmem of 8589934592
// becomes 8.0.
model::PveVmInfo pve_vm_info_from_guest(const std::string& server_id, const PveGuest& g) {
  return model::PveVmInfo{.serverId = server_id,
                          .node = g.node,
                          .vmid = g.vmid,
                          .status = power_state(g.status),
                          .maxCpu = g.maxcpu,
                          .maxMemGb = d1(gib(g.maxmem)),
                          .maxDiskGb = d1(gib(g.maxdisk)),
                          .uptimeSec = g.uptime};
}

// Sorts one mixed list of rows into nodes, guests and storage by each row's type; rows of other
// types are skipped. Here an unreadable answer is a failure, not an empty result.
Result<OverviewData> parse_pve_overview(std::string_view answer,
                                        const std::vector<PveServerRef>& refs) {
  OverviewData out;
  bool read = fields::for_each_row(answer, [&](const json::Value& row) {
    const std::string type = text_of(row, "type", "");
    const std::string node = text_of(row, "node", "");
    const std::string status = text_of(row, "status", "unknown");
    if (type == "node") {
      if (node.empty()) return;
      out.nodes.push_back({.node = node,
                           .status = status,
                           .cpu = load_of(row, "cpu"),
                           .memoryUsed = uint_of(row, "mem"),
                           .memoryTotal = uint_of(row, "maxmem")});
    } else if (type == "qemu" || type == "lxc") {
      // The VMID stays 64 bits wide until its range is checked, so the narrowing below cannot turn
      // 4294967297 into guest 1.
      auto vmid = uint_of(row, "vmid");
      if (fields::is_template(row) || !vmid || *vmid < 1 || *vmid > 4294967295u || node.empty())
        return;
      model::PveGuestRow g;
      // Both VMID and node must match, and the first match wins. A guest now on another node than
      // its reference says gets no server id from it.
      for (const auto& r : refs)
        if (r.vmid == *vmid && r.node == node) {
          g.serverId = r.serverId;
          break;
        }
      g.vmid = static_cast<std::uint32_t>(*vmid);
      g.node = node;
      g.type = type;
      g.name = text_of(row, "name", "");
      g.status = status;
      g.cpu = load_of(row, "cpu");
      // A core count that does not fit 32 bits is left unset rather than cut down to a wrong
      // number.
      if (auto c = uint_of(row, "maxcpu"); c && *c < 4294967296u)
        g.cpuCores = static_cast<std::uint32_t>(*c);
      g.memoryUsed = uint_of(row, "mem");
      g.memoryTotal = uint_of(row, "maxmem");
      // Used disk space is taken for containers only; for virtual machines the field stays unset,
      // while the total is filled in for both.
      if (type == "lxc") g.diskUsed = uint_of(row, "disk");
      g.diskTotal = uint_of(row, "maxdisk");
      g.uptimeSeconds = uint_of(row, "uptime");
      out.guests.push_back(std::move(g));
    } else if (type == "storage") {
      const std::string storage = text_of(row, "storage", "");
      if (node.empty() || storage.empty()) return;
      model::PveStorageSummary st{.node = node,
                                  .storage = storage,
                                  .type = text_of(row, "plugintype", "storage"),
                                  .content = text_of(row, "content", ""),
                                  .status = status,
                                  .used = uint_of(row, "disk"),
                                  .total = uint_of(row, "maxdisk")};
      // The figures are unsigned, so 120 used of 100 total would wrap to a huge number without the
      // comparison; it gives 0 instead. If either figure is absent, available stays unset.
      if (st.used && st.total) st.available = *st.total > *st.used ? *st.total - *st.used : 0;
      out.storage.push_back(std::move(st));
    }
  });
  if (!read) return fail("PVE returned an invalid overview response");
  return out;
}

// Builds a metrics sample from one guest. Percentages are computed from the raw byte counts, not
// from the rounded GiB values, so rounding happens once.
model::Metrics metrics_from_pve_guest(const std::string& server_id, const PveGuest& g,
                                      const std::string& updated_at) {
  model::Metrics m;
  m.serverId = server_id;
  m.updatedAt = updated_at;
  // The load is a fraction of 1: 0.256 becomes 25.6, and 1.7 is capped at 100.
  m.cpuPct = d1(std::clamp(g.cpu * 100, 0.0, 100.0));
  // Range limits mean nothing for NaN, so such a load is reported as 0.
  if (std::isnan(g.cpu)) m.cpuPct = 0;
  // A zero maximum would mean dividing by zero, so it reads as 0 percent. Otherwise 3 GiB of 4 GiB
  // gives 75.0.
  m.memPct = g.maxmem == 0 ? 0
                           : d1(std::min(static_cast<double>(g.mem) / static_cast<double>(g.maxmem) * 100, 100.0));
  m.memUsedGb = d1(gib(g.mem));
  m.memTotalGb = d1(gib(g.maxmem));
  // Only containers get a disk entry; for other guests the list stays empty. "allocated" stands
  // where a mount path would, as the figures cover the container's whole allotment.
  if (g.type == "lxc") {
    model::DiskUsage d;
    d.mount = "allocated";
    d.usedGb = d1(gib(g.disk));
    d.totalGb = g.maxdisk == 0 ? 0 : d1(gib(g.maxdisk));
    d.pct = g.maxdisk == 0
                ? 0
                : d1(std::min(static_cast<double>(g.disk) / static_cast<double>(g.maxdisk) * 100, 100.0));
    m.disks.push_back(d);
  }
  m.uptimeSec = g.uptime;
  if (g.maxcpu > 0) m.cpuCores = g.maxcpu;
  return m;
}

Status read_cluster_resources(const std::optional<std::uint32_t>& exit_status,
                              std::string_view output) {
  // An absent exit status also compares unequal to 0, so a run that reported none counts as
  // failed.
  if (exit_status != 0u) return fail("pvesh cluster resources exited unsuccessfully");
  auto v = json::parse(output);
  // Only the outer shape is checked: an empty array passes, and the rows themselves are not looked
  // at.
  if (!v || !v->is_array()) return fail("pvesh cluster resources returned invalid JSON");
  return {};
}

}  // namespace morvane::pve
