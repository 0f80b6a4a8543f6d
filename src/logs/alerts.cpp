/*
 * Turns a logged event into alert mails. Matching rules are copied out of the store, each passes
 * its throttle, and those let through are mailed one after another. The throttle table is shared
 * state under its own lock, which is released while a mail is being sent. Each attempt's outcome
 * is logged as a "mail" event, and such events are ignored here, so alerts cannot set off further
 * alerts.
 */
#include "logs/alerts.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "logs/logs.hpp"
#include "mail/account.hpp"
#include "store/store.hpp"

namespace morvane::logs {

std::string quoted_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

bool mail_rule_matches(const model::MailRule& rule, const model::AppEvent& event) {
  if (event.category == "mail") return false;
  // An empty category list accepts every category.
  if (!rule.categories.empty() &&
      std::find(rule.categories.begin(), rule.categories.end(), event.category) == rule.categories.end())
    return false;
  return model::severity_rank(event.severity) >= model::severity_rank(rule.minSeverity);
}

// The caller holds the table's lock. With a 10 minute throttle and a mail at minute 0, events at
// minutes 3 and 7 are suppressed with counts 1 and 2; one at minute 12 passes with count 2 and
// starts a new window. A throttle of 0 suppresses nothing.
ThrottleDecision throttle_mail_rule(std::unordered_map<std::string, AlertThrottle>& table,
                                    const std::string& rule_id, std::uint32_t throttle_min,
                                    MonoTime now) {
  auto it = table.find(rule_id);
  if (it == table.end()) {
    table[rule_id] = {now, 0};
    return {false, 0};
  }
  const auto window = clock_span(span_of<std::chrono::minutes>(throttle_min));
  if (now - it->second.last < window) {
    ++it->second.suppressed;
    return {true, it->second.suppressed};
  }
  std::uint32_t before = it->second.suppressed;
  it->second = {now, 0};
  return {false, before};
}

void forget_mail_rule_throttle(state::AppState& app, const std::string& rule_id) {
  alert_state_of(app).throttle.lock()->erase(rule_id);
}

void dispatch_mail_rules(state::AppState& app, const model::AppEvent& event) {
  if (event.category == "mail") return;
  std::vector<model::MailRule> rules;
  {
    auto store = app.store.lock();
    for (const auto& r : store->mail_rules)
      if (r.enabled && mail_rule_matches(r, event)) rules.push_back(r);
  }
  if (rules.empty()) return;
  // Without a connected account the throttle table is left untouched, so these events are not
  // counted as held back.
  auto account = mail::connected_mail_account(app);
  if (!account) return;
  const mail::SmtpSettings& settings = account->settings;
  const std::optional<std::string>& password = account->password;

  for (const auto& rule : rules) {
    std::optional<AlertThrottle> before;
    ThrottleDecision d;
    {
      auto table = alert_state_of(app).throttle.lock();
      // Keeps the entry as it was before the decision, to put back if sending fails.
      if (auto it = table->find(rule.id); it != table->end()) before = it->second;
      // The window starts before the mail goes out, so a second event arriving during a slow send
      // is held back.
      d = throttle_mail_rule(*table, rule.id, rule.throttleMin, MonotonicClock::now());
    }
    if (d.suppressed) continue;
    std::string subject = fmt::format("[Morvane] {}: {}", event.severity, event.title);
    std::string body = event.body;
    if (event.meta && !event.meta->empty()) body += "\n\n" + json::to_text(*event.meta, json::Layout::pretty);
    if (d.count > 0)
      body += fmt::format("\n\n…and {} similar event(s) were suppressed since the last mail.", d.count);
    auto sent = mail::send_mail(password, settings, rule.recipients, subject, body);
    if (sent) {
      std::string to;
      for (const auto& r : rule.recipients) to += (to.empty() ? "" : ", ") + r;
      log_event(app, "mail", model::Severity::info, "Alert mail sent for rule " + quoted_name(rule.name), "recipients: " + to);
    } else {
      {
        // The failed event counts as held back and the window does not restart.
        auto table = alert_state_of(app).throttle.lock();
        if (!before) {
          // With no earlier entry, erasing lets the next matching event try again at once.
          table->erase(rule.id);
        } else {
          auto restored = *before;
          // If 3 events were held back before, the entry returns with 4 and its old time, so the
          // next matching event is tried immediately and its mail reports 4.
          ++restored.suppressed;
          (*table)[rule.id] = restored;
        }
      }
      log_event(app, "mail", model::Severity::error, "Alert mail failed for rule " + quoted_name(rule.name), sent.error());
    }
  }
}

}  // namespace morvane::logs
