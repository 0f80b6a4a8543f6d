#include <fstream>
#include <future>
#include <set>

#include "app/commands.hpp"
#include "app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace morvane::app::testing {
namespace {

TEST(CommandTable, HoldsExactlyTheCommandsOfTheInterface) {
  const std::set<std::string> expected = {
      "ft_attach", "ft_detach", "ft_layout", "ft_server_attach", "ft_server_close", "ft_supported",
      "ft_theme", "read_picked_text_file", "add_mail_rule", "export_log_events", "list_log_events",
      "list_mail_rules", "list_notifications", "mark_all_notifications_read",
      "mark_notification_read", "purge_log_events", "push_notification", "remove_mail_rule",
      "send_test_mail", "set_log_retention", "test_mail_rule", "unread_count", "update_mail_rule",
      "add_user", "apple_sign_in", "apple_sign_in_available", "auth_state", "change_user_password",
      "export_team_file", "get_current_user", "get_my_permissions", "get_org_profile",
      "import_team_file", "list_users", "login", "logout", "membership_login", "register",
      "remember_session", "remove_user", "resume_session", "set_user_access", "update_org_profile",
      "update_user_profile", "update_user_role", "add_auth", "add_server", "connect_integration",
      "disconnect_integration", "list_auths", "list_integrations", "list_servers", "remove_auth",
      "remove_server", "test_ai_connection", "unreadable_secrets", "update_auth", "update_server",
      "bulk_run", "close_terminal", "list_known_hosts", "open_terminal", "remove_known_host",
      "resize_terminal", "upload_to_cwd", "write_terminal", "local_home", "local_list",
      "local_mkdir", "local_remove", "local_rename", "sftp_close", "sftp_download", "sftp_list",
      "sftp_mkdir", "sftp_open", "sftp_remove", "sftp_rename", "sftp_upload", "poll_metrics",
      "run_db_test", "run_load_test", "run_ping_test", "close_rdp", "close_vnc", "open_rdp",
      "open_vnc", "pending_rdp_certificates", "rdp_key", "rdp_pointer", "reset_rdp_certificate",
      "trust_rdp_certificate", "vnc_key", "vnc_pointer", "get_pve_overview", "get_pve_task_status",
      "get_pve_vm_info", "import_vm", "list_discovered_vms", "run_pve_power_action",
      "add_access_rule", "add_record", "batch_operation", "delete_record", "export_dns",
      "import_dns", "list_access_rules", "list_certificates", "list_domain_expiry", "list_records",
      "list_waf_rulesets", "list_zone_settings", "list_zones", "purge_cache",
      "refresh_domain_expiry", "remove_access_rule", "set_ssl_mode", "set_zone_setting",
      "transfer_record", "update_record", "zone_analytics", "add_schedule", "apply_patches",
      "list_patch_history", "list_patch_statuses", "list_schedule_runs", "list_schedules",
      "remove_schedule", "run_schedule_now", "scan_patches", "update_schedule", "detect_local_ips",
      "enroll_member", "issue_invite", "join_team", "leave_quorvel", "member_status",
      "quorvel_status", "remove_device", "revoke_device", "set_quorvel_config", "sync_member",
      "export_backup", "gdrive_backup_now", "gdrive_connect", "gdrive_delete", "gdrive_disconnect",
      "gdrive_fetch", "gdrive_list", "gdrive_status", "import_backup", "close_support_session",
      "list_support_tokens", "mint_support_token", "open_support_session",
      "resize_support_session", "retry_ticket", "revoke_support_token", "submit_ticket",
      "support_summary", "write_support_session"};
  ASSERT_EQ(expected.size(), 161u);
  std::set<std::string> names, sync;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(names.insert(std::string(c.name)).second) << "twice: " << c.name;
    if (c.sync) sync.insert(std::string(c.name));
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(sync, (std::set<std::string>{"ft_supported", "ft_layout", "ft_detach", "ft_theme",
                                         "detect_local_ips"}));
}

TEST_F(AppTest, ArgumentsAreReadInOrderWithExactTexts) {
  sign_in_admin();
  // Server-bound commands need their server and sessions to pass the gate.
  app->store.lock()->servers.push_back(model::Server{.id = "s"});
  for (const char* session : {"s", "v"}) (*app->session_owners.lock())[session] = {"user-admin", "s"};
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"list_records", R"({"zoneId":null})",
       "err invalid args `zoneId` for command `list_records`: invalid type: null, expected a string"},
      {"list_records", "{}",
       "err invalid args `zoneId` for command `list_records`: command list_records missing required key zoneId"},
      {"sftp_list", R"({"path":"/"})", "err serverId is required"},
      {"sftp_list", R"({"serverId":"s"})",
       "err invalid args `path` for command `sftp_list`: command sftp_list missing required key path"},
      {"sftp_list", "[]", "err serverId is required"},
      {"list_access_rules", "{}", "err list_access_rules is not available in this build yet"},
      {"list_access_rules", R"({"zoneId":null})", "err list_access_rules is not available in this build yet"},
      {"list_access_rules", R"({"zoneId":5})",
       "err invalid args `zoneId` for command `list_access_rules`: invalid type: integer `5`, expected a string"},
      {"send_test_mail", R"({"to":null})", "err Mail integration is not connected — connect it under Integrations"},
      {"sftp_upload", R"({"serverId":"s","localPath":"a","remotePath":"b"})",
       "err sftp_upload is not available in this build yet"},
      {"remove_known_host", R"({"host":"h","port":70000})",
       "err invalid args `port` for command `remove_known_host`: invalid value: integer `70000`, expected u16"},
      {"remove_known_host", R"({"host":"h","port":22.0})",
       "err invalid args `port` for command `remove_known_host`: invalid type: floating point `22.0`, expected u16"},
      {"ft_layout", R"({"x":10,"y":1.5,"w":-3,"h":1e3})", "ok null"},
      {"ft_layout", R"({"x":"10","y":1,"w":1,"h":1})",
       "err invalid args `x` for command `ft_layout`: invalid type: string \"10\", expected f64"},
      {"set_log_retention", R"({"months":-1})",
       "err invalid args `months` for command `set_log_retention`: invalid value: integer `-1`, expected u32"},
      {"vnc_pointer", R"({"sessionId":"v","x":1,"y":2,"buttons":256})",
       "err invalid args `buttons` for command `vnc_pointer`: invalid value: integer `256`, expected u8"},
      {"set_user_access", R"({"userId":"u","serverIds":[],"level":"read","features":["Logs"]})",
       "err invalid args `features` for command `set_user_access`: unknown variant `Logs`, expected one of `metrics`, `logs`, `terminal`, `files`, `commands`, `patch`"},
      {"set_user_access", R"({"userId":"u","serverIds":[],"level":"read","features":[]})",
       "err no such user"},
      {"connect_integration", R"({"kind":"mail","config":{"port":25}})",
       "err invalid args `config` for command `connect_integration`: invalid type: integer `25`, expected a string"},
      {"connect_integration", R"({"kind":"mail","config":[]})",
       "err invalid args `config` for command `connect_integration`: invalid type: sequence, expected a map"},
      {"upload_to_cwd", R"({"sessionId":"s","fileName":"f","bytes":[1,300]})",
       "err invalid args `bytes` for command `upload_to_cwd`: invalid value: integer `300`, expected u8"},
      {"open_terminal", R"({"serverId":"s","size":{"cols":80}})",
       "err invalid args `size` for command `open_terminal`: missing field `rows`"},
      {"open_terminal", R"({"serverId":"s","size":"80x24"})",
       "err invalid args `size` for command `open_terminal`: invalid type: string \"80x24\", expected struct TermSize"},
      {"open_terminal", R"({"serverId":"s","size":[80,24,1]})",
       "err invalid args `size` for command `open_terminal`: invalid length 3, expected fewer elements in array"},
      {"resize_terminal", R"({"sessionId":"s","size":{"cols":80.5,"rows":1}})",
       "err invalid args `size` for command `resize_terminal`: invalid type: floating point `80.5`, expected u16"},
      {"add_schedule", R"({"input":["n","k",true]})",
       "err invalid args `input` for command `add_schedule`: invalid length 6, expected struct ScheduleInput with 7 elements"},
      {"add_schedule", R"({"input":{"name":"n","kind":"k","enabled":true,"cfAction":"x","cadence":{"kind":"once"}}})",
       "err invalid args `input` for command `add_schedule`: invalid type: string \"x\", expected internally tagged enum CfScheduleAction"},
      {"add_schedule", R"({"input":{"name":"n","kind":"k","enabled":true,"cfAction":{"kind":"dns"},"cadence":{"kind":"once"}}})",
       "err invalid args `input` for command `add_schedule`: unknown variant `dns`, expected `batch` or `ssl`"},
      {"add_schedule", R"({"input":{"name":"n","kind":"k","enabled":true,"cfAction":{"kind":"ssl","mode":"full"},"cadence":{"kind":"once"}}})",
       "err invalid args `input` for command `add_schedule`: missing field `zoneIds`"},
      {"add_schedule", R"({"input":{"name":"n","kind":"k","enabled":true,"cfAction":null,"cadence":["daily"]}})",
       "err add_schedule is not available in this build yet"},
      {"apply_patches", R"({"serverId":"s","opts":[true,false,true]})",
       "err invalid args `opts` for command `apply_patches`: invalid length 3, expected fewer elements in array"},
      {"export_backup", R"({"opts":["password"]})", "err export password must be at least 8 characters"},
      {"export_backup", R"({"opts":{"mode":"Password"}})",
       "err invalid args `opts` for command `export_backup`: unknown variant `Password`, expected `password` or `certificate`"},
      {"run_pve_power_action", R"({"serverId":"s","action":{"reboot":null},"confirmation":"c"})",
       "err run_pve_power_action is not available in this build yet"},
      {"run_pve_power_action", R"({"serverId":"s","action":"halt","confirmation":"c"})",
       "err invalid args `action` for command `run_pve_power_action`: unknown variant `halt`, expected one of `start`, `shutdown`, `reboot`"},
      {"purge_cache", R"({"zoneIds":["z"],"scope":{"kind":"urls"}})",
       "err invalid args `scope` for command `purge_cache`: missing field `values`"},
      {"purge_cache", R"({"zoneIds":["z"],"scope":{}})",
       "err invalid args `scope` for command `purge_cache`: missing field `kind`"},
      {"purge_cache", R"({"zoneIds":["z"],"scope":{"kind":"everything","extra":1}})",
       "err purge_cache is not available in this build yet"},
      {"update_record", R"({"record":["i","z","A","n","c",false]})",
       "err invalid args `record` for command `update_record`: invalid length 6, expected struct DnsRecord with 9 elements"},
      {"add_server", R"({"input":{"name":"n","host":"h","os":null,"source":"s","metricSource":"m","pollIntervalSec":5}})",
       "err invalid args `input` for command `add_server`: invalid type: null, expected a string"},
      {"add_server", R"({"input":{"name":"n","host":"h","group":null,"os":"linux","source":"s","metricSource":"m","pollIntervalSec":5,"access":[{"protocol":"ssh"}]}})",
       "err invalid args `input` for command `add_server`: missing field `port`"},
      {"list_zones", R"({"anything":[1,2]})", "err list_zones is not available in this build yet"},
      {"update_server", R"({"id":"s","patch":null})",
       R"(ok {"id":"s","name":"","host":"","tags":[],"group":null,"os":"","source":"","isSandbox":false,"access":[],"metricSource":"","pollIntervalSec":0,"status":""})"},
      {"update_user_profile", R"({"id":"u","patch":{}})", "err you may change only your own account"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;
}

TEST_F(AppTest, FileWindowCommands) {
  EXPECT_EQ(call("ft_supported"), "ok false");
  add_user("user-m", "member");
  sign_in("user-m");
  EXPECT_EQ(call("ft_attach", R"({"x":0,"y":0,"w":1,"h":1})"), "err administrator permission required");
  sign_in_admin();
  app->store.lock()->servers.push_back(model::Server{.id = "s"});
  EXPECT_EQ(call("ft_attach", R"({"x":0,"y":0,"w":1,"h":1})"), "err File Tirrel is macOS-only in this release.");
  EXPECT_EQ(call("ft_server_attach", R"({"serverId":"s","serverName":"n","x":0,"y":0,"w":1,"h":1})"),
            "err Native server files are macOS-only in this release.");
  EXPECT_EQ(call("ft_theme", R"({"colors":"{}","dark":true,"contrast":false})"), "ok null");
  EXPECT_EQ(call("ft_detach"), "ok null");
  EXPECT_EQ(call("ft_server_close", R"({"serverId":"s"})"), "ok null");
  EXPECT_EQ(call("ft_server_close", R"({"serverId":"never"})"), "ok null");

  // Calls without a calling window are refused before their arguments.
  Answer a;
  {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto f = promise->get_future();
    invoke_handler(*app, Invocation{"ft_layout", json::Value::object(),
                                    [promise](Answer x) { promise->set_value(std::move(x)); },
                                    std::nullopt});
    a = f.get();
  }
  EXPECT_EQ(a.json, R"("current webview is not a WebviewWindow")");
}

TEST_F(AppTest, ReadPickedTextFileLimits) {
  sign_in_admin();
  morvane::testing::TempDir d;
  auto args = [](const std::filesystem::path& p) {
    std::string out;
    json::escape_string(out, p.string());
    return "{\"path\":" + out + "}";
  };
  morvane::testing::write_file(d / "exact", std::string(262144, 'k'));
  EXPECT_EQ(call("read_picked_text_file", args(d / "exact")).size(), 3 + 262144 + 2u);
  morvane::testing::write_file(d / "over", std::string(262145, 'k'));
  EXPECT_EQ(call("read_picked_text_file", args(d / "over")),
            "err that file is 256 KB — an SSH key is a few KB, so this is probably not one");
  morvane::testing::write_file(d / "mib", std::string(1048576, 'k'));
  EXPECT_EQ(call("read_picked_text_file", args(d / "mib")),
            "err that file is 1024 KB — an SSH key is a few KB, so this is probably not one");
  morvane::testing::write_file(d / "empty", "");
  EXPECT_EQ(call("read_picked_text_file", args(d / "empty")), "ok \"\"");
  morvane::testing::write_file(d / "bom", "\xEF\xBB\xBFkey\r\n");
  EXPECT_EQ(call("read_picked_text_file", args(d / "bom")), "ok \"\xEF\xBB\xBFkey\\r\\n\"");
  morvane::testing::write_file(d / "binary", "\x30\x82\xFF\x01");
  EXPECT_EQ(call("read_picked_text_file", args(d / "binary")), "err that file is not text — an SSH key is.");
  EXPECT_EQ(call("read_picked_text_file", args(d / "missing")),
            "err " + (d / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(call("read_picked_text_file", args(d.path())),
            "err " + d.path().string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace morvane::app::testing
