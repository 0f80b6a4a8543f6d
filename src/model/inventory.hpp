#pragma once
// Records of the inventory: integrations so far.
#include <map>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace morvane::model {

struct Integration {
  std::string id;
  std::string kind;
  std::string name;
  std::string status;
  std::string detail;
  std::map<std::string, std::string> config;  // settings without secrets
  friend bool operator==(const Integration&, const Integration&) = default;
};

// The seven built-in integrations of a fresh store, in their fixed order.
std::vector<Integration> builtin_integration_catalog();

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::Integration> {
  using T = model::Integration;
  static constexpr std::string_view name = "Integration";
  static constexpr auto fields =
      std::tuple{req("id", &T::id),         req("kind", &T::kind),     req("name", &T::name),
                 req("status", &T::status), req("detail", &T::detail), opt("config", &T::config)};
};
}  // namespace morvane::json
