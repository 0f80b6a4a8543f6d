#pragma once
// The logbook: the commands that read, export and purge the event log, and
// those of the notifications and the mail rules. They stand above accounts,
// which decide whose events a member may read, while every subsystem (accounts
// too) writes to the log below. Each body answers the JSON text of its result
// or the user's sentence.
#include <optional>
#include <span>
#include <string>

#include "core/json/patch.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"
#include "model/logs.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::logbook {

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

}  // namespace morvane::logbook

namespace morvane::logbook {

// The declarations of the log, notification and mail-rule commands.
std::span<const state::Command> commands();

Result<std::string> cmd_list_mail_rules(state::AppState& app);
Result<std::string> cmd_add_mail_rule(state::AppState& app, model::MailRuleInput input);
Result<std::string> cmd_update_mail_rule(state::AppState& app, std::string id, json::Patch patch);
Result<std::string> cmd_remove_mail_rule(state::AppState& app, std::string id);
Result<std::string> cmd_test_mail_rule(state::AppState& app, std::string id);
Result<std::string> cmd_send_test_mail(state::AppState& app, std::optional<std::string> to);

}  // namespace morvane::logbook
