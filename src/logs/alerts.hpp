#pragma once
// Alert mails: every logged event is offered to the mail rules; a matching,
// enabled rule mails its recipients at most once per throttle window.
#include <chrono>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "mail/smtp.hpp"
#include "model/logs.hpp"
#include "state/app_state.hpp"

namespace morvane::logs {

bool mail_rule_matches(const model::MailRule& rule, const model::AppEvent& event);

struct ThrottleDecision {
  bool suppressed;
  std::uint32_t count;
};
ThrottleDecision throttle_mail_rule(std::unordered_map<std::string, state::AlertThrottle>& table,
                                    const std::string& rule_id, std::uint32_t throttle_min,
                                    std::chrono::steady_clock::time_point now);

void dispatch_mail_rules(state::AppState& app, const model::AppEvent& event);

}  // namespace morvane::logs
