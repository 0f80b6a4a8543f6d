/*
 * Builds the starting organization profile, stamping its creation time on each call.
 */
#include "model/accounts.hpp"

#include "core/time.hpp"

namespace morvane::model {

OrgProfile default_org_profile() {
  OrgProfile p;
  p.addedAt = now_rfc3339();
  return p;
}

}  // namespace morvane::model
