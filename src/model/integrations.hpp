#pragma once
// The integrations: the built-in catalogue's kinds and what each connected
// one holds, its settings without secrets.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.hpp"
#include "model/known_texts.hpp"

namespace morvane::model {

// The kinds of the built-in catalogue, in its order. An integration of any
// other kind is kept as it was stored.
enum class IntegrationKind { pve, vmware, docker, gdrive, mail, ai, sandbox, other };
MV_KNOWN_TEXTS(IntegrationKind, parse_integration_kind, integration_kind_name, "pve", "vmware",
               "docker", "gdrive", "mail", "ai", "sandbox")

// Only "connected" makes an integration usable; every other text means it is not.
enum class IntegrationStatus { connected, disconnected, other };
MV_KNOWN_TEXTS(IntegrationStatus, parse_integration_status, integration_status_name, "connected",
               "disconnected")

struct Integration {
  std::string id;
  std::string kind;    // read through integration_kind_of
  std::string name;
  std::string status;  // read through integration_status_of
  std::string detail;
  std::map<std::string, std::string> config;  // settings without secrets
  friend bool operator==(const Integration&, const Integration&) = default;
};

inline IntegrationKind integration_kind_of(const Integration& i) {
  return parse_integration_kind(i.kind);
}
inline IntegrationStatus integration_status_of(const Integration& i) {
  return parse_integration_status(i.status);
}
inline bool is_connected(const Integration& i) {
  return integration_status_of(i) == IntegrationStatus::connected;
}

// The seven built-in integrations of a fresh store, in their fixed order.
std::vector<Integration> builtin_integration_catalog();

// The sentence for a provider's refusal: the key is replaced by "[redacted]"
// first, then the text is cut to 512 characters, so no part of the key
// survives the cut.
std::string provider_error_text(std::string_view message, std::string_view apiKey);

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::Integration> {
  using T = model::Integration;
  static constexpr std::string_view name = "Integration";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),         req("kind", &T::kind),     req("name", &T::name),
                 req("status", &T::status), req("detail", &T::detail), opt("config", &T::config)};
};
}  // namespace morvane::json
