#pragma once
// The vault's credentials. None holds its secret: a secret lives in the
// credential store under the id of its record.
#include <string>

#include "core/json/fields.hpp"
#include "model/args_record.hpp"
#include "model/known_texts.hpp"

namespace morvane::model {

// What a credential's kind means. The five the vault offers; a credential of
// any other kind is kept and listed, and nothing reads its secret.
enum class CredentialKind { ssh_key, password, cf_token, api_key, cloud_cred, other };
MV_KNOWN_TEXTS(CredentialKind, parse_credential_kind, credential_kind_name, "ssh-key", "password",
               "cf-token", "api-key", "cloud-cred")

// A vault credential; its secret is the credential-store entry named by `id`.
struct Authentication {
  std::string id;
  std::string name;
  std::string kind;  // read through credential_kind_of
  std::string hint;
  std::string addedAt;
  bool fromQuorvel = false;
  friend bool operator==(const Authentication&, const Authentication&) = default;
};

inline CredentialKind credential_kind_of(const Authentication& auth) {
  return parse_credential_kind(auth.kind);
}

// The only record that carries a secret, and only inward: it has no writer.
struct AuthInput {
  std::string name, kind, hint, secret;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::Authentication> {
  using T = model::Authentication;
  static constexpr std::string_view name = "Authentication";
  static constexpr auto fields = FieldTable{
      req("id", &T::id),           req("name", &T::name),
      req("kind", &T::kind),       req("hint", &T::hint),
      opt("addedAt", &T::addedAt), opt("fromQuorvel", &T::fromQuorvel, Emit::skip_empty)};
};
MV_ARGS_RECORD(AuthInput, req("name", &T::name), req("kind", &T::kind), req("hint", &T::hint),
               req("secret", &T::secret))
}  // namespace morvane::json
