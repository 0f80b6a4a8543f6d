// The command table: every name the interface may call, its arguments in the
// order they are read, and its body. Bodies of modules not built yet decode
// their arguments for real and then say so.
#include <fmt/format.h>

#include <map>
#include <tuple>
#include <vector>

#include "accounts/commands.hpp"
#include "app/args.hpp"
#include "backup/backup.hpp"
#include "app/bodies.hpp"
#include "app/commands.hpp"
#include "inventory/inventory.hpp"
#include "logs/commands/commands.hpp"
#include "model/accounts.hpp"
#include "model/args.hpp"
#include "model/pve.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::app {

namespace {

using T = std::string;
using F = bool;
using N = double;
using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using OT = std::optional<std::string>;
using OF = std::optional<bool>;
using OU16 = std::optional<std::uint16_t>;
using Ts = std::vector<std::string>;
using B8 = std::vector<std::uint8_t>;
using Fs = std::vector<model::TeamFeature>;
using TM = std::map<std::string, std::string>;
using J = json::Value;
using namespace model;
using namespace accounts;

template <class Fn>
struct Run;

template <class... A>
struct Run<Reply (*)(Ctx&, A...)> {
  template <Reply (*Body)(Ctx&, A...)>
  static void run(const Command& c, state::AppState& app, Invocation& inv) {
    if (c.window && !inv.window) {
      inv.reply(error_answer("current webview is not a WebviewWindow"));
      return;
    }
    std::tuple<A...> args;
    std::optional<std::string> err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (err) return;
            auto r = decode_arg<A>(inv, c.keys[I]);
            if (r)
              std::get<I>(args) = std::move(*r);
            else
              err = std::move(r.error());
          }(),
          ...);
    }(std::index_sequence_for<A...>{});
    if (err) {
      inv.reply(error_answer(*err));
      return;
    }
    Ctx ctx{app, inv};
    Reply r = std::apply([&](auto&... a) { return Body(ctx, std::move(a)...); }, args);
    inv.reply(r ? ok_answer(std::move(*r)) : error_answer(r.error()));
  }
};

// Bodies of the modules take the application state alone.
template <class... A>
struct Run<Reply (*)(state::AppState&, A...)> {
  template <Reply (*Body)(state::AppState&, A...)>
  static Reply call(Ctx& c, A... a) {
    return Body(c.app, std::move(a)...);
  }
  template <Reply (*Body)(state::AppState&, A...)>
  static void run(const Command& c, state::AppState& app, Invocation& inv) {
    Run<Reply (*)(Ctx&, A...)>::template run<&call<Body>>(c, app, inv);
  }
};

template <class... A>
Reply unavailable(Ctx& c, A...) {
  return fail(fmt::format("{} is not available in this build yet", c.inv.name));
}

constexpr bool task = false, sync = true;

#define MV_CMD(name, arm, window, body, ...) \
  Command { name, arm, window, {__VA_ARGS__}, &Run<decltype(body)>::template run<body> }
// A command whose module is not built yet.
#define MV_LATER(name, types, ...) MV_CMD(name, task, false, (&unavailable types), __VA_ARGS__)
#define MV_TYPES(...) <__VA_ARGS__>

const Command kCommands[] = {
    // Application shell
    MV_CMD("ft_attach", task, true, &ft_attach, "x", "y", "w", "h"),
    MV_CMD("ft_detach", sync, true, &ft_detach),
    MV_CMD("ft_layout", sync, true, &ft_layout, "x", "y", "w", "h"),
    MV_CMD("ft_server_attach", task, true, &ft_server_attach, "serverId", "serverName", "x", "y", "w", "h"),
    MV_CMD("ft_server_close", task, true, &ft_server_close, "serverId"),
    MV_CMD("ft_supported", sync, false, &ft_supported),
    MV_CMD("ft_theme", sync, true, &ft_theme, "colors", "dark", "contrast"),
    MV_CMD("read_picked_text_file", task, false, &read_picked_text_file, "path"),
    // Event log, mail rules and notifications
    MV_CMD("add_mail_rule", task, false, &logs::cmd_add_mail_rule, "input"),
    MV_CMD("export_log_events", task, false, &logs::cmd_export_log_events, "filter", "format", "path"),
    MV_CMD("list_log_events", task, false, &logs::cmd_list_log_events, "filter"),
    MV_CMD("list_mail_rules", task, false, &logs::cmd_list_mail_rules),
    MV_CMD("list_notifications", task, false, &logs::cmd_list_notifications),
    MV_CMD("mark_all_notifications_read", task, false, &logs::cmd_mark_all_notifications_read),
    MV_CMD("mark_notification_read", task, false, &logs::cmd_mark_notification_read, "id"),
    MV_CMD("purge_log_events", task, false, &logs::cmd_purge_log_events),
    MV_CMD("push_notification", task, false, &logs::cmd_push_notification, "input"),
    MV_CMD("remove_mail_rule", task, false, &logs::cmd_remove_mail_rule, "id"),
    MV_CMD("send_test_mail", task, false, &logs::cmd_send_test_mail, "to"),
    MV_CMD("set_log_retention", task, false, &logs::cmd_set_log_retention, "months"),
    MV_CMD("test_mail_rule", task, false, &logs::cmd_test_mail_rule, "id"),
    MV_CMD("unread_count", task, false, &logs::cmd_unread_count),
    MV_CMD("update_mail_rule", task, false, &logs::cmd_update_mail_rule, "id", "patch"),
    // Accounts, users and access control
    MV_CMD("add_user", task, false, &accounts_cmd_add_user, "input"),
    MV_CMD("apple_sign_in", task, false, &accounts_cmd_apple_sign_in),
    MV_CMD("apple_sign_in_available", task, false, &accounts_cmd_apple_sign_in_available),
    MV_CMD("auth_state", task, false, &accounts_cmd_auth_state),
    MV_CMD("change_user_password", task, false, &accounts_cmd_change_user_password, "id", "oldPassword", "newPassword"),
    MV_LATER("export_team_file", MV_TYPES(T, T, T), "userId", "path", "passphrase"),
    MV_CMD("get_current_user", task, false, &accounts_cmd_get_current_user),
    MV_CMD("get_my_permissions", task, false, &accounts_cmd_get_my_permissions),
    MV_CMD("get_org_profile", task, false, &accounts_cmd_get_org_profile),
    MV_LATER("import_team_file", MV_TYPES(T, T), "path", "passphrase"),
    MV_CMD("list_users", task, false, &accounts_cmd_list_users),
    MV_CMD("login", task, false, &accounts_cmd_login, "username", "password"),
    MV_CMD("logout", task, false, &accounts_cmd_logout),
    MV_CMD("membership_login", task, false, &accounts_cmd_membership_login, "email", "password"),
    MV_CMD("register", task, false, &accounts_cmd_register, "input"),
    MV_CMD("remember_session", task, false, &accounts_cmd_remember_session),
    MV_CMD("remove_user", task, false, &accounts_cmd_remove_user, "id"),
    MV_CMD("resume_session", task, false, &accounts_cmd_resume_session),
    MV_CMD("set_user_access", task, false, &accounts_cmd_set_user_access, "userId", "serverIds", "level", "features"),
    MV_CMD("update_org_profile", task, false, &accounts_cmd_update_org_profile, "patch"),
    MV_CMD("update_user_profile", task, false, &accounts_cmd_update_user_profile, "id", "patch"),
    MV_CMD("update_user_role", task, false, &accounts_cmd_update_user_role, "id", "role"),
    // Server inventory, credentials and integrations
    MV_CMD("add_auth", task, false, &inventory::cmd_add_auth, "input"),
    MV_CMD("add_server", task, false, &inventory::cmd_add_server, "input"),
    MV_CMD("connect_integration", task, false, &inventory::cmd_connect_integration, "kind", "config"),
    MV_CMD("disconnect_integration", task, false, &inventory::cmd_disconnect_integration, "id"),
    MV_CMD("list_auths", task, false, &inventory::cmd_list_auths),
    MV_CMD("list_integrations", task, false, &inventory::cmd_list_integrations),
    MV_CMD("list_servers", task, false, &inventory::cmd_list_servers),
    MV_CMD("remove_auth", task, false, &inventory::cmd_remove_auth, "id"),
    MV_CMD("remove_server", task, false, &inventory::cmd_remove_server, "id"),
    MV_CMD("test_ai_connection", task, false, &inventory::cmd_test_ai_connection, "integrationId"),
    MV_CMD("unreadable_secrets", task, false, &inventory::cmd_unreadable_secrets),
    MV_CMD("update_auth", task, false, &inventory::cmd_update_auth, "id", "patch"),
    MV_CMD("update_server", task, false, &inventory::cmd_update_server, "id", "patch"),
    // SSH sessions and host keys
    MV_LATER("bulk_run", MV_TYPES(Ts, T), "serverIds", "script"),
    MV_LATER("close_terminal", MV_TYPES(T), "sessionId"),
    MV_LATER("list_known_hosts", MV_TYPES()),
    MV_LATER("open_terminal", MV_TYPES(T, TermSize), "serverId", "size"),
    MV_LATER("remove_known_host", MV_TYPES(T, U16), "host", "port"),
    MV_LATER("resize_terminal", MV_TYPES(T, TermSize), "sessionId", "size"),
    MV_LATER("upload_to_cwd", MV_TYPES(T, T, B8), "sessionId", "fileName", "bytes"),
    MV_LATER("write_terminal", MV_TYPES(T, T), "sessionId", "data"),
    // SFTP file manager
    MV_LATER("local_home", MV_TYPES()),
    MV_LATER("local_list", MV_TYPES(T), "path"),
    MV_LATER("local_mkdir", MV_TYPES(T), "path"),
    MV_LATER("local_remove", MV_TYPES(T, F), "path", "isDir"),
    MV_LATER("local_rename", MV_TYPES(T, T), "from", "to"),
    MV_LATER("sftp_close", MV_TYPES(T), "serverId"),
    MV_LATER("sftp_download", MV_TYPES(T, T, T, OF), "serverId", "remotePath", "localPath", "replaceExisting"),
    MV_LATER("sftp_list", MV_TYPES(T, T), "serverId", "path"),
    MV_LATER("sftp_mkdir", MV_TYPES(T, T), "serverId", "path"),
    MV_LATER("sftp_open", MV_TYPES(T), "serverId"),
    MV_LATER("sftp_remove", MV_TYPES(T, T, F), "serverId", "path", "isDir"),
    MV_LATER("sftp_rename", MV_TYPES(T, T, T, OF), "serverId", "from", "to", "replaceExisting"),
    MV_LATER("sftp_upload", MV_TYPES(T, T, T, OF), "serverId", "localPath", "remotePath", "replaceExisting"),
    // Metrics and diagnostics
    MV_LATER("poll_metrics", MV_TYPES(T), "serverId"),
    MV_LATER("run_db_test", MV_TYPES(T), "serverId"),
    MV_LATER("run_load_test", MV_TYPES(T, T), "serverId", "kind"),
    MV_LATER("run_ping_test", MV_TYPES(T), "serverId"),
    // Remote desktop
    MV_LATER("close_rdp", MV_TYPES(T), "sessionId"),
    MV_LATER("close_vnc", MV_TYPES(T), "sessionId"),
    MV_LATER("open_rdp", MV_TYPES(T, OU16, OU16), "serverId", "width", "height"),
    MV_LATER("open_vnc", MV_TYPES(T), "serverId"),
    MV_LATER("pending_rdp_certificates", MV_TYPES(T), "serverId"),
    MV_LATER("rdp_key", MV_TYPES(T, U16, F), "sessionId", "scancode", "down"),
    MV_LATER("rdp_pointer", MV_TYPES(T, U16, U16, U8), "sessionId", "x", "y", "buttons"),
    MV_LATER("reset_rdp_certificate", MV_TYPES(T, T), "serverId", "expectedFingerprint"),
    MV_LATER("trust_rdp_certificate", MV_TYPES(T, T), "serverId", "fingerprint"),
    MV_LATER("vnc_key", MV_TYPES(T, U32, F), "sessionId", "keysym", "down"),
    MV_LATER("vnc_pointer", MV_TYPES(T, U16, U16, U8), "sessionId", "x", "y", "buttons"),
    // Docker and Proxmox VE
    MV_LATER("get_pve_overview", MV_TYPES(T), "integrationId"),
    MV_LATER("get_pve_task_status", MV_TYPES(T, T), "serverId", "taskId"),
    MV_LATER("get_pve_vm_info", MV_TYPES(T), "serverId"),
    MV_LATER("import_vm", MV_TYPES(T), "vmId"),
    MV_LATER("list_discovered_vms", MV_TYPES(T), "integrationId"),
    MV_LATER("run_pve_power_action", MV_TYPES(T, PvePowerAction, T), "serverId", "action", "confirmation"),
    // Cloudflare and domain expiry
    MV_LATER("add_access_rule", MV_TYPES(AccessRuleInput, OT), "input", "zoneId"),
    MV_LATER("add_record", MV_TYPES(DnsRecordInput), "rec"),
    MV_LATER("batch_operation", MV_TYPES(T, Ts), "op", "zoneIds"),
    MV_LATER("delete_record", MV_TYPES(T), "recordId"),
    MV_LATER("export_dns", MV_TYPES(T), "zoneId"),
    MV_LATER("import_dns", MV_TYPES(T, T, F), "zoneId", "bind", "proxied"),
    MV_LATER("list_access_rules", MV_TYPES(OT), "zoneId"),
    MV_LATER("list_certificates", MV_TYPES(T), "zoneId"),
    MV_LATER("list_domain_expiry", MV_TYPES()),
    MV_LATER("list_records", MV_TYPES(T), "zoneId"),
    MV_LATER("list_waf_rulesets", MV_TYPES(T), "zoneId"),
    MV_LATER("list_zone_settings", MV_TYPES(T), "zoneId"),
    MV_LATER("list_zones", MV_TYPES()),
    MV_LATER("purge_cache", MV_TYPES(Ts, PurgeScope), "zoneIds", "scope"),
    MV_LATER("refresh_domain_expiry", MV_TYPES(OT), "zoneId"),
    MV_LATER("remove_access_rule", MV_TYPES(T, OT), "id", "zoneId"),
    MV_LATER("set_ssl_mode", MV_TYPES(T, T), "zoneId", "mode"),
    MV_LATER("set_zone_setting", MV_TYPES(T, T, T), "zoneId", "settingId", "value"),
    MV_LATER("transfer_record", MV_TYPES(T, Ts, T), "recordId", "targetZoneIds", "mode"),
    MV_LATER("update_record", MV_TYPES(DnsRecord), "record"),
    MV_LATER("zone_analytics", MV_TYPES(T, U32), "zoneId", "sinceHours"),
    // Scheduler and patching
    MV_LATER("add_schedule", MV_TYPES(ScheduleInput), "input"),
    MV_LATER("apply_patches", MV_TYPES(T, PatchApplyOpts), "serverId", "opts"),
    MV_LATER("list_patch_history", MV_TYPES(T), "serverId"),
    MV_LATER("list_patch_statuses", MV_TYPES()),
    MV_LATER("list_schedule_runs", MV_TYPES(T), "scheduleId"),
    MV_LATER("list_schedules", MV_TYPES()),
    MV_LATER("remove_schedule", MV_TYPES(T), "id"),
    MV_LATER("run_schedule_now", MV_TYPES(T), "id"),
    MV_LATER("scan_patches", MV_TYPES(T), "serverId"),
    MV_LATER("update_schedule", MV_TYPES(T, J), "id", "patch"),
    // Team network
    MV_CMD("detect_local_ips", sync, false, (&unavailable<>)),
    MV_LATER("enroll_member", MV_TYPES(T, U16, T, T, T, T), "host", "port", "fingerprint", "code", "username", "password"),
    MV_LATER("issue_invite", MV_TYPES(T), "userId"),
    MV_LATER("join_team", MV_TYPES(T, U16, T, T, T, T), "host", "port", "fingerprint", "code", "username", "password"),
    MV_LATER("leave_quorvel", MV_TYPES()),
    MV_CMD("member_status", task, false, &teamnet::cmd_member_status),
    MV_CMD("quorvel_status", task, false, &teamnet::cmd_quorvel_status),
    MV_LATER("remove_device", MV_TYPES(T), "deviceId"),
    MV_LATER("revoke_device", MV_TYPES(T, F), "deviceId", "revoked"),
    MV_LATER("set_quorvel_config", MV_TYPES(F, U16, T), "enabled", "port", "advertiseHost"),
    MV_LATER("sync_member", MV_TYPES()),
    // Backup and Google Drive
    MV_CMD("export_backup", task, false, &backup::cmd_export_backup, "opts"),
    MV_LATER("gdrive_backup_now", MV_TYPES(BackupExportOpts), "opts"),
    MV_LATER("gdrive_connect", MV_TYPES()),
    MV_LATER("gdrive_delete", MV_TYPES(T), "fileId"),
    MV_LATER("gdrive_disconnect", MV_TYPES()),
    MV_LATER("gdrive_fetch", MV_TYPES(T), "fileId"),
    MV_LATER("gdrive_list", MV_TYPES()),
    MV_LATER("gdrive_status", MV_TYPES()),
    MV_CMD("import_backup", task, false, &backup::cmd_import_backup, "opts"),
    // Remote support and tickets
    MV_LATER("close_support_session", MV_TYPES(T), "sessionId"),
    MV_LATER("list_support_tokens", MV_TYPES()),
    MV_LATER("mint_support_token", MV_TYPES(MintSupportTokenInput), "input"),
    MV_LATER("open_support_session", MV_TYPES(T), "token"),
    MV_LATER("resize_support_session", MV_TYPES(T, U16, U16), "sessionId", "cols", "rows"),
    MV_LATER("retry_ticket", MV_TYPES(T), "ticketId"),
    MV_LATER("revoke_support_token", MV_TYPES(T), "id"),
    MV_LATER("submit_ticket", MV_TYPES(T, T, T), "subject", "body", "category"),
    MV_LATER("support_summary", MV_TYPES()),
    MV_LATER("write_support_session", MV_TYPES(T, T), "sessionId", "data"),
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace morvane::app
