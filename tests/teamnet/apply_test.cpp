// Merging a host's snapshot into the local inventory, its commit and its
// undo, and leaving a team, against the in-memory credential store.
#include <gtest/gtest.h>

#include <memory>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "platform/memory_credentials.hpp"
#include "store/secrets.hpp"
#include "teamnet/member.hpp"

namespace morvane::teamnet {
namespace {

using platform::CredentialOp;

// Credential ids in the vault's own shape.
std::string auth_id(int n) { return fmt::format("auth-00000000-0000-4000-8000-{:012}", n); }

// Builds exactly one SSH access method even when no credential is given, so tests can look at
// access[0] directly; `auth` then stays nullopt. `team` marks the server as one that came from a
// host's snapshot.
model::Server server(std::string id, std::optional<std::string> auth = {}, bool team = false) {
  model::Server s{.id = std::move(id), .name = "n", .host = "10.0.0.1"};
  s.access.push_back(model::AccessMethod{.protocol = "ssh", .port = 22, .authId = std::move(auth)});
  s.fromQuorvel = team;
  return s;
}
// Makes the record only. A test that needs the secret behind it puts an entry under the same id
// with put().
model::Authentication credential(std::string id, bool team = false) {
  return model::Authentication{.id = std::move(id), .name = "c", .kind = "password", .fromQuorvel = team};
}

// Each test works on two separate stores tied together only by credential ids: the records in
// `store`, and the secrets in an in-memory backend. The merge functions change both, so most tests
// set up both, run a merge, and then check that they still agree.
class ApplySnapshot : public ::testing::Test {
 protected:
  // The device id matters to the tests of colliding ids, because it becomes part of the new id;
  // the org name shows whether a merge replaced it.
  void SetUp() override {
    creds = std::make_shared<platform::MemoryCredentials>();
    platform::set_credentials(creds);
    store.enrollment.deviceId = "dev-42";
    store.org.name = "Local Org";
  }
  // The backend is installed through a free function and not held by `store`, so it has to be
  // taken out again when the test ends.
  void TearDown() override { platform::reset_credentials(); }

  // A snapshot object from records and secrets.
  static json::Value snapshot(const std::vector<model::Server>& servers,
                              const std::vector<model::Authentication>& auths = {},
                              const std::map<std::string, std::string>& secrets = {}) {
    // All three keys are present even when their lists are empty, and "org" is not among them; a
    // test that wants it sets it on the result.
    json::Value v = json::Value::object();
    v.set("servers", json::to_value(servers));
    v.set("auths", json::to_value(auths));
    v.set("secrets", json::to_value(secrets));
    return v;
  }
  // Looks at the backend directly, past the secret store's own reading, and gives nullopt for an
  // absent entry. For a secret kept in chunks use store::get_secret, which joins them.
  std::optional<std::string> entry(const std::string& name) const {
    return creds->peek(store::kSecretService, name);
  }
  void put(const std::string& name, const std::string& value) {
    creds->put(store::kSecretService, name, value);
  }
  // Counts each logged call that is not a read, so zero means that the code under test changed
  // nothing in the backend.
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& c : creds->calls())
      if (c.op != CredentialOp::kRead) ++n;
    return n;
  }
  std::vector<std::string> server_ids() const {
    std::vector<std::string> ids;
    for (const auto& s : store.servers) ids.push_back(s.id);
    return ids;
  }
  std::vector<std::string> auth_ids() const {
    std::vector<std::string> ids;
    for (const auto& a : store.auths) ids.push_back(a.id);
    return ids;
  }
  const model::Server& find_server(const std::string& id) const {
    for (const auto& s : store.servers)
      if (s.id == id) return s;
    // A reference must be returned even on a miss, so the failure is recorded and the first server
    // stands in for the missing one. This needs at least one server in the store.
    ADD_FAILURE() << "no server " << id;
    return store.servers.front();
  }
  // Apply, then save (here: nothing to save), then commit.
  TeamSnapshotRollback apply_and_commit(const json::Value& snap) {
    // The check is EXPECT because ASSERT returns without a value and cannot be used in a function
    // that returns one.
    auto r = apply_team_snapshot(store, snap);
    EXPECT_TRUE(r) << r.error();
    // The commit consumes the rollback, so a copy is taken first for tests that look at
    // skipped_credentials or team_auth_ids_before.
    TeamSnapshotRollback copy = *r;
    remove_withdrawn_team_secrets(store, std::move(*r));
    return copy;
  }

  // Shared with the platform layer, but kept here under its concrete type for peek, put, the call
  // log and the planned failures.
  std::shared_ptr<platform::MemoryCredentials> creds;
  store::Store store;
};

TEST_F(ApplySnapshot, EmptySnapshotRemovesTheTeamSetAndItsEntriesAfterTheSave) {
  store.servers = {server("srv-local", auth_id(1)), server("srv-team", auth_id(2), true)};
  store.auths = {credential(auth_id(1)), credential(auth_id(2), true)};
  put(auth_id(1), "local secret");
  put(auth_id(2), "team secret");

  // A missing key counts as an empty list, so this snapshot withdraws all team records. A key that
  // is present but null is refused instead, as the test of unreadable snapshots shows.
  auto r = apply_team_snapshot(store, json::Value::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_ids(), std::vector<std::string>{"srv-local"});
  EXPECT_EQ(auth_ids(), std::vector<std::string>{auth_id(1)});
  EXPECT_EQ(r->team_auth_ids_before, std::vector<std::string>{auth_id(2)});
  // Nothing is deleted before the caller's save.
  EXPECT_EQ(entry(auth_id(2)), "team secret");
  remove_withdrawn_team_secrets(store, std::move(*r));
  EXPECT_EQ(entry(auth_id(2)), std::nullopt);
  EXPECT_EQ(entry(auth_id(1)), "local secret");
  // Without an "org" key the merge leaves the name alone.
  EXPECT_EQ(store.org.name, "Local Org");
}

// A taken id becomes "quorvel-<device id>-<id>", and if that is taken too, a number from 2 upwards
// is added until one is free. With srv-1, quorvel-dev-42-srv-1 and quorvel-dev-42-srv-1-2 present,
// the result ends in -3. An empty device id leaves its two hyphens side by side.
TEST_F(ApplySnapshot, CollidingIdsGetLocalOnesMadeOfTheDeviceId) {
  struct Case {
    const char* name;
    std::string device;
    std::vector<std::string> local;
    std::string expected;
  } cases[] = {
      {"no collision", "dev-42", {"srv-2"}, "srv-1"},
      {"collision", "dev-42", {"srv-1"}, "quorvel-dev-42-srv-1"},
      {"taken twice", "dev-42", {"srv-1", "quorvel-dev-42-srv-1"}, "quorvel-dev-42-srv-1-2"},
      {"taken thrice", "dev-42", {"srv-1", "quorvel-dev-42-srv-1", "quorvel-dev-42-srv-1-2"},
       "quorvel-dev-42-srv-1-3"},
      {"empty device id", "", {"srv-1"}, "quorvel--srv-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the servers of the previous case along with the device id, which is why the id is set
    // again next.
    store = {};
    store.enrollment.deviceId = c.device;
    for (const auto& id : c.local) store.servers.push_back(server(id));
    apply_and_commit(snapshot({server("srv-1")}));
    ASSERT_EQ(store.servers.size(), c.local.size() + 1);
    // Merged servers go after the local ones, so the new one is last and the local ids keep their
    // positions.
    EXPECT_EQ(store.servers.back().id, c.expected);
    EXPECT_TRUE(store.servers.back().fromQuorvel);
    for (std::size_t i = 0; i < c.local.size(); ++i) EXPECT_EQ(store.servers[i].id, c.local[i]);
  }
}

// The snapshot brings srv-1 and credential 1, both taken locally, so both are renamed. References
// inside the snapshot must then follow the new ids, or the team's servers would use the local
// records of the same name.
TEST_F(ApplySnapshot, ReferencesFollowRenamedRecordsAndUnknownOnesAreCleared) {
  // Local records share ids with the host's server and credential.
  store.servers = {server("srv-1", auth_id(1))};
  store.auths = {credential(auth_id(1))};
  put(auth_id(1), "local secret");

  auto jumper = server("srv-2", auth_id(1));
  jumper.jumpServerId = "srv-1";
  // Both of its references name records that exist locally, added just below, but not in the
  // snapshot. They are cleared all the same: a reference is resolved among the snapshot's records
  // only, so a host cannot make its server use a local credential.
  auto stray = server("srv-3", auth_id(7));  // a local credential the snapshot does not bring
  stray.jumpServerId = "srv-local-only";
  store.servers.push_back(server("srv-local-only"));
  store.auths.push_back(credential(auth_id(7)));  // what the host aims at
  auto r = apply_and_commit(snapshot({server("srv-1", auth_id(1)), jumper, stray}, {credential(auth_id(1))},
                                     {{auth_id(1), "team secret"}}));

  const std::string renamed_auth = "quorvel-dev-42-" + auth_id(1);
  EXPECT_EQ(server_ids(),
            (std::vector<std::string>{"srv-1", "srv-local-only", "quorvel-dev-42-srv-1", "srv-2", "srv-3"}));
  EXPECT_EQ(find_server("quorvel-dev-42-srv-1").access[0].authId, renamed_auth);
  EXPECT_EQ(find_server("srv-2").jumpServerId, "quorvel-dev-42-srv-1");
  EXPECT_EQ(find_server("srv-2").access[0].authId, renamed_auth);
  // Names of records outside the snapshot are not kept.
  EXPECT_EQ(find_server("srv-3").jumpServerId, std::nullopt);
  EXPECT_EQ(find_server("srv-3").access[0].authId, std::nullopt);
  // The local records are as they were; the secret lands under the new id.
  EXPECT_EQ(find_server("srv-1").access[0].authId, auth_id(1));
  EXPECT_EQ(entry(auth_id(1)), "local secret");
  EXPECT_EQ(entry(renamed_auth), "team secret");
  // A renamed credential is still accepted; only refused ones are counted.
  EXPECT_EQ(r.skipped_credentials, 0u);
}

TEST_F(ApplySnapshot, EverySnapshotRecordIsTeamSuppliedAndOnlyItsOwnSecretsAreWritten) {
  // The host sends both records with the flag off, and the merge must turn it on, since later
  // merges find the team set by it.
  auto s = server("srv-1", auth_id(1));
  s.fromQuorvel = false;
  auto a = credential(auth_id(1));
  a.fromQuorvel = false;
  // The secret of credential 9 has no record in "auths", so it must not reach the keyring.
  json::Value snap = snapshot({s}, {a}, {{auth_id(1), "granted"}, {auth_id(9), "not in auths"}});
  snap.set("org", "Host Org");
  apply_and_commit(snap);
  ASSERT_EQ(store.servers.size(), 1u);
  EXPECT_TRUE(store.servers[0].fromQuorvel);
  ASSERT_EQ(store.auths.size(), 1u);
  EXPECT_TRUE(store.auths[0].fromQuorvel);
  EXPECT_EQ(entry(auth_id(1)), "granted");
  EXPECT_EQ(entry(auth_id(9)), std::nullopt);
  EXPECT_EQ(store.org.name, "Host Org");

  // An org that is not a text leaves the name alone.
  snap.set("org", 7);
  apply_and_commit(snap);
  EXPECT_EQ(store.org.name, "Host Org");
}

// Other parts of the program keep entries under the same service name, so a host that could choose
// any id could overwrite them. Only "auth-" followed by a lowercase UUID is let through.
TEST_F(ApplySnapshot, CredentialsOutsideTheVaultsIdShapeAreSkippedAndCounted) {
  put("user:u-admin", "admin password hash");
  put("quorvel:member-token", "token");
  store.integrations.push_back(model::Integration{.id = "int-mail", .kind = "mail"});
  // The first seven are names of other kinds. The rest each miss the shape by one detail: a
  // capital prefix, a last group of 11 digits, a letter that is not hexadecimal, a missing hyphen,
  // and a character too many.
  const std::vector<std::string> refused = {
      "user:u-admin", "quorvel:member-token", "gdrive:refresh_token", "mv:remembered-session:v1",
      "organization-cloud.key", "int-mail", "srv-1", "AUTH-00000000-0000-4000-8000-000000000001",
      "auth-00000000-0000-4000-8000-00000000000", "auth-00000000-0000-4000-8000-00000000000g",
      "auth-000000000000-4000-8000-000000000001", "auth-00000000-0000-4000-8000-000000000001x"};
  std::vector<model::Authentication> auths;
  std::map<std::string, std::string> secrets;
  for (const auto& id : refused) {
    auths.push_back(credential(id));
    secrets[id] = "from the host";
  }
  auths.push_back(credential(auth_id(1)));
  secrets[auth_id(1)] = "fine";
  auto r = apply_and_commit(snapshot({server("srv-1", "user:u-admin")}, auths, secrets));

  // Only the refused records count; credential 1 is merged as usual.
  EXPECT_EQ(r.skipped_credentials, refused.size());
  EXPECT_EQ(auth_ids(), std::vector<std::string>{auth_id(1)});
  // The server itself is kept, but its reference to a refused credential is cleared like one to an
  // unknown record.
  EXPECT_EQ(store.servers[0].access[0].authId, std::nullopt);
  EXPECT_EQ(entry("user:u-admin"), "admin password hash");
  EXPECT_EQ(entry("quorvel:member-token"), "token");
  EXPECT_EQ(entry("int-mail"), std::nullopt);
  EXPECT_EQ(entry("srv-1"), std::nullopt);
  EXPECT_EQ(entry(auth_id(1)), "fine");
}

TEST_F(ApplySnapshot, ReservedNamesOfOldTeamRecordsAreNeverDeleted) {
  // A team record stored under a reserved name by an earlier release.
  put("user:u-admin", "admin password hash");
  store.servers = {server("srv-t", "user:u-admin", true)};
  store.auths = {credential("user:u-admin", true)};
  // The record leaves the store with the empty snapshot, but the commit must leave the entry of
  // that name in place.
  apply_and_commit(json::Value::object());
  EXPECT_TRUE(store.auths.empty());
  EXPECT_EQ(entry("user:u-admin"), "admin password hash");

  store.servers = {server("srv-t", "user:u-admin", true)};
  store.auths = {credential("user:u-admin", true)};
  // The caller deletes each id it is handed, so a reserved name must not be in the list even
  // though its record is removed.
  EXPECT_TRUE(remove_quorvel_servers(store).empty());
  EXPECT_TRUE(store.auths.empty());
}

TEST_F(ApplySnapshot, ReconciliationHandsLocalCredentialsUsedOnlyByTeamServersToTheTeamSet) {
  // auth 1: only a team server uses it. auth 2: a local server too. auth 3: nobody.
  store.servers = {server("srv-t1", auth_id(1), true), server("srv-t2", auth_id(2), true),
                   server("srv-l", auth_id(2))};
  store.auths = {credential(auth_id(1)), credential(auth_id(2)), credential(auth_id(3))};
  // Credential 1 joins the team set because only srv-t1 uses it. Credential 2 stays local because
  // srv-l uses it too, and credential 3 because an unused credential gives no sign of belonging to
  // the team.
  reconcile_team_entries(store);
  EXPECT_TRUE(store.auths[0].fromQuorvel);
  EXPECT_FALSE(store.auths[1].fromQuorvel);
  EXPECT_FALSE(store.auths[2].fromQuorvel);

  for (int i = 1; i <= 3; ++i) put(auth_id(i), "s" + std::to_string(i));
  // Puts the flag back to false, so that the merge has to reconcile by itself. Credential 1 in
  // team_auth_ids_before shows that it does so before it notes the old team set.
  store.auths[0].fromQuorvel = false;
  // srv-t1 comes back without a credential, so credential 1 is withdrawn and its secret deleted.
  auto r = apply_and_commit(snapshot({server("srv-t1")}));
  EXPECT_EQ(r.team_auth_ids_before, std::vector<std::string>{auth_id(1)});
  EXPECT_EQ(auth_ids(), (std::vector<std::string>{auth_id(2), auth_id(3)}));
  EXPECT_EQ(entry(auth_id(1)), std::nullopt);
  EXPECT_EQ(entry(auth_id(2)), "s2");
  EXPECT_EQ(entry(auth_id(3)), "s3");
}

TEST_F(ApplySnapshot, LeavingKeepsATeamCredentialThatALocalServerUses) {
  store.servers = {server("srv-t1", auth_id(1), true), server("srv-t2", auth_id(2), true),
                   server("srv-l", auth_id(2)), server("srv-t3", auth_id(4), true)};
  store.auths = {credential(auth_id(1), true), credential(auth_id(2), true), credential(auth_id(3)),
                 credential(auth_id(4))};
  // Credential 4 is not flagged, yet it goes because only the team server srv-t3 uses it.
  // Credential 2 is flagged, yet it stays because srv-l still needs it.
  auto removed = remove_quorvel_servers(store);
  EXPECT_EQ(removed, (std::vector<std::string>{auth_id(1), auth_id(4)}));
  EXPECT_EQ(server_ids(), std::vector<std::string>{"srv-l"});
  EXPECT_EQ(auth_ids(), (std::vector<std::string>{auth_id(2), auth_id(3)}));
  // The first one left is credential 2, and keeping it does not turn it into a local one.
  EXPECT_TRUE(store.auths[0].fromQuorvel);
  EXPECT_EQ(writes(), 0u);  // the caller deletes, after its save
}

TEST_F(ApplySnapshot, UnreadableSnapshotsLeaveTheStoreAsItWas) {
  store.servers = {server("srv-t", auth_id(1), true)};
  store.auths = {credential(auth_id(1))};  // reconciliation would hand it over
  const store::Store before = store;
  struct Case {
    const char* body;
    const char* starts;
  } cases[] = {
      {R"({"servers":null})", "the snapshot's servers were not readable: "},
      {R"({"servers":[{"id":"srv-1"}]})", "the snapshot's servers were not readable: "},
      {R"({"servers":{}})", "the snapshot's servers were not readable: "},
      {R"({"auths":null})", "the snapshot's credentials were not readable: "},
      {R"({"auths":[{"id":1}]})", "the snapshot's credentials were not readable: "},
      {R"({"secrets":{"a":1}})", "the snapshot's credentials were not readable: "},
      {R"({"secrets":[]})", "the snapshot's credentials were not readable: "},
      {R"([])", "the snapshot's servers were not readable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each body is valid JSON, so the parse succeeds and the refusal comes from the merge. A root
    // that is not an object is reported as unreadable servers, and bad secrets as unreadable
    // credentials.
    auto r = apply_team_snapshot(store, *json::parse(c.body));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(c.starts)) << r.error();
    // The text must go on after the fixed opening, with the reason itself.
    EXPECT_GT(r.error().text.size(), std::string_view(c.starts).size());
    EXPECT_TRUE(store::same_document(store, before));
    EXPECT_FALSE(store.auths[0].fromQuorvel);
  }
  EXPECT_EQ(writes(), 0u);
}

TEST_F(ApplySnapshot, AnExistingEntryThatCannotBeReadStopsTheMergeBeforeAnyWrite) {
  store.auths = {credential(auth_id(1), true)};
  const store::Store before = store;
  // The entry that fails belongs to the old team credential, which the snapshot does not even
  // mention. The merge has to read it anyway, since an undo could not restore a secret whose old
  // value is unknown.
  creds->fail_entry(CredentialOp::kRead, std::string(store::kSecretService), auth_id(1),
                    platform::platform_failure("the keyring is locked"));
  auto r = apply_team_snapshot(store, snapshot({}, {credential(auth_id(2))}, {{auth_id(2), "x"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not read an existing team credential safely: "
            "Platform secure storage failure: the keyring is locked");
  EXPECT_TRUE(store::same_document(store, before));
  EXPECT_EQ(writes(), 0u);
}

TEST_F(ApplySnapshot, AFailingThirdWriteOfFivePutsTheFirstTwoBackAndTheStore) {
  // auth 1 was granted before with another value; auth 2 is new.
  store.servers = {server("srv-old", auth_id(1), true), server("srv-l")};
  store.auths = {credential(auth_id(1), true)};
  put(auth_id(1), "old 1");
  const store::Store before = store;
  std::vector<model::Authentication> auths;
  std::map<std::string, std::string> secrets;
  for (int i = 1; i <= 5; ++i) {
    auths.push_back(credential(auth_id(i)));
    secrets[auth_id(i)] = "new " + std::to_string(i);
  }
  // Both containers list the ids from 1 to 5, so the failure falls on credential 3, after 1 was
  // replaced and 2 was created.
  creds->fail_nth(CredentialOp::kWrite, 3, platform::platform_failure("the keyring refused"));
  auto r = apply_team_snapshot(store, snapshot({server("srv-new", auth_id(1))}, auths, secrets));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not store a granted team credential: "
            "Platform secure storage failure: the keyring refused");
  EXPECT_TRUE(store::same_document(store, before));
  EXPECT_EQ(entry(auth_id(1)), "old 1");
  // Credential 2 had no entry before, so putting it back means deleting it; the others never got
  // one.
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(entry(auth_id(i)), std::nullopt) << i;
}

TEST_F(ApplySnapshot, RollbackAfterAFailedSavePutsEverythingBack) {
  store.servers = {server("srv-old", auth_id(1), true)};
  store.auths = {credential(auth_id(1), true), credential(auth_id(5))};
  put(auth_id(1), "old 1");
  put(auth_id(5), "local");
  const store::Store before = store;
  // Replaces the secret of credential 1, creates credential 2 and leaves the local credential 5
  // out, so the undo has to restore one entry, delete one and not touch the third.
  auto r = apply_team_snapshot(store, snapshot({server("srv-new", auth_id(2))},
                                               {credential(auth_id(1)), credential(auth_id(2))},
                                               {{auth_id(1), "new 1"}, {auth_id(2), "new 2"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(entry(auth_id(1)), "new 1");
  EXPECT_EQ(entry(auth_id(2)), "new 2");
  rollback_team_snapshot(store, std::move(*r));
  EXPECT_TRUE(store::same_document(store, before));
  EXPECT_EQ(entry(auth_id(1)), "old 1");
  EXPECT_EQ(entry(auth_id(2)), std::nullopt);
  EXPECT_EQ(entry(auth_id(5)), "local");
}

TEST_F(ApplySnapshot, TheSameSnapshotAppliedAgainWritesNoEntry) {
  std::vector<model::Authentication> auths;
  std::map<std::string, std::string> secrets;
  std::vector<model::Server> servers;
  for (int i = 1; i <= 4; ++i) {
    auths.push_back(credential(auth_id(i)));
    secrets[auth_id(i)] = "s" + std::to_string(i);
    servers.push_back(server("srv-" + std::to_string(i), auth_id(i)));
  }
  secrets[auth_id(4)] = std::string(3000, 'k');  // kept in chunks
  const json::Value snap = snapshot(servers, auths, secrets);
  apply_and_commit(snap);
  // Read through the secret store because entry() would look at a single raw entry and not at the
  // joined chunks.
  ASSERT_EQ(*store::get_secret(auth_id(4)), std::string(3000, 'k'));
  const store::Store first = store;
  // Drops the writes of the first merge, so the count at the end covers only the two repeated
  // merges, the undo and the commit.
  creds->clear_calls();
  auto r = apply_team_snapshot(store, snap);
  ASSERT_TRUE(r) << r.error();
  // Undoing an unchanged merge writes nothing either.
  rollback_team_snapshot(store, std::move(*r));
  apply_and_commit(snap);
  EXPECT_TRUE(store::same_document(store, first));
  EXPECT_EQ(writes(), 0u);
}

}  // namespace
}  // namespace morvane::teamnet
