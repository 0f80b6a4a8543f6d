// The inventory, vault and integration commands through the command road,
// over the in-memory credential store.
#include <gtest/gtest.h>

#include <unordered_set>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "accounts/accounts_fixture.hpp"
#include "core/json/record.hpp"
#include "inventory/inventory.hpp"
#include "model/credentials.hpp"
#include "model/inventory.hpp"
#include "pve/pve.hpp"
#include "ssh/state.hpp"
#include "store/store.hpp"

namespace morvane::inventory {
namespace {

using accounts::testing::AccountsTest;
using model::TeamFeature;
using ssh::CommandOutput;
using ssh::kSshUnavailable;
using ssh::SshCommandRunner;
using ssh::SshTarget;

// The tests splice this text into larger arguments, and one inserts extra keys just before its
// last character, so it must end with the object's closing brace.
const std::string kServerInput =
    R"({"name":"web","host":"10.0.0.5","os":"linux","source":"manual","metricSource":"ssh-poll",)"
    R"("pollIntervalSec":15,"access":[{"protocol":"ssh","port":22,"authId":null}]})";

// Drives the commands through call() as an administrator unless a test signs in the member. Where
// no command can produce a state, such as duplicate ids or grants, the tests edit the locked
// in-memory store directly.
class Inventory : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("user-admin", "admin", "admin");
    add_user("user-m", "member", "member");
    sign_in("user-admin");
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. On an error answer the
  // test is marked failed, and text that does not parse becomes a default Value, so callers go on
  // with a value that lacks the expected fields.
  json::Value ok(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    auto v = json::parse(answer.size() > 3 ? answer.substr(3) : "null");
    return v ? *v : json::Value();
  }
  std::string add_server(const std::string& input = kServerInput) {
    auto v = ok(call("add_server", R"({"input":)" + input + "}"));
    return v.find("id") ? v.find("id")->as_string() : "";
  }
  // The arguments are formatted into JSON unescaped, so names and secrets passed here must not
  // hold quotes or backslashes.
  std::string add_auth(const std::string& name, const std::string& secret,
                       const std::string& kind = "password") {
    auto v = ok(
        call("add_auth",
             fmt::format(R"({{"input":{{"name":"{}","kind":"{}","hint":"root","secret":"{}"}}}})",
                         name, kind, secret)));
    return v.find("id") ? v.find("id")->as_string() : "";
  }
  // Reads the saved store from disk, not app->store, so checks made through it also prove that the
  // change was saved. An unknown id gives a default server.
  model::Server stored_server(const std::string& id) {
    for (const auto& s : store::load_store(dir.path()).servers)
      if (s.id == id) return s;
    return {};
  }
  // Joins ids with spaces in list order, from plain strings or from records with an id, so one
  // comparison checks both membership and order.
  std::string ids_of(const json::Value& list) {
    std::string out;
    for (const auto& e : list.as_array())
      out += (out.empty() ? "" : " ") + (e.is_string() ? e.as_string() : e.find("id")->as_string());
    return out;
  }
  // Appends the grant in memory without saving it. The newest grant is last, which lets a test
  // change it later through back().
  void grant(const std::string& user, std::vector<std::string> servers, const std::string& level,
             std::vector<TeamFeature> features) {
    app->store.lock()->user_access.push_back(
        {user, std::move(servers), level, std::move(features)});
  }
};

TEST_F(Inventory, ServersAreAddedChangedAndRemoved) {
  // Keys a new server cannot take from its input are skipped.
  std::string input = kServerInput;
  // Inserts before the closing brace, which makes the extra keys ordinary members of the input
  // object.
  input.insert(input.size() - 1,
               R"(,"id":"srv-mine","status":"up","fromQuorvel":true,"notes":[1])");
  std::string a = add_server(input), b = add_server();
  // Four characters of prefix and 36 more.
  EXPECT_EQ(a.size(), 40u);
  EXPECT_TRUE(a.starts_with("srv-"));
  EXPECT_NE(a, b);
  model::Server s = stored_server(a);
  // The input said "up", true and a note; the new record shows its own starting values instead.
  EXPECT_EQ(s.status, "unknown");
  EXPECT_FALSE(s.fromQuorvel);
  EXPECT_TRUE(s.notes.empty());
  auto added = event_titled("Server added");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->category, "server");
  EXPECT_EQ(added->body, "web");

  // The id and patch are joined in as raw text, so a test can also send a patch that is not an
  // object.
  auto update = [&](const std::string& id, const std::string& patch) {
    return call("update_server", R"({"id":")" + id + R"(","patch":)" + patch + "}");
  };
  EXPECT_EQ(update("srv-none", "{}"), "err server not found");
  // Neither the id nor the team mark moves; everything else is laid over.
  auto changed =
      ok(update(a, R"({"id":")" + b + R"(","fromQuorvel":true,"name":"renamed","jumpServerId":")" +
                       b + R"(","notes":[{"id":"n","text":"t","updatedAt":"u"}]})"));
  EXPECT_EQ(changed.find("id")->as_string(), a);
  // A false team mark is left out of the answer, so its absence is what shows that the patch did
  // not set it.
  EXPECT_FALSE(changed.find("fromQuorvel"));
  s = stored_server(a);
  EXPECT_EQ(s.name, "renamed");
  EXPECT_EQ(s.jumpServerId, b);
  EXPECT_EQ(s.notes.size(), 1u);
  // With the team mark left alone, the administrator can still remove it.
  EXPECT_EQ(update(a, R"({"pollIntervalSec":"30"})"),
            "err invalid type: string \"30\", expected u32");
  // The refused patch left the interval at the 15 from kServerInput: a number given as a string is
  // not converted.
  EXPECT_EQ(stored_server(a).pollIntervalSec, 15u);
  // An array and a number are both patches that are not objects. The two answers are compared with
  // each other, so the exact wording is free to change.
  EXPECT_EQ(update(a, "[1,2]"), call("update_server", R"({"id":")" + a + R"(","patch":7})"));
  // An explicit null clears the jump host, and a cleared field is then missing from the answer.
  EXPECT_EQ(ok(update(a, R"({"jumpServerId":null,"notes":[]})")).find("jumpServerId"), nullptr);

  // A removal clears the jump host wherever it is named and takes every
  // record of that id.
  std::string c = add_server();
  ASSERT_TRUE(ok(update(a, R"({"jumpServerId":")" + b + "\"}")).is_object());
  ASSERT_TRUE(ok(update(c, R"({"jumpServerId":")" + b + "\"}")).is_object());
  {
    // The block ends the lock before remove_server is called, as that command needs the store
    // itself.
    auto store = app->store.lock();
    // Records stand in the order they were added, a, b, c, so index 1 is b. The list then holds
    // four records, two of them under b's id, and the removal must leave two.
    model::Server twin = store->servers[1];
    store->servers.push_back(twin);
  }
  EXPECT_EQ(call("remove_server", R"({"id":")" + b + "\"}"), "ok null");
  auto after = store::load_store(dir.path()).servers;
  ASSERT_EQ(after.size(), 2u);
  for (const auto& rest : after) EXPECT_FALSE(rest.jumpServerId) << rest.id;
  // Removing an unknown id succeeds and is still logged, with the id as the event's body because
  // there is no name to give.
  EXPECT_EQ(call("remove_server", R"({"id":"srv-gone"})"), "ok null");
  auto removed = events_titled("Server removed", 2);
  ASSERT_EQ(removed.size(), 2u);
  // Compared as a set, so the order in which the two events come back does not matter.
  std::set<std::string> bodies{removed[0].body, removed[1].body};
  EXPECT_EQ(bodies, (std::set<std::string>{"web", "srv-gone"}));

  // A failed save is the answer; the change stays in memory.
  break_saves();
  EXPECT_EQ(call("add_server", R"({"input":)" + kServerInput + "}").substr(0, 4), "err ");
  // Two servers were left after the removal, so three means that the unsaved one was not rolled
  // back.
  EXPECT_EQ(app->store.lock()->servers.size(), 3u);
}

// The server list is the text of exactly the servers that some feature lets
// the user see, as servers_with_feature tells them one feature at a time.
TEST_F(Inventory, TheServerListIsTheTextOfTheServersSomeFeatureShows) {
  std::string s1 = add_server(), s2 = add_server(), s3 = add_server();
  {
    // The store now holds five records in the order s1, s2, s3, srv-team, twin. The twin repeats
    // s1's id, and its note has a quote and a line break, so the comparison covers duplicates and
    // escaping too.
    auto store = app->store.lock();
    model::Server team = store->servers[0], twin = store->servers[0];
    team.id = "srv-team";
    team.fromQuorvel = true;
    twin.name = "a second record under the first one's id";
    twin.notes = {{"n1", "quote \" and line\nbreak", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"}};
    store->servers.push_back(team);
    store->servers.push_back(twin);
  }
  // Two separate grants with different features and levels; the member's list must be the union of
  // both.
  grant("user-m", {s2}, "read", {TeamFeature::patch});
  grant("user-m", {s3}, "write", {TeamFeature::metrics});
  // Builds the expected answer the long way: collect the ids that each feature shows, then walk
  // the records in stored order. Walking records rather than ids keeps both records of a shared
  // id.
  auto before = [&](const std::string& user_id) {
    auto store = app->store.lock();
    const model::User& user = *accounts::find_user(*store, user_id);
    std::unordered_set<std::string> visible;
    // Counts through the features by number, which relies on the enum running from zero without
    // gaps, in step with its names.
    for (std::size_t f = 0; f < json::EnumNames<TeamFeature>::names.size(); ++f)
      for (auto& id : accounts::servers_with_feature(user, *store, TeamFeature(f), now()))
        visible.insert(std::move(id));
    std::vector<model::Server> out;
    for (const auto& server : store->servers)
      if (visible.contains(server.id)) out.push_back(server);
    return "ok " + json::to_text(out);
  };
  // Of the five records, the administrator sees four: s1, s2, s3 and the twin, but not srv-team.
  // The member sees s2 and s3, and srv-team as a third once the snapshot is theirs. The same
  // snapshot adds nothing for the administrator, as it belongs to another user.
  const struct {
    const char* what;
    std::string user;
    bool team;  // this device holds a live team snapshot of the member's
    std::size_t listed;
  } cases[] = {
      {"administrator", "user-admin", false, 4},
      {"member with grants", "user-m", false, 2},
      {"member with grants and the team's servers", "user-m", true, 3},
      {"administrator beside a member's team snapshot", "user-admin", true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto store = app->store.lock();
      // An empty owner turns the snapshot off for a case; the other fields stay the same, so
      // ownership is the one thing that varies.
      store->enrollment.ownerUserId = c.team ? "user-m" : "";
      store->enrollment.accessLevel = "read";
      store->enrollment.features = {TeamFeature::logs};
      store->enrollment.snapshotExpiresAt = "2200-01-01T00:00:00Z";
    }
    sign_in(c.user);
    const std::string listed = call("list_servers");
    EXPECT_EQ(listed, before(c.user));
    // The fixed count guards against the command and the reference above being wrong in the same
    // way.
    EXPECT_EQ(ok(listed).as_array().size(), c.listed);
  }
}

TEST_F(Inventory, MembersSeeTheirServersAndCredentials) {
  std::string k1 = add_auth("k1", "s1"), k2 = add_auth("k2", "s2"), k3 = add_auth("k3", "s3");
  std::string s1 = add_server(), s2 = add_server(), s3 = add_server();
  // Replaces the server's whole access list through a patch.
  auto bind = [&](const std::string& server, const std::string& access) {
    ASSERT_TRUE(
        ok(call("update_server", R"({"id":")" + server + R"(","patch":{"access":)" + access + "}}"))
            .is_object());
  };
  // Access entries can be arrays in field order: protocol, port, authId. s1 gets k1 and k2, s2
  // gets k3, and s3 stays without a credential.
  bind(s1, R"([["ssh",22,")" + k1 + R"("],["rdp",3389,")" + k2 + R"("]])");
  bind(s2, R"([["ssh",22,")" + k3 + R"("]])");
  {
    auto store = app->store.lock();
    // Index 4 is mail and 5 is ai in the catalogue's order, which CatalogueConnectAndDisconnect
    // checks.
    store->integrations[4].status = "connected";  // mail, with no stored password
    store->integrations[5].status = "disconnected";
  }
  // k2's secret exists but reads as not found, while k3's is really deleted below; both must be
  // listed as unreadable.
  creds->fail_entry(platform::CredentialOp::kRead, std::string(store::kSecretService), k2,
                    platform::not_found());
  (void)store::delete_secret(k3);

  EXPECT_EQ(ids_of(ok(call("list_servers"))), s1 + " " + s2 + " " + s3);
  // Credentials come first, then integrations. k1 is readable, and the disconnected ai record is
  // not reported even though it has no key.
  EXPECT_EQ(ids_of(ok(call("unreadable_secrets"))), k2 + " " + k3 + " int-mail");

  sign_in("user-m");
  EXPECT_EQ(call("list_servers"), "ok []");
  EXPECT_EQ(call("list_auths"), "ok []");
  // Metrics alone shows the server but no credential; terminal at read level
  // still shows none.
  grant("user-m", {s1}, "read", {TeamFeature::metrics, TeamFeature::terminal});
  EXPECT_EQ(ids_of(ok(call("list_servers"))), s1);
  EXPECT_EQ(call("list_auths"), "ok []");
  // k2 is still unreadable, but a credential that the member cannot see is not reported to them
  // either.
  EXPECT_EQ(call("unreadable_secrets"), "ok []");
  // Raising the same grant to write is enough for the terminal feature to show the credentials
  // bound to s1. k3 stays hidden, as it is bound to s2.
  app->store.lock()->user_access.back().level = "write";
  EXPECT_EQ(ids_of(ok(call("list_auths"))), k1 + " " + k2);
  // Integrations are never the member's to see.
  EXPECT_EQ(ids_of(ok(call("unreadable_secrets"))), k2);
  EXPECT_EQ(call("add_auth", R"({"input":{"name":"n","kind":"k","hint":"h","secret":"s"}})"),
            "err administrator permission required");
}

TEST_F(Inventory, VaultKeepsSecretsBesideItsRecords) {
  std::string id = add_auth("deploy", "  first secret  ", "ssh-key");
  EXPECT_EQ(id.size(), 41u);
  // The spaces around the secret must survive, since the vault stores it exactly as given.
  EXPECT_EQ(secret(id), "  first secret  ");
  auto listed = ok(call("list_auths")).as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].find("secret"));
  EXPECT_TRUE(parse_rfc3339(listed[0].find("addedAt")->as_string()));
  auto added = event_titled("Authentication added");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->category, "team");
  EXPECT_EQ(added->body, "deploy (ssh-key)");
  // Input may also be an array in field order, and an empty hint and secret are accepted. This
  // record is the second of the two counted further down.
  EXPECT_EQ(
      ok(call("add_auth", R"({"input":["empty","api-key","",""]})")).find("hint")->as_string(), "");

  auto update = [&](const std::string& patch) {
    return call("update_auth", R"({"id":")" + id + R"(","patch":)" + patch + "}");
  };
  EXPECT_EQ(call("update_auth", R"({"id":"auth-none","patch":["n","k","h",""]})"),
            "err authentication not found");
  // Leaving the secret out is an error, whereas an empty one means keep; a caller has to send the
  // field either way.
  EXPECT_EQ(
      call("update_auth", R"({"id":")" + id + R"(","patch":{"name":"n","kind":"k","hint":"h"}})"),
      "err invalid args `patch` for command `update_auth`: missing field `secret`");
  // A blank secret keeps the stored one; any other is stored untrimmed.
  EXPECT_EQ(ok(update(R"({"name":"renamed","kind":"password","hint":"","secret":" \u2003 "})"))
                .find("name")
                ->as_string(),
            "renamed");
  EXPECT_EQ(secret(id), "  first secret  ");
  ASSERT_TRUE(ok(update(R"(["renamed","password","admin"," second "])")).is_object());
  EXPECT_EQ(secret(id), " second ");
  EXPECT_EQ(event_titled("Authentication updated")->body, "renamed (password)");

  // A refused secret write changes nothing: the record keeps its kind and
  // hint beside the secret they belong to.
  creds->fail_entry(platform::CredentialOp::kWrite, std::string(store::kSecretService), id,
                    platform::platform_failure("the keyring is locked"));
  EXPECT_EQ(update(R"(["other","ssh-key","git","third"])"),
            "err Platform secure storage failure: the keyring is locked");
  // Index 0 is the record under test, the first one added. It is read from disk to show that the
  // refused update was not saved either.
  auto kept = store::load_store(dir.path()).auths[0];
  EXPECT_EQ(kept.name, "renamed");
  EXPECT_EQ(kept.kind, "password");
  EXPECT_EQ(secret(id), " second ");
  // A refused write on add leaves no record behind.
  creds->fail_nth(platform::CredentialOp::kWrite, 1, platform::platform_failure("no room"));
  EXPECT_EQ(call("add_auth", R"({"input":["n","k","h","s"]})"),
            "err Platform secure storage failure: no room");
  // The renamed record and the one with the empty hint; the refused add left nothing in memory.
  EXPECT_EQ(app->store.lock()->auths.size(), 2u);

  // Removal takes the secret; the server that named it keeps its binding.
  std::string server = add_server();
  ASSERT_TRUE(ok(call("update_server", R"({"id":")" + server +
                                           R"(","patch":{"access":[["ssh",22,")" + id + R"("]]}})"))
                  .is_object());
  EXPECT_EQ(call("remove_auth", R"({"id":")" + id + "\"}"), "ok null");
  EXPECT_FALSE(secret(id));
  // The binding now names a credential that no longer exists, so code that reads authId must cope
  // with a failed lookup.
  EXPECT_EQ(stored_server(server).access[0].authId, id);
  EXPECT_EQ(call("remove_auth", R"({"id":"auth-none"})"), "ok null");
  EXPECT_EQ(events_titled("Authentication removed", 2).size(), 2u);
}

// A secret the keyring cannot delete keeps its record: the removal fails
// whole, its event unwritten, and can be done again once the keyring is back.
TEST_F(Inventory, RemoveAuthFailsWhenTheKeyringCannotDeleteTheSecret) {
  const std::string id = add_auth("deploy", "first secret");
  {
    // The keyring is gone for as long as this object lives; the checks and the retry after the
    // block need it back.
    accounts::testing::KeyringGone gone;
    EXPECT_EQ(call("remove_auth", R"({"id":")" + id + "\"}"),
              fmt::format("err could not delete the credential's secret, so the credential was kept: {}",
                          gone.kSentence));
  }
  // The record is checked on disk and then in memory, because a removal that changed just one of
  // them would leave the two out of step.
  ASSERT_EQ(store::load_store(dir.path()).auths.size(), 1u);
  EXPECT_EQ(app->store.lock()->auths.at(0).id, id);
  EXPECT_EQ(secret(id), "first secret");
  EXPECT_TRUE(no_event_titled("Authentication removed"));
  EXPECT_EQ(call("remove_auth", R"({"id":")" + id + "\"}"), "ok null");
  EXPECT_FALSE(secret(id));
}

TEST_F(Inventory, CloudflareTokenIsTheFirstOfItsKind) {
  EXPECT_EQ(cloudflare_token(*app).error(),
            "No Cloudflare token configured — add one under Authentications");
  std::string first = add_auth("cf one", "token-1", "cf-token");
  add_auth("cf two", "token-2", "cf-token");
  // Both records have the right kind, and the one added first wins over the newer one.
  EXPECT_EQ(*cloudflare_token(*app), "token-1");
  (void)store::delete_secret(first);
  // With the first record's secret gone the answer is an error; the lookup does not fall through
  // to token-2.
  EXPECT_EQ(cloudflare_token(*app).error(), store::kNoSecretStored);
}

// A remote host that answers the Proxmox test's two commands as scripted.
struct ScriptedSsh : SshCommandRunner {
  // The banner line before the marker makes the connection test find its marker within other
  // output.
  std::string probe = "banner\nmv-connect-ok\n";
  std::string listing = R"([{"type":"qemu","vmid":100}])";
  int listing_status = 0;
  // Keeps the target of each command, including the secret used, so a test can tell which password
  // reached the host.
  std::vector<SshTarget> seen;
  Result<CommandOutput> run(const SshTarget& t, std::string_view command) override {
    seen.push_back(t);
    // Only the exact probe command gets the probe text; anything else is answered as the inventory
    // listing.
    if (command == "echo mv-connect-ok") return CommandOutput{probe, 0};
    return CommandOutput{listing, listing_status};
  }
};

TEST_F(Inventory, CatalogueConnectAndDisconnect) {
  auto list = ok(call("list_integrations")).as_array();
  // The order matters beyond this test: others reach into the integrations by index, 4 for mail
  // and 6 for sandbox.
  const char* kinds[] = {"pve", "vmware", "docker", "gdrive", "mail", "ai", "sandbox"};
  ASSERT_EQ(list.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(list[i].find("id")->as_string(), std::string("int-") + kinds[i]);
    EXPECT_EQ(list[i].find("status")->as_string(), "disconnected");
    EXPECT_EQ(list[i].find("detail")->as_string(), "Not connected");
  }
  auto connect = [&](const std::string& kind, const std::string& config) {
    return call("connect_integration", R"({"kind":")" + kind + R"(","config":)" + config + "}");
  };
  auto sandbox =
      ok(connect("sandbox", R"({"endpoint":"https://box.test","token":"tok-1","name":"kept"})"));
  // The token is left out of the returned config and goes to the credential store. The name in the
  // config does not rename the record, which stays "Sandbox", and the endpoint serves as the
  // detail.
  EXPECT_EQ(
      json::write(sandbox),
      R"({"config":{"endpoint":"https://box.test","name":"kept"},"detail":"https://box.test","id":"int-sandbox","kind":"sandbox","name":"Sandbox","status":"connected"})");
  EXPECT_EQ(secret("int-sandbox"), "tok-1");
  EXPECT_EQ(ok(connect("docker", "{}")).find("detail")->as_string(), "connected");
  EXPECT_EQ(connect("cloud", "{}"), "err unknown integration kind");
  EXPECT_EQ(connect("", "{}"), "err unknown integration kind");
  auto logged = event_titled("sandbox integration connected");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->body, "Sandbox");
  EXPECT_EQ(logged->category, "integration");

  // A kept API key only goes to the provider it was entered for.
  ASSERT_TRUE(ok(connect("ai", R"({"provider":"claude","apiKey":"sk-ant"})")).is_object());
  // The refused change must leave the record on claude; the next connect, again without a key,
  // succeeds for that reason.
  EXPECT_EQ(connect("ai", R"({"provider":"chatgpt"})"),
            "err the AI provider changed — enter the API key again");
  ASSERT_TRUE(ok(connect("ai", R"({"provider":"claude"})")).is_object());
  EXPECT_EQ(secret("int-ai"), "sk-ant");

  // Disconnecting keeps the settings and the secret of a built-in record.
  EXPECT_EQ(call("disconnect_integration", R"({"id":"int-sandbox"})"), "ok null");
  auto after = store::load_store(dir.path()).integrations[6];
  EXPECT_EQ(after.status, "disconnected");
  EXPECT_EQ(after.detail, "Not connected");
  EXPECT_EQ(after.config.at("endpoint"), "https://box.test");
  EXPECT_EQ(secret("int-sandbox"), "tok-1");
  EXPECT_TRUE(event_titled("sandbox integration disconnected"));
  EXPECT_EQ(call("disconnect_integration", R"({"id":"int-none"})"), "ok null");
}

TEST_F(Inventory, ProxmoxInstances) {
  // Deliberately an unfinished object: each use adds its own fields and the closing brace.
  const std::string pw = R"({"host":"pve1.test","port":"22","user":"root","authMethod":"password")";
  auto connect = [&](const std::string& config) {
    return call("connect_integration", R"({"kind":"pve","config":)" + config + "}");
  };
  // The test is the Proxmox subsystem's, installed by the app's set-up.
  EXPECT_EQ(connect(pw + R"(,"password":"pw-1"})"),
            "err Proxmox connection tests are not available in this build");
  set_pve_connection_test(*app, pve::test_pve_connection);
  // Without the SSH subsystem the test cannot reach the host.
  EXPECT_EQ(connect(pw + R"(,"password":"pw-1"})"), "err " + std::string(kSshUnavailable));
  // Seven is the built-in catalogue alone, so neither failed connect left an instance behind.
  EXPECT_EQ(app->store.lock()->integrations.size(), 7u);

  auto ssh = std::make_shared<ScriptedSsh>();
  // The test keeps its own pointer to the runner so that it can change the script and read the
  // targets later.
  ssh::state_of(*app).runner = ssh;
  auto first = ok(connect(pw + R"(,"password":"pw-1","name":"  "})"));
  std::string id = first.find("id")->as_string();
  EXPECT_EQ(id.size(), 40u);
  // The blank name counts as none, so one is made from the host; the config checked below holds
  // neither the name nor the password.
  EXPECT_EQ(first.find("name")->as_string(), "Proxmox VE (pve1.test)");
  EXPECT_EQ(json::write(*first.find("config")),
            R"({"authMethod":"password","host":"pve1.test","port":"22","user":"root"})");
  EXPECT_EQ(secret(id), "pw-1");
  // One successful connect runs two commands, the probe and then the listing.
  ASSERT_EQ(ssh->seen.size(), 2u);
  EXPECT_EQ(ssh->seen[0].secret, "pw-1");
  // Without an integrationId the same login makes a second instance, which brings the store to
  // nine integrations.
  EXPECT_NE(ok(connect(pw + R"(,"password":"pw-2","name":"DC2"})")).find("id")->as_string(), id);

  // A reconnect without a password uses the stored one, for the same login only.
  auto again = ok(connect(pw + R"(,"integrationId":")" + id + R"(","name":"DC1"})"));
  EXPECT_EQ(again.find("name")->as_string(), "DC1");
  // The stored password belongs to the instance named by id: pw-1 is used, although pw-2 was
  // entered later for the same host.
  EXPECT_EQ(ssh->seen.back().secret, "pw-1");
  EXPECT_EQ(
      connect(R"({"host":"elsewhere.test","authMethod":"password","integrationId":")" + id + "\"}"),
      "err PVE host, port or user changed — enter the password again");
  EXPECT_EQ(connect(pw + R"(,"integrationId":"int-gone"})"),
            "err PVE instance not found — was it removed?");

  // Each row breaks one condition: the marker is missing, the listing is not JSON, or the listing
  // is valid but its command exits with status 1. The last two share an answer.
  struct Fail {
    std::string probe, listing;
    int status;
    std::string answer;
  } fails[] = {
      {"Permission denied\n", "", 0,
       "err SSH to pve1.test:22 answered but the test command failed — check the user and auth"},
      {"mv-connect-ok", "not json", 0,
       "err PVE inventory check failed: pvesh cluster resources returned an error or invalid JSON; "
       "verify Proxmox and API permissions"},
      {"mv-connect-ok", "[]", 1,
       "err PVE inventory check failed: pvesh cluster resources returned an error or invalid JSON; "
       "verify Proxmox and API permissions"},
  };
  for (const auto& f : fails) {
    ssh->probe = f.probe;
    ssh->listing = f.listing;
    ssh->listing_status = f.status;
    EXPECT_EQ(connect(pw + R"(,"integrationId":")" + id + "\"}"), f.answer) << f.probe;
  }
  EXPECT_EQ(connect(R"({"port":"22"})"), "err PVE host not configured");
  EXPECT_EQ(connect(R"({"host":"h","authMethod":"key"})"), "err PVE SSH key path not configured");
  // Only the start is compared, as the rest is the reason for the failed read.
  EXPECT_TRUE(connect(R"({"host":"h","authMethod":"key","keyPath":"/nonexistent/key"})")
                  .starts_with("err read key /nonexistent/key: "));

  // Disconnecting an instance removes it and its password.
  EXPECT_EQ(call("disconnect_integration", R"({"id":")" + id + "\"}"), "ok null");
  EXPECT_FALSE(secret(id));
  // Nine less the removed instance leaves eight: the seven built-in records and DC2. A built-in
  // record would have stayed, marked disconnected.
  EXPECT_EQ(store::load_store(dir.path()).integrations.size(), 8u);
  EXPECT_EQ(call("disconnect_integration", R"({"id":")" + id + "\"}"), "ok null");
  // The repeated disconnect succeeded but found no instance, so it added no second event.
  EXPECT_EQ(events_titled("pve integration disconnected").size(), 1u);
}

}  // namespace
}  // namespace morvane::inventory
