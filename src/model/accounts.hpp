#pragma once
// Records of accounts and the organization profile.
#include <array>
#include <string>
#include <string_view>

#include "core/json/record.hpp"

namespace morvane::model {

// Feature rights, in their fixed order.
enum class TeamFeature { metrics, logs, terminal, files, commands, patch };

struct OrgProfile {
  std::string name;
  std::string contactEmail;
  std::string website;
  std::string phone;
  std::string address;
  std::string addedAt;
  friend bool operator==(const OrgProfile&, const OrgProfile&) = default;
};

// The profile of a store without one: empty texts, created now.
OrgProfile default_org_profile();

}  // namespace morvane::model

namespace morvane::json {
template <>
struct EnumNames<model::TeamFeature> {
  static constexpr std::array<std::string_view, 6> names{"metrics", "logs",     "terminal",
                                                         "files",   "commands", "patch"};
};
template <>
struct Record<model::OrgProfile> {
  using T = model::OrgProfile;
  static constexpr std::string_view name = "OrgProfile";
  static constexpr auto fields =
      std::tuple{req("name", &T::name),   req("contactEmail", &T::contactEmail),
                 req("website", &T::website), req("phone", &T::phone),
                 req("address", &T::address), opt("addedAt", &T::addedAt)};
};
}  // namespace morvane::json
