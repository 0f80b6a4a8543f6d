/*
 * Checks the command layer from two sides. The table of commands is compared with the text of the
 * interface's TypeScript sources and of its preview, so a call to a name the table lacks fails
 * here. The other cases send commands to a fresh application and compare the answers as texts,
 * refusals and argument errors included. They put users, servers and session owners straight into
 * the application's state first, because the gate looks at these before a command's arguments are
 * read.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <future>
#include <set>

#include "app/commands.hpp"
#include "app_fixture.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace morvane::app::testing {
namespace {

// The first group of every match of `call` in the interface sources under `dir`.
std::set<std::string> quoted_calls(const std::filesystem::path& dir, const std::regex& call) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".ts" && ext != ".tsx")) continue;
    std::ifstream in(entry.path());
    // The file is matched as one text and not line by line, since `\s*` in a pattern may run over
    // a line break: a call with its name on the next line is still found.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
      names.insert((*it)[1].str());
  }
  return names;
}

// Three lists have to agree: the table, the names the interface calls and the names the preview
// answers. Calls and answers are checked one way, so a table entry that neither of them names
// passes; the set of open commands must match exactly.
TEST(CommandTable, CrossCheckedAgainstTheInterfaceAndThePreview) {
  std::set<std::string> names, reads, open;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(names.insert(std::string(c.name)).second) << "twice: " << c.name;
    if (c.flags.reads) reads.insert(std::string(c.name));
    if (c.flags.open) open.insert(std::string(c.name));
    // As many keys as the body takes arguments, none empty.
    std::size_t keys = 0;
    while (keys < c.keys.size() && !c.keys[keys].empty()) ++keys;
    // Counting stops at the first empty key, so a body of arity 2 whose keys are `id` and an empty
    // one counts 1 and fails.
    EXPECT_EQ(keys, c.run.arity) << c.name;
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(names.size(), 163u);
  // The interface refreshes its readouts after every other command.
  EXPECT_EQ(reads, (std::set<std::string>{
                       "auth_state", "ft_supported", "get_current_user", "get_my_permissions",
                       "get_org_profile", "get_pve_overview", "get_pve_task_status", "get_pve_vm_info",
                       "gdrive_status", "list_access_rules", "list_auths", "list_certificates",
                       "list_discovered_vms", "list_domain_expiry", "list_integrations",
                       "list_known_hosts", "list_log_events", "list_mail_rules", "list_notifications",
                       "list_patch_history", "list_patch_statuses", "list_records", "list_schedule_runs",
                       "list_schedules", "list_servers", "list_support_tokens", "list_users",
                       "list_waf_rulesets", "list_zone_settings", "list_zones", "member_status",
                       "quorvel_status", "read_picked_text_file", "resume_terminal"}));
  const std::set<std::string> kOpen = {"login",         "logout",         "register",
                                       "join_team",     "auth_state",     "ft_supported",
                                       "apple_sign_in", "resume_session", "apple_sign_in_available"};
  EXPECT_EQ(open, kOpen);

  const std::filesystem::path web = MORVANE_SOURCE_DIR "/web/src";
  // Takes a literal name in either kind of quotes, with or without a type argument before the
  // parenthesis. A name held in a variable is not seen, nor is a call whose type argument contains
  // parentheses.
  auto called = quoted_calls(web, std::regex(R"(\binvoke\s*(?:<[^()]*>)?\(\s*['"]([A-Za-z_]+)['"])"));
  // Guards the loop below, which would pass without checking anything if the pattern stopped
  // matching the sources.
  EXPECT_GT(called.size(), 40u);
  for (const auto& name : called) EXPECT_TRUE(names.contains(name)) << "the interface calls " << name;

  // The preview answers commands by name from its tables of operations, and
  // lets the same ones through without a session.
  const auto preview = web / "lib/preview";
  std::ifstream in(preview / "index.ts");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> answered;
  // An operation is a key at exactly two spaces of indentation. Keys of nested objects sit deeper,
  // so their third character is a space and the pattern skips them.
  const std::regex op(R"(\n  ([a-z][a-z_]+):)");
  // The file may hold several such tables. Each search begins one character past the last hit, or
  // it would find the same table for ever.
  for (auto at = text.find("Record<string, Op> = {"); at != std::string::npos;
       at = text.find("Record<string, Op> = {", at + 1)) {
    auto ops = text.substr(at, text.find("\n};", at) - at);
    for (std::sregex_iterator it(ops.begin(), ops.end(), op), end; it != end; ++it)
      answered.insert((*it)[1].str());
  }
  EXPECT_GT(answered.size(), 40u);
  for (const auto& name : answered) EXPECT_TRUE(names.contains(name)) << "the preview answers " << name;
  auto from = text.find("OPEN_COMMANDS");
  // Has to stop the case: `substr` throws when it is given `npos` as its start.
  ASSERT_NE(from, std::string::npos);
  auto list = text.substr(from, text.find("]);", from) - from);
  std::set<std::string> preview_open;
  std::regex quoted(R"('([a-z_]+)')");
  for (std::sregex_iterator it(list.begin(), list.end(), quoted), end; it != end; ++it)
    preview_open.insert((*it)[1].str());
  // Equality, not inclusion: a name that the preview lets through without a session but the
  // application does not would be as wrong as the reverse.
  EXPECT_EQ(preview_open, kOpen);
}

// The rows also fix which check speaks first. `sftp_list` without a `serverId` is refused with a
// plain sentence before decoding, even when the arguments are an array; with `serverId` given, the
// same command gets as far as decoding and names the missing `path`.
TEST_F(AppTest, ArgumentsAreReadInOrderWithExactTexts) {
  sign_in_admin();
  // Server-bound commands need their server and sessions to pass the gate.
  app->store.lock()->servers.push_back(model::Server{.id = "s"});
  // Rows with a `sessionId` use `s` or `v`, and both belong to the signed-in administrator and to
  // server `s`. Sessions and servers are kept apart, so one id may serve for both.
  for (const char* session : {"s", "v"}) (*app->session_owners.lock())[session] = {"user-admin", "s"};
  // The number rows sit at the edges of their types: 70000 is above 65535 for a u16, 256 above 255
  // for a u8 and -1 below zero for a u32. `22.0` is refused for a whole number although its
  // fraction is zero, while an f64 takes `10`, `-3` and `1e3` alike.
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
      {"list_access_rules", "{}", "err No Cloudflare token configured — add one under Authentications"},
      {"list_access_rules", R"({"zoneId":null})", "err No Cloudflare token configured — add one under Authentications"},
      {"list_access_rules", R"({"zoneId":5})",
       "err invalid args `zoneId` for command `list_access_rules`: invalid type: integer `5`, expected a string"},
      {"send_test_mail", R"({"to":null})", "err Mail integration is not connected — connect it under Integrations"},
      {"sftp_upload", R"({"serverId":"s","localPath":"a","remotePath":"b"})",
       "err server has no SSH access method"},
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
       "err invalid args `features` for command `set_user_access`: unknown variant `Logs`, expected one of: `metrics`, `logs`, `terminal`, `files`, `commands`, `patch`"},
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
      {"add_schedule", R"({"input":{"name":"n","kind":"k","enabled":true,"cfAction":null,"cadence":["once"]}})",
       "err a one-time schedule needs a run time in the future"},
      {"apply_patches", R"({"serverId":"s","opts":[true,false,true]})",
       "err invalid args `opts` for command `apply_patches`: invalid length 3, expected fewer elements in array"},
      {"export_backup", R"({"opts":["password"]})", "err export password must be at least 8 characters"},
      {"export_backup", R"({"opts":{"mode":"Password"}})",
       "err invalid args `opts` for command `export_backup`: unknown variant `Password`, expected `password` or `certificate`"},
      {"run_pve_power_action", R"({"serverId":"s","action":{"reboot":null},"confirmation":"c"})",
       "err only locally imported PVE guests can receive power actions"},
      {"run_pve_power_action", R"({"serverId":"s","action":"halt","confirmation":"c"})",
       "err invalid args `action` for command `run_pve_power_action`: unknown variant `halt`, expected one of `start`, `shutdown`, `reboot`"},
      {"purge_cache", R"({"zoneIds":["z"],"scope":{"kind":"urls"}})",
       "err invalid args `scope` for command `purge_cache`: missing field `values`"},
      {"purge_cache", R"({"zoneIds":["z"],"scope":{}})",
       "err invalid args `scope` for command `purge_cache`: missing field `kind`"},
      {"purge_cache", R"({"zoneIds":["z"],"scope":{"kind":"everything","extra":1}})",
       "err No Cloudflare token configured — add one under Authentications"},
      {"update_record", R"({"record":["i","z","A","n","c",false]})",
       "err invalid args `record` for command `update_record`: invalid length 6, expected struct DnsRecord with 9 elements"},
      {"add_server", R"({"input":{"name":"n","host":"h","os":null,"source":"s","metricSource":"m","pollIntervalSec":5}})",
       "err invalid args `input` for command `add_server`: invalid type: null, expected a string"},
      {"add_server", R"({"input":{"name":"n","host":"h","group":null,"os":"linux","source":"s","metricSource":"m","pollIntervalSec":5,"access":[{"protocol":"ssh"}]}})",
       "err invalid args `input` for command `add_server`: missing field `port`"},
      {"list_zones", R"({"anything":[1,2]})", "err No Cloudflare token configured — add one under Authentications"},
      {"update_server", R"({"id":"s","patch":null})",
       R"(ok {"id":"s","name":"","host":"","tags":[],"group":null,"os":"","source":"","isSandbox":false,"access":[],"metricSource":"","pollIntervalSec":0,"status":""})"},
      {"update_user_profile", R"({"id":"u","patch":{}})", "err you may change only your own account"},
  };
  // The rows run in order on one application, and nothing is reset between them. A failed row does
  // not stop the rest. Structures are accepted as arrays too: `["password"]` for `opts` gets past
  // decoding and fails on the password's length. Names of variants are matched by case, so
  // `Password` is refused.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;
}

// The expected answers are those of a platform other than macOS: attaching is refused with a
// sentence, while calls that only adjust or close something succeed with nothing attached.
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
  // `never` has no server record, unlike `s`, and closing still answers null: a close does not
  // need a known server.
  EXPECT_EQ(call("ft_server_close", R"({"serverId":"never"})"), "ok null");

  // Calls without a calling window are refused before their arguments.
  Answer a;
  {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto f = promise->get_future();
    // The empty object lacks `x`, `y`, `w` and `h`. Were the arguments read first, the answer
    // would name a missing key instead of the window.
    invoke_handler(*app, Invocation{"ft_layout", json::Value::object(),
                                    [promise](Answer x) { promise->set_value(std::move(x)); },
                                    std::nullopt});
    a = f.get();
  }
  EXPECT_EQ(a.json, R"("current webview is not a WebviewWindow")");
}

// The limit is 262144 bytes, 256 times 1024. Up to it the file's text comes back unchanged; beyond
// it the refusal tells the size in KB.
TEST_F(AppTest, ReadPickedTextFileLimits) {
  sign_in_admin();
  morvane::testing::TempDir d;
  auto args = [](const std::filesystem::path& p) {
    std::string out;
    json::escape_string(out, p.string());
    return "{\"path\":" + out + "}";
  };
  morvane::testing::write_file(d / "exact", std::string(262144, 'k'));
  // Only the length is compared: 3 for "ok ", the 262144 letters, which need no escapes, and 2 for
  // the quotes.
  EXPECT_EQ(call("read_picked_text_file", args(d / "exact")).size(), 3 + 262144 + 2u);
  morvane::testing::write_file(d / "over", std::string(262145, 'k'));
  // One byte over the limit is refused, and 262145 / 1024 is shown as 256, with the fraction left
  // out.
  EXPECT_EQ(call("read_picked_text_file", args(d / "over")),
            "err that file is 256 KB — an SSH key is a few KB, so this is probably not one");
  morvane::testing::write_file(d / "mib", std::string(1048576, 'k'));
  EXPECT_EQ(call("read_picked_text_file", args(d / "mib")),
            "err that file is 1024 KB — an SSH key is a few KB, so this is probably not one");
  morvane::testing::write_file(d / "empty", "");
  EXPECT_EQ(call("read_picked_text_file", args(d / "empty")), "ok \"\"");
  // The byte order mark and the line ending stay in the text. In the answer, the mark's bytes
  // stand as they are, and only the carriage return and the line feed are escaped.
  morvane::testing::write_file(d / "bom", "\xEF\xBB\xBFkey\r\n");
  EXPECT_EQ(call("read_picked_text_file", args(d / "bom")), "ok \"\xEF\xBB\xBFkey\\r\\n\"");
  morvane::testing::write_file(d / "binary", "\x30\x82\xFF\x01");
  EXPECT_EQ(call("read_picked_text_file", args(d / "binary")), "err that file is not text — an SSH key is.");
  // System errors are passed on with the path in front and the error number behind, 2 for a
  // missing file and 21 for a folder.
  EXPECT_EQ(call("read_picked_text_file", args(d / "missing")),
            "err " + (d / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(call("read_picked_text_file", args(d.path())),
            "err " + d.path().string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace morvane::app::testing
