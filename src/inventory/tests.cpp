// The tests a connect must pass before anything is stored: an SMTP check for
// the mail account, the AI provider's, and the Proxmox one the app installs.
#include <fmt/format.h>

#include "core/text.hpp"
#include "inventory/inventory.hpp"
#include "inventory/state.hpp"
#include "store/secrets.hpp"

namespace morvane::inventory {

namespace {

const std::string* get(const Config& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? nullptr : &it->second;
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

// A stored secret was entered for one server and one login; it goes nowhere
// else, so a changed host cannot collect the old password.
bool same_mail_endpoint(const Config& before, const Config& after) {
  auto a = mail::read_smtp_settings(before), b = mail::read_smtp_settings(after);
  return trim(a.host) == trim(b.host) && a.port == b.port && a.user == b.user;
}

Status verify_pve(state::AppState& app, const TestInput& in) {
  const PveConnectionTest& test = state_of(app).pve_test;
  if (!test) return fail("Proxmox connection tests are not available in this build");
  std::optional<Config> stored;
  if (in.stored) stored = in.stored->config;
  return test(app, in.config, in.target_id.value_or(""), in.secret, stored);
}

}  // namespace

void set_pve_connection_test(state::AppState& app, PveConnectionTest test) {
  state_of(app).pve_test = std::move(test);
}

Status verify_mail(const TestInput& in, std::chrono::milliseconds limit) {
  mail::SmtpSettings s = mail::read_smtp_settings(in.config);
  std::optional<std::string> password = in.secret;
  if (!password && !blank(s.user) && in.stored) {
    if (auto kept = store::get_secret(in.stored->id)) {
      if (!same_mail_endpoint(in.stored->config, in.config))
        return fail("mail: the host, port or user changed — enter the password again");
      password = std::move(*kept);
    }
  }
  auto conn = MV_TRY(mail::resolve_smtp_password(s, password));

  auto result = mail::check_smtp_connection(conn, limit);
  std::string text;
  switch (result.outcome) {
    case mail::SmtpCheck::ok:
      return {};
    case mail::SmtpCheck::refused:
      text =
          fmt::format("mail: connected to {}:{} but the server rejected the check", s.host, s.port);
      break;
    case mail::SmtpCheck::failed:
      text = fmt::format("mail: could not verify {}:{} — {}", s.host, s.port, result.message);
      break;
    case mail::SmtpCheck::timed_out:
      text = fmt::format("mail: verifying {}:{} timed out after {}s", s.host, s.port,
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      break;
  }
  if (s.gmail())
    text += fmt::format(
        " — for Gmail this must be an App Password from {} (2-Step Verification required), not "
        "the normal account password",
        mail::kGmailAppPasswordsUrl);
  return fail(std::move(text));
}

// An API key kept from an earlier connect is only ever sent to the provider
// it was entered for.
Status verify_ai(const TestInput& in) {
  if (in.secret || !in.stored) return {};
  const std::string* before = get(in.stored->config, "provider");
  const std::string* after = get(in.config, "provider");
  if ((before ? *before : "") == (after ? *after : "")) return {};
  if (!store::get_secret(in.stored->id)) return {};
  return fail("the AI provider changed — enter the API key again");
}

Status verify_connection(state::AppState& app, const TestInput& in) {
  switch (model::parse_integration_kind(in.kind)) {
    case model::IntegrationKind::mail: return verify_mail(in);
    case model::IntegrationKind::pve: return verify_pve(app, in);
    case model::IntegrationKind::ai: return verify_ai(in);
    default: return {};
  }
}

}  // namespace morvane::inventory
