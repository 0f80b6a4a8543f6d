/*
 * Builds the seed list of integrations, lays a change over a stored server and words a provider's
 * refusal. The three functions share no state, and each returns a new value.
 */
#include "model/inventory.hpp"

#include "core/json/patch.hpp"
#include "core/utf8.hpp"

namespace morvane::model {

// The name table takes its size from the kinds' texts: a surplus name does not compile, while a
// missing one would leave an empty display name.
std::vector<Integration> builtin_integration_catalog() {
  // The display names of the known kinds, in their order.
  static constexpr std::array<std::string_view, KnownTexts<IntegrationKind>::names.size()> names{
      "Proxmox VE",  "VMware vSphere", "Docker Engine", "Google Drive",
      "Mail (SMTP)", "AI Providers",   "Sandbox"};
  std::vector<Integration> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string kind(integration_kind_name(static_cast<IntegrationKind>(i)));
    out.push_back({"int-" + kind, kind, std::string(names[i]),
                   std::string(integration_status_name(IntegrationStatus::disconnected)),
                   "Not connected", {}});
  }
  return out;
}

Result<Server> apply_server_patch(const Server& server, json::Patch change) {
  return std::move(change).over(server, {"id", "fromQuorvel"});
}

std::string provider_error_text(std::string_view message, std::string_view apiKey) {
  std::string redacted;
  // An empty key would match at once without moving `from` on, so the loop below would never end.
  if (apiKey.empty()) {
    redacted = message;
  } else {
    std::size_t from = 0;
    // With the key "abc", "bad abc!" matches at 4: "bad " is copied, the mark added, and the rest
    // taken from 7.
    for (std::size_t at; (at = message.find(apiKey, from)) != std::string_view::npos;) {
      redacted.append(message.substr(from, at - from));
      redacted += "[redacted]";
      from = at + apiKey.size();
    }
    redacted.append(message.substr(from));
  }
  redacted.resize(scalar_offset(redacted, 512));
  // The prefix goes on after the cut and does not count towards the 512.
  return "provider error: " + redacted;
}

}  // namespace morvane::model
