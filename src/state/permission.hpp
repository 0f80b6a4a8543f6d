#pragma once
// The permission rule a command declares. The accounts module decides it for
// the caller; the command declarations only name it.
#include <cstdint>

#include "model/accounts.hpp"

namespace morvane::state {

// The rules of the permission check. Whatever a command does not declare
// otherwise is for administrators.
enum class Rule : std::uint8_t {
  admin,
  everyone,
  own_account,        // the `id` argument names the caller
  own_live_session,   // the caller's own session, then terminal at write level on its server
  one_server,         // a feature at a level on the `serverId` argument
  many_servers,       // commands at write level on each of `serverIds`
  feature_somewhere,  // a feature on at least one server
  local_workspace,    // files on at least one server
  membership,         // the membership's owner, otherwise administrators
  team_credential,    // refused for team-supplied credentials, else administrators
  team_server,        // refused for team-supplied servers, else administrators
};

struct Permission {
  Rule rule = Rule::admin;
  model::TeamFeature feature = model::TeamFeature::metrics;
  bool write = false;
};

namespace rights {
using model::TeamFeature;
inline constexpr Permission admin{};
inline constexpr Permission everyone{Rule::everyone};
inline constexpr Permission own_account{Rule::own_account};
inline constexpr Permission own_live_session{Rule::own_live_session};
inline constexpr Permission membership{Rule::membership};
inline constexpr Permission team_credential{Rule::team_credential};
inline constexpr Permission team_server{Rule::team_server};
inline constexpr Permission local_workspace{Rule::local_workspace, TeamFeature::files};
inline constexpr Permission many_servers{Rule::many_servers, TeamFeature::commands, true};
constexpr Permission read(TeamFeature f) { return {Rule::one_server, f, false}; }
constexpr Permission write(TeamFeature f) { return {Rule::one_server, f, true}; }
constexpr Permission somewhere(TeamFeature f) { return {Rule::feature_somewhere, f}; }
}  // namespace rights

}  // namespace morvane::state
