#pragma once
// Secrets live in the platform's credential store, one entry per secret, never
// in the store file. Values too long for one entry are spread over numbered
// chunk entries behind a header entry.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvane::store {

inline constexpr std::string_view kSecretService = "com.dravelin.morvane";
// An earlier release wrote here; it is read, migrated and deleted, never written.
inline constexpr std::string_view kLegacySecretService = "com.jandor.morvane";

inline constexpr std::string_view kNoSecretStored =
    "no secret stored for this entry — re-enter it to continue";
inline constexpr std::string_view kCorruptChunkHeader = "corrupt chunked secret header";

// The secret under `name`, joined from its chunks when it has them. Found only
// under the legacy service, it is copied to the current one on the way.
Result<std::string> get_secret(std::string_view name);

// Creates or replaces the secret. A failed write leaves the previous value
// readable as it was.
Status set_secret(std::string_view name, std::string_view value);

// Removes the secret and its chunks under the current service and the entry
// under the legacy one; a secret that was never there is no failure.
Status delete_secret(std::string_view name);

// Whether a failure of get_secret means that nothing is stored under the name,
// as opposed to the store itself failing.
inline bool is_missing_secret(std::string_view error) {
  return error == kNoSecretStored;
}

}  // namespace morvane::store
