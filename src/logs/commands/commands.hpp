#pragma once
// Command bodies of the event log, the mail rules and the notifications; each
// answers the JSON text of its result or the user's sentence.
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "state/app_state.hpp"
#include "model/logs.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::logs {

Result<std::string> cmd_list_log_events(state::AppState& app, model::EventFilter filter);
Result<std::string> cmd_export_log_events(state::AppState& app, model::EventFilter filter, std::string format,
                                 std::string path);
Result<std::string> cmd_purge_log_events(state::AppState& app);
Result<std::string> cmd_set_log_retention(state::AppState& app, std::uint32_t months);

Result<std::string> cmd_list_notifications(state::AppState& app);
Result<std::string> cmd_push_notification(state::AppState& app, model::PushNotificationInput input);
Result<std::string> cmd_mark_notification_read(state::AppState& app, std::string id);
Result<std::string> cmd_mark_all_notifications_read(state::AppState& app);
Result<std::string> cmd_unread_count(state::AppState& app);

// How many notifications the store keeps.
inline constexpr std::size_t kNotificationsKept = 200;

// Puts the entry first and keeps the kNotificationsKept newest; the caller
// holds the store lock and saves.
void add_notification(store::Store& store, model::Notification n);
model::Notification make_notification(std::string kind, std::string title, std::string body,
                                      std::string severity);

}  // namespace morvane::logs

namespace morvane::logs {

// The declarations of the log, notification and mail-rule commands.
std::span<const state::Command> commands();

Result<std::string> cmd_list_mail_rules(state::AppState& app);
Result<std::string> cmd_add_mail_rule(state::AppState& app, model::MailRuleInput input);
Result<std::string> cmd_update_mail_rule(state::AppState& app, std::string id, json::Value patch);
Result<std::string> cmd_remove_mail_rule(state::AppState& app, std::string id);
Result<std::string> cmd_test_mail_rule(state::AppState& app, std::string id);
Result<std::string> cmd_send_test_mail(state::AppState& app, std::optional<std::string> to);

}  // namespace morvane::logs
