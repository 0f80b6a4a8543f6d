/*
 * Resolves outside addresses from a constant table and the process environment. url() finds the
 * row through info(), names its variable with env_var() and asks setting() for an override;
 * without one it recurses into the followed row or takes the default. Nothing is cached between
 * calls.
 */
#include "core/endpoints.hpp"

#include <array>
#include <cstdlib>

#include "core/text.hpp"

namespace morvane::endpoints {
namespace {

// Defaults are returned as written, so they must not end in a slash. A cycle among followed ids
// would make url() recurse without end.
constexpr std::array kTable{
    Endpoint{Id::service, "SERVICE", "", {}, "", "the maker's web service"},
    Endpoint{Id::apple, "APPLE", "https://appleid.apple.com", {}, "",
             "Apple's identity service and token issuer"},
    Endpoint{Id::apple_keys, "APPLE_KEYS", "", Id::apple, "/auth/keys", "Apple's signing keys"},
    Endpoint{Id::cloudflare, "CLOUDFLARE", "https://api.cloudflare.com/client/v4", {}, "",
             "Cloudflare API v4"},
    Endpoint{Id::rdap, "RDAP", "https://rdap.org", {}, "", "RDAP bootstrap redirector"},
    Endpoint{Id::google_auth, "GOOGLE_AUTH", "https://accounts.google.com", {}, "",
             "Google OAuth authorization page"},
    Endpoint{Id::google_oauth, "GOOGLE_OAUTH", "https://oauth2.googleapis.com", {}, "",
             "Google OAuth token and revocation"},
    Endpoint{Id::google_drive, "GOOGLE_DRIVE", "https://www.googleapis.com", {}, "",
             "Google Drive v3"},
    Endpoint{Id::openai, "OPENAI", "https://api.openai.com", {}, "", "OpenAI model listing"},
    Endpoint{Id::anthropic, "ANTHROPIC", "https://api.anthropic.com", {}, "",
             "Anthropic model listing"},
    Endpoint{Id::gemini, "GEMINI", "https://generativelanguage.googleapis.com", {}, "",
             "Gemini model listing"},
    Endpoint{Id::deepseek, "DEEPSEEK", "https://api.deepseek.com", {}, "",
             "DeepSeek model listing"},
};

std::string without_trailing_slashes(std::string_view v) {
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::span<const Endpoint> table() { return kTable; }

std::optional<std::string> setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view t = trim(v);
  if (t.empty()) return std::nullopt;
  // Copied because the view points into the environment's own storage, which a later setenv may
  // change.
  return std::string(t);
}

const Endpoint& info(Id id) {
  for (const auto& e : kTable)
    if (e.id == id) return e;
  return kTable.front();  // every Id has a row; unreachable
}

std::string env_var(Id id) { return "MORVANE_" + std::string(info(id).name) + "_URL"; }

std::optional<std::string> url(Id id) {
  const Endpoint& e = info(id);
  // An endpoint's own override wins over the one it follows and is taken whole, without the
  // suffix.
  if (auto v = setting(env_var(id).c_str())) return without_trailing_slashes(*v);
  if (e.follows) {
    auto base = url(*e.follows);
    if (!base) return std::nullopt;
    return *base + std::string(e.suffix);
  }
  if (e.default_url.empty()) return std::nullopt;
  return std::string(e.default_url);
}

std::optional<std::string> extra_ca_file() { return setting("MORVANE_CA_FILE"); }

}  // namespace morvane::endpoints
