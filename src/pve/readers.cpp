// Pure readers of Proxmox answers and guests.
#include <cmath>

#include "core/json/reader.hpp"
#include "pve/pve.hpp"

namespace morvane::pve {

namespace {
double d1(double x) { return std::round(x * 10) / 10; }
double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }
}  // namespace

model::Metrics metrics_from_pve_guest(const std::string& server_id, const PveGuest& g,
                                      const std::string& updated_at) {
  model::Metrics m;
  m.serverId = server_id;
  m.updatedAt = updated_at;
  m.cpuPct = d1(std::clamp(g.cpu * 100, 0.0, 100.0));
  if (std::isnan(g.cpu)) m.cpuPct = 0;
  m.memPct = g.maxmem == 0 ? 0
                           : d1(std::min(static_cast<double>(g.mem) / static_cast<double>(g.maxmem) * 100, 100.0));
  m.memUsedGb = d1(gib(g.mem));
  m.memTotalGb = d1(gib(g.maxmem));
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
  if (exit_status != 0u) return fail("pvesh cluster resources exited unsuccessfully");
  auto v = json::parse(output);
  if (!v || !v->is_array()) return fail("pvesh cluster resources returned invalid JSON");
  return {};
}

}  // namespace morvane::pve
