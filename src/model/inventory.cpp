#include "model/inventory.hpp"

#include "core/utf8.hpp"

namespace morvane::model {

std::vector<Integration> builtin_integration_catalog() {
  static constexpr std::pair<const char*, const char*> kinds[] = {
      {"pve", "Proxmox VE"},      {"vmware", "VMware vSphere"}, {"docker", "Docker Engine"},
      {"gdrive", "Google Drive"}, {"mail", "Mail (SMTP)"},      {"ai", "AI Providers"},
      {"sandbox", "Sandbox"}};
  std::vector<Integration> out;
  for (const auto& [kind, name] : kinds)
    out.push_back({std::string("int-") + kind, kind, name, "disconnected", "Not connected", {}});
  return out;
}

Result<Server> apply_server_patch(const Server& server, const json::Value& change) {
  json::Value tree = json::to_value(server);
  if (change.is_object())
    for (const auto& m : change.as_object())
      if (m.key != "id" && m.key != "fromQuorvel") tree.set(m.key, m.value);
  return json::from_value<Server>(tree);
}

std::string provider_error_text(std::string_view message, std::string_view apiKey) {
  std::string redacted;
  if (apiKey.empty()) {
    redacted = message;
  } else {
    std::size_t from = 0;
    for (std::size_t at; (at = message.find(apiKey, from)) != std::string_view::npos;) {
      redacted.append(message.substr(from, at - from));
      redacted += "[redacted]";
      from = at + apiKey.size();
    }
    redacted.append(message.substr(from));
  }
  redacted.resize(scalar_offset(redacted, 512));
  return "provider error: " + redacted;
}

}  // namespace morvane::model
