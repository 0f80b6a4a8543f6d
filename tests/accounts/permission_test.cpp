// The permission table, checked command by command for five callers, then
// the membership rules and what get_my_permissions makes of them.
#include <gtest/gtest.h>

#include <set>

#include "accounts/accounts.hpp"
#include "accounts_fixture.hpp"
#include "app/commands.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"

namespace morvane::accounts::testing {
namespace {

// The check by name: the rule each command declares in the app's table.
using app::check_command_permission;

using model::TeamFeature;
using F = TeamFeature;

// The instant handed to each direct check as the current time, so the expiry cases don't depend on
// the day the test runs. World's membership expires fourteen days later.
const SysTime kNow = *parse_rfc3339("2025-03-01T12:00:00+00:00");

// World::check returns the refusal's text and an empty string when the command is allowed, so a
// permitted cell in the table is compared with "".
constexpr const char* OK = "";
constexpr const char* ADMIN = "administrator permission required";
// Level is decided before feature. The reader's grant on srv-1 is read without terminal:
// open_terminal, which needs write, answers with this sentence, while pending_rdp_certificates,
// which read suffices for, gets as far as the missing feature and answers NEED_TERMINAL.
constexpr const char* NO_SERVER = "you do not have permission to access this server";
constexpr const char* NO_TEAM = "you do not have permission to access this team server";
// Covers a caller who does not own the membership as well as a snapshot past its time or with an
// unreadable one; the refusal does not tell these apart.
constexpr const char* EXPIRED = "this team server snapshot is not authorized or has expired";
constexpr const char* NEED_TERMINAL = "permission required for feature: terminal";
constexpr const char* NEED_PATCH = "permission required for feature: patch";
constexpr const char* NEED_LOGS = "permission required for feature: logs";
constexpr const char* OWN = "you may change only your own account";
constexpr const char* NOT_MINE = "this terminal belongs to another signed-in user";
constexpr const char* TEAM_AUTH = "Team credentials are managed by the team administrator.";
constexpr const char* TEAM_SERVER =
    "Team server metadata is managed by its administrator; synchronize or leave the team.";
constexpr const char* LOCAL = "Files permission is required for the local workspace";

// The callers, one column each. The last one is the administrator acting on
// a server that a team host supplied; that administrator owns the
// membership, which grants read level and metrics, files and logs.
enum Column { kAdmin, kReader, kWriter, kNoGrant, kTeam, kColumns };

// The data the permission rules read: inventory, grants, membership and live sessions, plus the
// callers themselves. Tests build a fresh one and then edit its public members, so changes never
// leak from one test into another.
struct World {
  store::Store store;
  model::User users[kColumns];
  // Session id to the user who opened it and the server it runs on. The session commands carry
  // only a session id, so the rule finds both the owner and the server to check from here.
  SessionOwners owners;

  // The order of servers and user_access matters to the tests below: one takes the writer's grant
  // by index 1, another counts its own servers from index 3, after the three set up here.
  World() {
    users[kAdmin] = {.id = "user-a", .username = "admin", .role = "admin"};
    users[kReader] = {.id = "user-r", .username = "reader", .role = "member"};
    users[kWriter] = {.id = "user-w", .username = "writer", .role = "member"};
    users[kNoGrant] = {.id = "user-n", .username = "nobody", .role = "member"};
    // The same user as kAdmin, id included. What sets the team column apart is the server, login
    // and session that check() fills in for it.
    users[kTeam] = users[kAdmin];
    store.servers = {{.id = "srv-1"}, {.id = "srv-2"}, {.id = "srv-t", .fromQuorvel = true}};
    store.auths = {{.id = "auth-1"}, {.id = "auth-t", .fromQuorvel = true}};
    // user-n is left out on purpose of this list: with no grant it shows what a plain member is
    // refused. The reader lacks terminal, commands and patch, which separates a missing feature
    // from a missing level.
    store.user_access = {
        {"user-r", {"srv-1"}, "read", {F::metrics, F::logs, F::files}},
        {"user-w",
         {"srv-1"},
         "write",
         {F::metrics, F::logs, F::terminal, F::files, F::commands, F::patch}},
    };
    // The one thing that opens srv-t. Being an administrator does not: user-a gets in as owner,
    // and then only at read level, so sftp_list passes in the team column while sftp_mkdir answers
    // NO_TEAM.
    auto& m = store.enrollment;
    m.host = "team.example";
    m.ownerUserId = "user-a";
    m.deviceId = "dev-1";
    m.accessLevel = "read";
    m.features = {F::metrics, F::files, F::logs};
    m.snapshotExpiresAt = "2025-03-15T12:00:00+00:00";
    // Each column owns one session on its own server. Admin and team share a user id but not a
    // session, so write_terminal passes for sess-0 on srv-1 and is refused for sess-4 on srv-t.
    for (int c = 0; c < kColumns; ++c)
      owners[session(Column(c))] = {users[c].id, c == kTeam ? "srv-t" : "srv-1"};
    // A live session of a user who is none of the callers; closing it is refused to the
    // administrator too.
    owners["sess-other"] = {"user-x", "srv-1"};
  }
  static std::string session(Column c) { return "sess-" + std::to_string(int(c)); }

  // Fills in the placeholders for the column, asks the rule twice, once with parsed arguments and
  // once with members kept as text, and returns the first answer: empty when allowed, otherwise
  // the refusal. The template is taken by value because it is edited in place.
  std::string check(std::string_view command, std::string args_template, Column c) {
    auto put = [&](std::string_view key, const std::string& value) {
      // Searches from the start after each replacement until the key is gone, so a value must not
      // contain its own key or the loop would not end. The ids put in here hold no braces.
      for (std::size_t at; (at = args_template.find(key)) != std::string::npos;)
        args_template.replace(at, key.size(), value);
    };
    // One template thus serves all columns: {"serverId":"{srv}"} becomes srv-t in the team column
    // and srv-1 in the others. Templates with a literal id, such as srv-none, pass through
    // unchanged.
    put("{srv}", c == kTeam ? "srv-t" : "srv-1");
    put("{auth}", c == kTeam ? "auth-t" : "auth-1");
    put("{me}", users[c].id);
    put("{sess}", session(c));
    auto args = json::parse(args_template);
    EXPECT_TRUE(args) << args_template;
    auto r = check_command_permission(command, *args, users[c], store, owners, kNow);
    std::string answer = r ? "" : r.error().text;
    // The same arguments with every member kept as text, as large members
    // of a large body are: the rules read them there and answer the same.
    std::shared_ptr<const state::LargeArgs> large;
    // The limit of 0 is what turns even these short members into large ones;
    // ManyServersFromALargeMember passes 64 KiB instead. The text stays behind in large, which
    // therefore has to be handed to the check along with small.
    auto small = state::parse_args(state::Bytes(args_template.begin(), args_template.end()), 0, large);
    EXPECT_TRUE(small) << args_template;
    auto t = check_command_permission(command, *small, users[c], store, owners, kNow, large.get());
    EXPECT_EQ(t ? "" : t.error().text, answer) << command << " " << args_template << " from text";
    return answer;
  }
};

// One command with one set of arguments. A command may have several rows, since the answer can
// depend on the arguments: sftp_open has one for a known server, one for an unknown id and two for
// arguments without a usable id.
struct Row {
  const char* command;
  const char* args;
  // Filled by position and read by Column, so the answers must stand in the order of the enum.
  const char* expect[kColumns];  // admin, reader, writer, no grant, team server
};

constexpr const char* kServer = R"({"serverId":"{srv}"})";
constexpr const char* kSession = R"({"sessionId":"{sess}"})";

// Every command the table names, in its rule order; admin-only names follow
// in their own test.
const Row kRows[] = {
    // Every signed-in user.
    {"logout", "{}", {OK, OK, OK, OK, OK}},
    {"auth_state", "{}", {OK, OK, OK, OK, OK}},
    {"join_team", "{}", {OK, OK, OK, OK, OK}},
    {"list_auths", "{}", {OK, OK, OK, OK, OK}},
    {"list_servers", "{}", {OK, OK, OK, OK, OK}},
    {"get_current_user", "{}", {OK, OK, OK, OK, OK}},
    {"remember_session", "{}", {OK, OK, OK, OK, OK}},
    {"import_team_file", "{}", {OK, OK, OK, OK, OK}},
    {"member_status", "{}", {OK, OK, OK, OK, OK}},
    {"get_my_permissions", "{}", {OK, OK, OK, OK, OK}},
    {"unreadable_secrets", "{}", {OK, OK, OK, OK, OK}},
    {"ft_theme", "{}", {OK, OK, OK, OK, OK}},
    {"ft_layout", "{}", {OK, OK, OK, OK, OK}},
    {"ft_detach", "{}", {OK, OK, OK, OK, OK}},
    {"ft_server_close", "{}", {OK, OK, OK, OK, OK}},
    // Own account, no administrator exception.
    {"update_user_profile", R"({"id":"{me}"})", {OK, OK, OK, OK, OK}},
    {"update_user_profile", R"({"id":"user-x"})", {OWN, OWN, OWN, OWN, OWN}},
    {"change_user_password", R"({"id":"{me}"})", {OK, OK, OK, OK, OK}},
    {"change_user_password", R"({"id":"user-x"})", {OWN, OWN, OWN, OWN, OWN}},
    {"change_user_password",
     R"({"id":5})",
     {"id is required", "id is required", "id is required", "id is required", "id is required"}},
    // Own live session, then terminal at write level on its server.
    {"write_terminal", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"ack_terminal", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"resume_terminal", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"resize_terminal", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"close_terminal", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"upload_to_cwd", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"vnc_key", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"vnc_pointer", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"close_vnc", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"rdp_key", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"rdp_pointer", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"close_rdp", kSession, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"close_terminal",
     R"({"sessionId":"sess-other"})",
     {NOT_MINE, NOT_MINE, NOT_MINE, NOT_MINE, NOT_MINE}},
    {"close_vnc",
     R"({"sessionId":"gone"})",
     {"remote session not found", "remote session not found", "remote session not found",
      "remote session not found", "remote session not found"}},
    {"close_rdp",
     "{}",
     {"sessionId is required", "sessionId is required", "sessionId is required",
      "sessionId is required", "sessionId is required"}},
    // One server, one feature and level.
    {"poll_metrics", kServer, {OK, OK, OK, NO_SERVER, OK}},
    {"run_ping_test", kServer, {OK, OK, OK, NO_SERVER, OK}},
    {"open_terminal", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"open_vnc", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"open_rdp", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"trust_rdp_certificate", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"pending_rdp_certificates", kServer, {OK, NEED_TERMINAL, OK, NO_SERVER, NEED_TERMINAL}},
    {"sftp_open", kServer, {OK, OK, OK, NO_SERVER, OK}},
    {"sftp_list", kServer, {OK, OK, OK, NO_SERVER, OK}},
    {"sftp_close", kServer, {OK, OK, OK, NO_SERVER, OK}},
    {"sftp_download", kServer, {OK, OK, OK, NO_SERVER, OK}},
    {"ft_server_attach", kServer, {OK, OK, OK, NO_SERVER, OK}},
    {"sftp_mkdir", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"sftp_upload", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"sftp_rename", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"sftp_remove", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"run_db_test", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"run_load_test", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"scan_patches", kServer, {OK, NEED_PATCH, OK, NO_SERVER, NEED_PATCH}},
    {"list_patch_history", kServer, {OK, NEED_PATCH, OK, NO_SERVER, NEED_PATCH}},
    {"apply_patches", kServer, {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"sftp_open",
     R"({"serverId":"srv-none"})",
     {"server not found", "server not found", "server not found", "server not found",
      "server not found"}},
    {"sftp_open",
     R"({"serverId":1})",
     {"serverId is required", "serverId is required", "serverId is required",
      "serverId is required", "serverId is required"}},
    {"sftp_open",
     R"([])",
     {"serverId is required", "serverId is required", "serverId is required",
      "serverId is required", "serverId is required"}},
    // Many servers: commands at write level on each, first refusal wins.
    {"bulk_run", R"({"serverIds":["{srv}"]})", {OK, NO_SERVER, OK, NO_SERVER, NO_TEAM}},
    {"bulk_run",
     R"({"serverIds":["{srv}",5]})",
     {"serverIds must contain strings", NO_SERVER, "serverIds must contain strings", NO_SERVER,
      NO_TEAM}},
    {"bulk_run",
     R"({"serverIds":[]})",
     {"at least one server is required", "at least one server is required",
      "at least one server is required", "at least one server is required",
      "at least one server is required"}},
    {"bulk_run",
     R"({"serverIds":"srv-1"})",
     {"serverIds is required", "serverIds is required", "serverIds is required",
      "serverIds is required", "serverIds is required"}},
    // A feature on at least one server; administrators always.
    {"list_log_events", "{}", {OK, OK, OK, NEED_LOGS, OK}},
    {"list_patch_statuses", "{}", {OK, NEED_PATCH, OK, NEED_PATCH, OK}},
    // The local workspace: files at read level somewhere suffices.
    {"local_home", "{}", {OK, OK, OK, LOCAL, OK}},
    {"local_list", "{}", {OK, OK, OK, LOCAL, OK}},
    {"local_mkdir", "{}", {OK, OK, OK, LOCAL, OK}},
    {"local_rename", "{}", {OK, OK, OK, LOCAL, OK}},
    {"local_remove", "{}", {OK, OK, OK, LOCAL, OK}},
    // Membership commands: the owner, otherwise administrators.
    {"sync_member", "{}", {OK, ADMIN, ADMIN, ADMIN, OK}},
    {"leave_quorvel", "{}", {OK, ADMIN, ADMIN, ADMIN, OK}},
    // Team-supplied records refuse everyone; own ones are for administrators.
    {"update_auth", R"({"id":"{auth}"})", {OK, ADMIN, ADMIN, ADMIN, TEAM_AUTH}},
    {"remove_auth", R"({"id":"{auth}"})", {OK, ADMIN, ADMIN, ADMIN, TEAM_AUTH}},
    {"update_server", R"({"id":"{srv}"})", {OK, ADMIN, ADMIN, ADMIN, TEAM_SERVER}},
    {"remove_server", R"({"id":"{srv}"})", {OK, ADMIN, ADMIN, ADMIN, TEAM_SERVER}},
    {"update_server", R"({"id":"srv-none"})", {OK, ADMIN, ADMIN, ADMIN, OK}},
    {"remove_auth",
     "{}",
     {"id is required", "id is required", "id is required", "id is required", "id is required"}},
    // Named for administrators.
    {"get_pve_overview", kServer, {OK, ADMIN, ADMIN, ADMIN, OK}},
    {"get_pve_vm_info", kServer, {OK, ADMIN, ADMIN, ADMIN, OK}},
    {"get_pve_task_status", kServer, {OK, ADMIN, ADMIN, ADMIN, OK}},
    {"run_pve_power_action", kServer, {OK, ADMIN, ADMIN, ADMIN, OK}},
};

// Indexed by Column for the failure messages; keep it in step with the enum when a caller is
// added.
const char* const kColumnNames[] = {"admin", "reader", "writer", "no grant", "team server"};

TEST(Permission, TableOfCommandsAndCallers) {
  World w;
  // The order of checks shows in rows with two faults. For bulk_run on ["{srv}",5] the
  // administrator passes srv-1 and is stopped by the 5, while the reader is already refused at
  // srv-1 and never hears of the bad element.
  for (const Row& row : kRows)
    for (int c = 0; c < kColumns; ++c)
      EXPECT_EQ(w.check(row.command, row.args, Column(c)), row.expect[c])
          << row.command << " " << row.args << " as " << kColumnNames[c];
}

// Takes the app's own command table and leaves out whatever kRows names, so a newly added command
// is expected to be for administrators until it gets a row of its own.
TEST(Permission, EverythingElseIsForAdministrators) {
  std::set<std::string_view> named;
  for (const Row& row : kRows) named.insert(row.command);
  World w;
  int checked = 0;
  for (const auto& cmd : app::command_table()) {
    if (named.contains(cmd.name)) continue;
    ++checked;
    // The team column expects OK as well: it is the same administrator, and for these commands the
    // role decides even though the arguments name srv-t.
    for (int c = 0; c < kColumns; ++c)
      EXPECT_EQ(w.check(cmd.name, kServer, Column(c)), c == kAdmin || c == kTeam ? OK : ADMIN)
          << cmd.name << " as " << kColumnNames[c];
  }
  // Without a floor the loop would also pass if the command table were empty or nearly all of it
  // were skipped.
  EXPECT_GT(checked, 80);
  // Names outside the table and near misses of named ones, too.
  EXPECT_EQ(w.check("reset_rdp_certificate", kServer, kWriter), ADMIN);
  // Command names are matched by exact case. The line after it asks the proper spelling as the
  // same reader, so the refusal can only come from the capital letter.
  EXPECT_EQ(w.check("List_servers", "{}", kReader), ADMIN);
  EXPECT_EQ(w.check("list_servers", "{}", kReader), OK);
}

// Thousands of ids are one large member of the body (over 64 KiB): the rule
// reads them there and decides as for a few.
TEST(Permission, ManyServersFromALargeMember) {
  World w;
  // Enough to pass the limit: an id is 40 characters, 43 with its quotes and comma, so 2000 of
  // them take about 86,000 bytes against 65,536. Ten take under 500 and stay an ordinary member.
  constexpr int kMany = 2000;
  // A reference into user_access, which must not grow while it is in use; the loop below adds to
  // the servers and to this grant's own list only.
  auto& grant = w.store.user_access[1];  // the writer's, commands at write level
  for (int i = 0; i < kMany; ++i) {
    std::string id = fmt::format("srv-00000000-0000-4000-8000-{:012}", i);  // as the core makes them
    w.store.servers.push_back({.id = id});
    // The server with index 5 exists but is not granted to the writer, so one id among many has to
    // turn the whole command down.
    if (i != 5) grant.serverIds.push_back(id);
  }
  // Asks bulk_run for the first n generated servers as the given caller and returns the answer as
  // World::check does, but with the body parsed at the 64 KiB limit.
  auto decide = [&](int n, Column c) {
    std::string body = R"({"serverIds":[)";
    // Index 3 skips the servers World made. The ids run backwards, so the ungranted one comes
    // late: fifth of 10, but 1995th of 2000, where a rule that read just the beginning of the
    // large member would miss it. The comma is left off after index 0, the last one written.
    for (int i = n - 1; i >= 0; --i) body += fmt::format(R"("{}"{})", w.store.servers[3 + i].id, i ? "," : "");
    body += R"(],"command":"uptime"})";
    std::shared_ptr<const state::LargeArgs> large;
    auto args = state::parse_args(state::Bytes(body.begin(), body.end()), 64 * 1024, large);
    EXPECT_TRUE(args) << args.error();
    // Makes sure the two sizes really take different routes: large stays null for the short body
    // and is set for the long one.
    EXPECT_EQ(bool(large), body.size() > 64 * 1024) << n;
    auto r = check_command_permission("bulk_run", *args, w.users[c], w.store, w.owners, kNow, large.get());
    return r ? "" : r.error().text;
  };
  for (int n : {10, kMany}) {
    EXPECT_EQ(decide(n, kAdmin), OK) << n;
    EXPECT_EQ(decide(n, kWriter), NO_SERVER) << n;  // no grant on the sixth
    EXPECT_EQ(decide(n, kReader), NO_SERVER) << n;
  }
}

TEST(Permission, RoleTextOtherThanAdminIsAMember) {
  World w;
  for (const char* role : {"Admin", "admin ", "member", ""}) {
    // user-n holds no grant, so the role text is all that could let this user in. "Admin" and
    // "admin " are refused: neither case nor spaces are forgiven.
    model::User u{.id = "user-n", .username = "nobody", .role = role};
    auto r =
        check_command_permission("list_users", json::Value::object(), u, w.store, w.owners, kNow);
    EXPECT_EQ(r ? "" : r.error().text, ADMIN) << role;
  }
}

TEST(Permission, GrantsAreTriedInOrderAndFeaturesComeFromTheFirst) {
  World w;
  // Not one of World's callers: the check works from the user object it is given and the grants
  // stored under its id.
  model::User u{.id = "user-g", .username = "g", .role = "member"};
  // First grant: read on srv-1 with every read feature; second: write on
  // srv-2 without features of its own.
  w.store.user_access.push_back({"user-g", {"srv-1"}, "read", {F::files, F::metrics}});
  // Names srv-1 again at write level, so a write there must get past the first grant, which covers
  // the server but not the level.
  w.store.user_access.push_back({"user-g", {"srv-2", "srv-1"}, "write", {}});
  // An unknown level gives nothing. If this grant counted, its terminal feature would be the one
  // way for the srv-2 terminal check below to pass.
  w.store.user_access.push_back({"user-g", {"srv-2"}, "bogus", {F::terminal}});
  // Goes straight to the per-server rule, without a command, so that server, feature and level can
  // be combined freely. The result is empty when access is given.
  auto access = [&](const char* server, F f, bool write) {
    auto r = check_server_access(u, w.store, server, f, write, kNow);
    return r ? std::string() : r.error();
  };
  EXPECT_EQ(access("srv-1", F::files, true), "");  // the second grant gives write
  // The second grant covers srv-2 but names no features, so files here comes from the user's first
  // grant, although that one is for srv-1.
  EXPECT_EQ(access("srv-2", F::files, false), "");
  // Write on srv-2 is granted by the second record; what is missing is terminal, which the first
  // grant does not list. Hence the feature's sentence and not NO_SERVER.
  EXPECT_EQ(access("srv-2", F::terminal, true), NEED_TERMINAL);
  EXPECT_EQ(access("srv-t", F::files, false), EXPIRED);  // not the owner
  // In the order of the store's servers, with srv-1 listed once although two grants name it. srv-t
  // is absent because this user does not own the membership.
  EXPECT_EQ(servers_with_feature(u, w.store, F::metrics, kNow),
            (std::vector<std::string>{"srv-1", "srv-2"}));
  EXPECT_TRUE(servers_with_feature(u, w.store, F::logs, kNow).empty());

  // The one-pass listing agrees with the per-server check for every caller,
  // a second record under a team server's id included.
  w.store.servers.push_back({.id = "srv-t"});
  w.store.servers.push_back({.id = "srv-3"});
  // Write without features, for a user whose first grant has some: the listing has to combine the
  // two just as the single check does.
  w.store.user_access.push_back({"user-r", {"srv-3"}, "write", {}});
  std::vector<model::User> callers(std::begin(w.users), std::end(w.users));
  callers.push_back(u);
  for (const auto& caller : callers)
    for (F f : {F::metrics, F::logs, F::terminal, F::files, F::commands, F::patch}) {
      std::vector<std::string> expected;
      // Walks records, not distinct ids: srv-t now stands there twice, so a caller who may use it
      // is expected to get it twice. The comparison below is exact in order and in repeats.
      for (const auto& s : w.store.servers) {
        const std::string& id = s.id;
        if (check_server_access(caller, w.store, id, f, false, kNow)) expected.push_back(id);
      }
      EXPECT_EQ(servers_with_feature(caller, w.store, f, kNow), expected)
          << caller.id << " " << int(f);
    }
}

TEST(Permission, ATeamRecordBehindAnOwnOneOfTheSameIdIsRefused) {
  // The removal would take both records, so the team one decides.
  World w;
  // Added behind World's own srv-1, so a lookup that stopped at the first match would find the
  // administrator's record and allow the change, as it does in the table above.
  w.store.servers.push_back({.id = "srv-1", .fromQuorvel = true});
  w.store.auths.push_back({.id = "auth-1", .fromQuorvel = true});
  for (const char* command : {"update_server", "remove_server"})
    EXPECT_EQ(w.check(command, R"({"id":"srv-1"})", kAdmin), TEAM_SERVER) << command;
  for (const char* command : {"update_auth", "remove_auth"})
    EXPECT_EQ(w.check(command, R"({"id":"auth-1"})", kAdmin), TEAM_AUTH) << command;
}

// Varies the membership and asks two things of it. Opening files on srv-t needs the owner, an
// unexpired snapshot and a known level; sync_member needs the owner or an administrator and still
// passes when the snapshot has expired.
TEST(Permission, TeamMembershipDecidesOnTeamServers) {
  struct Case {
    const char* owner;
    bool offline;
    const char* device;
    const char* member_name;
    // The snapshot must end strictly after kNow: an expiry of exactly 12:00:00 is refused and
    // 12:00:01 is accepted. Text that is no time, or none at all, counts as expired.
    const char* expires;
    // Compared by exact case. "Write" is no known level, so even the owner is refused a read, with
    // NO_TEAM because ownership and expiry were in order.
    const char* level;
    Column caller;
    const char* expect_sftp_open;
    const char* expect_sync_member;
  } cases[] = {
      {"user-a", false, "dev-1", "", "2025-03-15T12:00:00+00:00", "read", kAdmin, OK, OK},
      {"user-r", false, "dev-1", "", "2025-03-15T12:00:00+00:00", "read", kAdmin, EXPIRED, OK},
      {"user-r", false, "dev-1", "", "2025-03-15T12:00:00+00:00", "read", kReader, OK, OK},
      {"user-r", false, "dev-1", "", "2025-03-15T12:00:00+00:00", "write", kReader, OK, OK},
      {"user-r", false, "dev-1", "", "2025-03-15T12:00:00+00:00", "Write", kReader, NO_TEAM, OK},
      {"user-a", false, "dev-1", "", "2025-03-01T12:00:00+00:00", "read", kAdmin, EXPIRED, OK},
      {"user-a", false, "dev-1", "", "2025-03-01T12:00:01Z", "read", kAdmin, OK, OK},
      {"user-a", false, "dev-1", "", "next week", "read", kAdmin, EXPIRED, OK},
      {"user-a", false, "dev-1", "", "", "read", kAdmin, EXPIRED, OK},
      // A blank owner: the device's user name decides, ASCII case ignored.
      {" \t", false, "dev-1", "READER", "2025-03-15T12:00:00+00:00", "read", kReader, OK, OK},
      {"", false, "dev-1", "reader ", "2025-03-15T12:00:00+00:00", "read", kReader, EXPIRED, ADMIN},
      {"", true, "dev-1", "reader", "2025-03-15T12:00:00+00:00", "read", kReader, EXPIRED, ADMIN},
      {"", false, "", "reader", "2025-03-15T12:00:00+00:00", "read", kReader, EXPIRED, ADMIN},
      // The owner id is compared as stored.
      {" user-r", false, "dev-1", "", "2025-03-15T12:00:00+00:00", "read", kReader, EXPIRED, ADMIN},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case; host and features keep World's values, and files is among those
    // features, so a refusal below never stems from a missing feature.
    World w;
    auto& m = w.store.enrollment;
    m.ownerUserId = c.owner;
    m.offlineFile = c.offline;
    m.deviceId = c.device;
    m.username = c.member_name;
    m.snapshotExpiresAt = c.expires;
    m.accessLevel = c.level;
    std::string label =
        std::string(c.owner) + "/" + c.member_name + "/" + c.expires + "/" + c.level;
    // The id is spelled out because {srv} would become srv-1 for these callers, where the
    // membership plays no part.
    EXPECT_EQ(w.check("sftp_open", R"({"serverId":"srv-t"})", c.caller), c.expect_sftp_open)
        << label;
    EXPECT_EQ(w.check("sync_member", "{}", c.caller), c.expect_sync_member) << label;
  }
}

// Runs the real command against the app's store and signed-in user, where the tests above call the
// rules directly.
class MyPermissions : public AccountsTest {};

TEST_F(MyPermissions, ListsFeaturesInTheirOrderPerServer) {
  World w;
  {
    // The guard lives just for this block, so the store is unlocked again before the commands
    // below run.
    auto s = app->store.lock();
    s->servers = w.store.servers;
    s->user_access = w.store.user_access;
    s->enrollment = w.store.enrollment;
    // The command is not given kNow, so World's date in 2025 would not do; a far one keeps the
    // membership valid.
    s->enrollment.snapshotExpiresAt = "2200-01-01T00:00:00Z";
    // Stops before kTeam, which is user-a once more and would put the same id into the store
    // twice.
    for (int c = kAdmin; c < kTeam; ++c) s->users.push_back(w.users[c]);
  }
  // The answer is compared as whole text, so the order counts: the reader's grant lists metrics,
  // logs, files, and the command reports metrics, files, logs. Servers without a usable feature
  // are left out, which leaves user-n an empty list. The refusal sentence appears on the entries
  // that are not writable.
  struct Case {
    const char* user;
    const char* answer;
  } cases[] = {
      {"user-a",
       R"(ok [{"serverId":"srv-1","features":["metrics","terminal","files","commands","patch","logs"],"writable":true},)"
       R"({"serverId":"srv-2","features":["metrics","terminal","files","commands","patch","logs"],"writable":true},)"
       R"({"serverId":"srv-t","features":["metrics","files","logs"],"writable":false,)"
       R"("terminalRefused":"you do not have permission to access this team server"}])"},
      {"user-r",
       R"(ok [{"serverId":"srv-1","features":["metrics","files","logs"],"writable":false,)"
       R"("terminalRefused":"you do not have permission to access this server"}])"},
      {"user-w",
       R"(ok [{"serverId":"srv-1","features":["metrics","terminal","files","commands","patch","logs"],"writable":true}])"},
      {"user-n", "ok []"},
  };
  for (const auto& c : cases) {
    sign_in(c.user);
    EXPECT_EQ(call("get_my_permissions"), c.answer) << c.user;
  }
}

}  // namespace
}  // namespace morvane::accounts::testing
