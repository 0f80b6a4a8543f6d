#pragma once
// Alert mails: every logged event is offered to the mail rules; a matching,
// enabled rule mails its recipients at most once per throttle window.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "mail/smtp.hpp"
#include "model/logs.hpp"
#include "state/app_state.hpp"
#include "state/guarded.hpp"

namespace morvane::logs {

// Per mail rule: when its last alert went out, and how many were held back since.
struct AlertThrottle {
  MonoTime last;
  std::uint32_t suppressed = 0;
};

// The alert mails' runtime state, kept in its AppState slot.
struct AlertState : state::SubsystemState {
  state::Guarded<std::unordered_map<std::string, AlertThrottle>> throttle;  // by rule id
};

inline AlertState& alert_state_of(state::AppState& app) { return app.slot<AlertState>(); }

bool mail_rule_matches(const model::MailRule& rule, const model::AppEvent& event);

struct ThrottleDecision {
  bool suppressed;
  std::uint32_t count;
};
ThrottleDecision throttle_mail_rule(std::unordered_map<std::string, AlertThrottle>& table,
                                    const std::string& rule_id, std::uint32_t throttle_min,
                                    MonoTime now);

void dispatch_mail_rules(state::AppState& app, const model::AppEvent& event);

}  // namespace morvane::logs
