#pragma once
// Every outside base address the core talks to, in one table. Each has its
// real address as default and an environment override MORVANE_<NAME>_URL, so
// tests can point any of them at a loopback stand-in and nothing else changes.
//
//   auto base = endpoints::url(endpoints::Id::cloudflare);   // "https://api.cloudflare.com/client/v4"
//   if (!base) ...                                           // only the maker's service can be unset
//
// Addresses come back without a trailing slash; callers append their paths.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::endpoints {

enum class Id {
  service,             // the maker's web service (organization sync, Apple relay, tickets)
  apple,               // Apple's identity service; also the required token issuer
  apple_keys,          // Apple's published signing keys
  cloudflare,          // Cloudflare API v4
  rdap,                // the RDAP bootstrap redirector
  google_auth,         // Google's OAuth authorization page host
  google_oauth,        // Google's OAuth token and revocation host
  google_drive,        // Google's API host for Drive v3
  openai,              // AI providers' model listings
  anthropic,
  gemini,
  deepseek,
};

struct Endpoint {
  Id id;
  std::string_view name;          // the <NAME> of MORVANE_<NAME>_URL
  std::string_view default_url;   // empty: no public default
  // When set, the default follows that endpoint's current address plus
  // `suffix`, so overriding the base moves its companion along with it.
  std::optional<Id> follows;
  std::string_view suffix;
  std::string_view what;
};

std::span<const Endpoint> table();
const Endpoint& info(Id id);

// "MORVANE_<NAME>_URL".
std::string env_var(Id id);

// The override when set and not blank, else the default; trailing slashes are
// dropped. None only for an endpoint without a default whose override is unset.
// Read afresh on every call, so a changed environment takes effect at once.
std::optional<std::string> url(Id id);

// An installation setting given in the environment: its text without
// surrounding blanks; none when unset or blank. Read afresh on every call.
std::optional<std::string> setting(const char* name);

// MORVANE_CA_FILE: a PEM bundle trusted for outside HTTPS besides the system's
// own certificate store. None when unset or blank.
std::optional<std::string> extra_ca_file();

}  // namespace morvane::endpoints
