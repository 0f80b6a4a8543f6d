/*
 * Lets the user list, add, change, remove and test the store's mail rules, answering in JSON text.
 * Changes are made and saved under one store lock, and a rule without recipients is refused on
 * both add and update. Test mails are sent with that lock released, and their outcome is logged
 * under the category "mail", which never triggers a rule itself.
 */
#include "core/ids.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logbook/logbook.hpp"
#include "logs/logs.hpp"
#include "mail/account.hpp"
#include "store/store.hpp"

namespace morvane::logbook {

namespace {
constexpr const char* kNeedRecipient = "at least one recipient is required";

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& r : list) out += (out.empty() ? "" : ", ") + r;
  return out;
}

std::string as_json_string(std::string_view s) {
  std::string out;
  json::escape_string(out, s);
  return out;
}
}  // namespace

Result<std::string> cmd_list_mail_rules(state::AppState& app) {
  // Copies the rules, so the lock is gone by the end of this statement and the JSON is built
  // without it.
  auto rules = app.store.lock()->mail_rules;
  return json::to_text(rules);
}

Result<std::string> cmd_add_mail_rule(state::AppState& app, model::MailRuleInput in) {
  if (in.recipients.empty()) return fail(kNeedRecipient);
  // Fields are filled by position, so this order must follow the declaration of MailRule. The
  // recipients had to be checked first, as they are moved from here.
  model::MailRule rule{new_prefixed_id("mrule"), std::move(in.name),       in.enabled,
                       std::move(in.categories), std::move(in.minSeverity), std::move(in.recipients),
                       in.throttleMin,           now_rfc3339()};
  auto store = app.store.lock();
  store->mail_rules.push_back(rule);
  MV_CHECK(store::save_store(*store));
  return json::to_text(rule);
}

Result<std::string> cmd_update_mail_rule(state::AppState& app, std::string id, json::Patch patch) {
  auto store = app.store.lock();
  auto it = std::find_if(store->mail_rules.begin(), store->mail_rules.end(),
                         [&](const model::MailRule& r) { return r.id == id; });
  if (it == store->mail_rules.end()) return fail("mail rule not found");
  // The patch is merged into a separate value, so the stored rule stays as it was if the merge or
  // the recipient check below fails.
  auto changed = MV_TRY(std::move(patch).over(*it, {"id", "addedAt"}));
  if (changed.recipients.empty()) return fail(kNeedRecipient);
  *it = changed;
  MV_CHECK(store::save_store(*store));
  return json::to_text(changed);
}

Result<std::string> cmd_remove_mail_rule(state::AppState& app, std::string id) {
  {
    auto store = app.store.lock();
    // An unknown id erases nothing and still answers "null", so removing a rule twice is no error.
    std::erase_if(store->mail_rules, [&](const model::MailRule& r) { return r.id == id; });
    MV_CHECK(store::save_store(*store));
  }
  // Called after the block has released the store lock, so the store and throttle locks are not
  // held together.
  logs::forget_mail_rule_throttle(app, id);
  return std::string("null");
}

Result<std::string> cmd_test_mail_rule(state::AppState& app, std::string id) {
  std::optional<model::MailRule> rule;
  {
    auto store = app.store.lock();
    for (const auto& r : store->mail_rules)
      if (r.id == id) {
        // A copy, because the rule is used for sending after the lock is released.
        rule = r;
        break;
      }
  }
  if (!rule) return fail("mail rule not found");
  auto account = MV_TRY(mail::find_mail_integration(app));
  // Neither the rule's enabled flag nor its throttle is consulted, so a disabled rule can be
  // tested and a test uses up no alert window.
  auto sent = mail::send_mail(account.password, account.settings, rule->recipients,
                              "[Morvane] Test mail", mail::test_mail_body());
  if (!sent) {
    logs::log_event(app, "mail", model::Severity::error, "Test mail failed for rule " + logs::quoted_name(rule->name), sent.error());
    return fail(sent.error());
  }
  std::string text = "sent to " + joined(rule->recipients);
  logs::log_event(app, "mail", model::Severity::info, "Test mail sent for rule " + logs::quoted_name(rule->name), text);
  return as_json_string(text);
}

Result<std::string> cmd_send_test_mail(state::AppState& app, std::optional<std::string> to) {
  auto account = MV_TRY(mail::find_mail_integration(app));
  std::vector<std::string> recipients;
  // A blank address counts as none: "  " falls back to the integration's own recipients.
  if (to && !trim(*to).empty())
    recipients.emplace_back(trim(*to));
  else
    recipients = account.settings.to;
  if (recipients.empty()) return fail("no recipients — set a default recipient on the integration or pass one");
  auto sent = mail::send_mail(account.password, account.settings, recipients, "[Morvane] Test mail",
                              mail::test_mail_body());
  if (!sent) {
    logs::log_event(app, "mail", model::Severity::error, "Test mail failed", sent.error());
    return fail(sent.error());
  }
  std::string text = "sent to " + joined(recipients);
  logs::log_event(app, "mail", model::Severity::info, "Test mail sent", text);
  return as_json_string(text);
}

}  // namespace morvane::logbook
