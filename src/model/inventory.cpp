#include "model/inventory.hpp"

namespace morvane::model {

std::vector<Integration> builtin_integration_catalog() {
  static constexpr std::pair<const char*, const char*> kinds[] = {
      {"pve", "Proxmox VE"},     {"vmware", "VMware vSphere"}, {"docker", "Docker Engine"},
      {"gdrive", "Google Drive"}, {"mail", "Mail (SMTP)"},      {"ai", "AI Providers"},
      {"sandbox", "Sandbox"}};
  std::vector<Integration> out;
  for (const auto& [kind, name] : kinds)
    out.push_back({std::string("int-") + kind, kind, name, "disconnected", "Not connected", {}});
  return out;
}

}  // namespace morvane::model
