/*
 * Looks up the mail integration in the app's store and turns its configuration into an
 * SmtpSettings with an optional password. Both public lookups go through one scan of the
 * integrations and differ in the record they accept and in how they treat a password that cannot
 * be read. The password is fetched by the record's id, and only when the user name is not blank.
 */
#include "mail/account.hpp"

#include "core/text.hpp"
#include "model/integrations.hpp"
#include "state/app_state.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::mail {

namespace {

enum class Pick { first, first_connected };

// The store lock is held only to copy the record; the keyring is read after.
std::optional<model::Integration> copy_mail_integration(state::AppState& app, Pick pick) {
  auto store = app.store.lock();
  for (const auto& i : store->integrations) {
    if (model::integration_kind_of(i) != model::IntegrationKind::mail) continue;
    // Pick::first ends the scan at a disconnected mail record even if a connected one follows,
    // which lets the caller report it.
    if (pick == Pick::first || model::is_connected(i)) return i;
  }
  return std::nullopt;
}

bool needs_password(const SmtpSettings& s) { return !trim(s.user).empty(); }

}  // namespace

Result<MailAccount> find_mail_integration(state::AppState& app) {
  auto mail = copy_mail_integration(app, Pick::first);
  if (!mail) return fail("mail integration not found");
  if (!model::is_connected(*mail))
    return fail("Mail integration is not connected — connect it under Integrations");
  MailAccount account{read_smtp_settings(mail->config), std::nullopt};
  if (needs_password(account.settings)) {
    auto password = MV_TRY(store::get_secret(mail->id));
    account.password = std::move(password);
  }
  return account;
}

std::optional<MailAccount> connected_mail_account(state::AppState& app) {
  auto mail = copy_mail_integration(app, Pick::first_connected);
  if (!mail) return std::nullopt;
  MailAccount account{read_smtp_settings(mail->config), std::nullopt};
  if (needs_password(account.settings))
    if (auto p = store::get_secret(mail->id)) account.password = std::move(*p);
  return account;
}

}  // namespace morvane::mail
