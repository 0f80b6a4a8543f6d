#pragma once
// A guest found behind an integration: a container of a Docker engine or a
// virtual machine or container of a Proxmox cluster; the row of discovery and
// the source of an import.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/fields.hpp"

namespace morvane::model {

struct PveDiscoveredVm {
  std::string id;  // the container's name; "pve-<integration>-<node>-<vmid>" for Proxmox
  std::string integrationId;
  std::string name;
  std::string os;  // "linux", "unknown" or "windows"
  std::optional<std::string> ip;
  std::string powerState;  // "running", "stopped" or "unknown"
  bool imported = false;
  std::optional<std::uint32_t> vmid;  // Proxmox only
  std::optional<std::string> node;    // Proxmox only
  friend bool operator==(const PveDiscoveredVm&, const PveDiscoveredVm&) = default;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::PveDiscoveredVm> {
  using T = model::PveDiscoveredVm;
  static constexpr std::string_view name = "PveDiscoveredVm";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),
                 req("integrationId", &T::integrationId),
                 req("name", &T::name),
                 req("os", &T::os),
                 opt("ip", &T::ip),
                 req("powerState", &T::powerState),
                 req("imported", &T::imported),
                 opt("vmid", &T::vmid, Emit::skip_none),
                 opt("node", &T::node, Emit::skip_none)};
};
}  // namespace morvane::json
