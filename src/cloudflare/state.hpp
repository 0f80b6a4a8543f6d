#pragma once
// The Cloudflare module's runtime state, kept in its AppState slot; memory only.
#include <optional>
#include <string>
#include <unordered_map>

#include "state/app_state.hpp"
#include "state/guarded.hpp"

namespace morvane::cloudflare {

// The Cloudflare account found for one token, with the key of the credential
// it was found with (its id and a digest of its secret).
struct CfAccount {
  std::string credential_key;
  std::string account_id;
};

struct CloudflareState : state::SubsystemState {
  state::Guarded<std::optional<CfAccount>> account;
  // DNS record id -> the zone it was last listed or created in.
  state::Guarded<std::unordered_map<std::string, std::string>> record_zones;
};

inline CloudflareState& state_of(state::AppState& app) { return app.slot<CloudflareState>(); }

}  // namespace morvane::cloudflare
