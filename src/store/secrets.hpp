#pragma once
// Secrets live in the platform's credential store, one entry per secret, never
// in the store file. Values too long for one entry are spread over numbered
// chunk entries behind a header entry.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvane::store {

inline constexpr std::string_view kSecretService = "com.dravelin.morvane";
// An earlier release wrote here; it is read, migrated and deleted, never written.
inline constexpr std::string_view kLegacySecretService = "com.jandor.morvane";

inline constexpr std::string_view kNoSecretStored =
    "no secret stored for this entry — re-enter it to continue";
inline constexpr std::string_view kCorruptChunkHeader = "corrupt chunked secret header";

// Why a secret could not be read: nothing is stored under the name, or the
// credential store itself failed. It is the user's sentence either way.
struct SecretError : std::string {
  enum class Kind { missing, unavailable };
  SecretError(Kind kind, std::string sentence) : std::string(std::move(sentence)), kind(kind) {}
  Kind kind;
  bool missing() const { return kind == Kind::missing; }
};

// The secret under `name`, joined from its chunks when it has them. Found only
// under the legacy service, it is copied to the current one on the way.
Expected<std::string, SecretError> get_secret(std::string_view name);

// Those of `names` whose get_secret would fail, in their order, found with one
// listing of the credential store (and one of the legacy service when a name
// is not under the current one); only an entry the listing cannot settle (a
// locked item, say) is read as get_secret reads it. A store that cannot be
// reached at all fails every name.
std::vector<std::string> unreadable_secrets(std::span<const std::string> names);

// Creates or replaces the secret. A failed write leaves the previous value
// readable as it was.
Status set_secret(std::string_view name, std::string_view value);

// Removes the secret and its chunks under the current service and the entry
// under the legacy one; a secret that was never there is no failure.
Status delete_secret(std::string_view name);

}  // namespace morvane::store
