// The offline team file: its bytes, its export by an administrator and its
// import on a second installation with a credential store of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "../accounts/accounts_fixture.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "model/inventory.hpp"
#include "teamnet/member.hpp"
#include "teamnet/teamfile.hpp"
#include "teamnet/teamnet.hpp"
#include "teamnet/wire.hpp"

namespace morvane::teamnet {
namespace {

namespace fs = std::filesystem;
using F = model::TeamFeature;
using morvane::testing::read_file;
using morvane::testing::write_file;

// It sits on the lower limit, so each test that seals with it also shows that 12 itself is
// accepted.
constexpr const char* kPass = "twelve chars";  // exactly 12
// One id serves twice: it names the authentication record and it is the key of its secret in the
// credential store.
const std::string kAuth = "auth-00000000-0000-4000-8000-000000000001";

std::string args(const json::Value& v) { return team_body(v); }
// Members are copied into the object, because an initializer_list hands out const elements only.
json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

// Sorted because directory_iterator promises no order, and callers compare the list as a whole.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TeamFileBytes, SealsUnderThePassphraseAndRefusesAnythingElse) {
  auto file = protect_team_file(kPass, "{\"doc\":1}");
  ASSERT_TRUE(file) << file.error();
  // Sealing adds 64 bytes to the text, and {"doc":1} is nine bytes long, which makes 73.
  EXPECT_EQ(file->size(), 64u + 9u);
  EXPECT_TRUE(file->starts_with("MVTEAM01"));
  EXPECT_EQ(*open_team_file(kPass, *file), "{\"doc\":1}");

  // Length is counted in characters: twelve two-byte letters pass, eleven do not.
  EXPECT_EQ(protect_team_file("elevenchars", "x").error(),
            "team file passphrase must be at least 12 characters");
  const std::string greek = "αβγδεζηθικλμ";
  // Checks the premise of this case: twelve letters of two bytes each, so characters and bytes
  // really differ in number.
  ASSERT_EQ(greek.size(), 24u);
  auto wide = protect_team_file(greek, "x");
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(*open_team_file(greek, *wide), "x");

  std::string at40 = *file, first = *file;
  // One flipped bit behind the leading mark. The file is still recognised as a team file, and the
  // damage shows only when it is opened.
  at40[40] ^= 1;
  first[0] = 'X';
  struct Case {
    const char* name;
    std::string pass, bytes, error;
  } cases[] = {
      {"one character off", "twelve charz", *file, "could not open the snapshot"},
      {"byte 40 changed", kPass, at40, "could not open the snapshot"},
      {"first byte changed", kPass, first, "this is not a Morvane team file"},
      {"63 bytes", kPass, file->substr(0, 63), "wrong passphrase or damaged team file"},
      {"over 8 MiB", kPass, *file + std::string(8'388'608, 'x'), "wrong passphrase or damaged team file"},
      {"nothing", kPass, "", "wrong passphrase or damaged team file"},
  };
  // The error tells which check stopped the file. One of 63 bytes is shorter than the 64 that
  // sealing adds, so it is refused for its length even though its mark is right. A wrong mark has
  // its own text. A wrong passphrase and a changed byte give the same answer, so the caller cannot
  // tell them apart.
  for (const auto& c : cases) {
    auto r = open_team_file(c.pass, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A fresh salt and nonce every time.
  EXPECT_NE(*protect_team_file(kPass, "{\"doc\":1}"), *file);
}

// Plays two installations in one process. At first app is the host, with a fleet and a grant for
// u-m, and a test exports from it. become_member() then parks the host and puts an empty
// installation with its own credentials in app, where the test signs in and imports. The order
// matters, because call() acts on whatever app holds.
class TeamFile : public accounts::testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // The host lives in a folder of its own; the fixture's folder, with its
    // event and save helpers, is the member's.
    app = std::make_unique<state::AppState>(host_dir.path(), store::load_store(host_dir.path()), 4);
    add_user("u-admin", "admin", "admin");
    add_user("u-m", "mira", "member");
    {
      auto store = app->store.lock();
      store->org.name = "Host Org";
      model::Server s{.id = "srv-a", .name = "A", .host = "10.0.0.1"};
      s.access.push_back(model::AccessMethod{.protocol = "ssh", .port = 22, .authId = kAuth});
      store->servers.push_back(s);
      // No grant names this server. It shows that an export carries the member's share and not the
      // whole store: the answer counts 1 server while the host has 2.
      store->servers.push_back(model::Server{.id = "srv-hidden", .name = "H", .host = "10.0.0.2"});
      store->auths.push_back(model::Authentication{.id = kAuth, .name = "root", .kind = "password"});
      // Level write together with terminal and files makes the credential of srv-a travel, so the
      // import test can expect the secret on the other side.
      store->user_access.push_back(model::UserAccess{
          .userId = "u-m", .serverIds = {"srv-a"}, .level = "write", .features = {F::terminal, F::files}});
    }
    // Saved after the block above has released the store lock. The secret goes to the credential
    // store that is current now, which become_member() later replaces.
    ASSERT_TRUE(store::set_secret(kAuth, "host secret"));
    sign_in("u-admin");
  }
  void TearDown() override {
    // The parked host goes before the fixture cleans up. In tests that never called
    // become_member() the pointer is null and reset does nothing.
    host.reset();
    AccountsTest::TearDown();
  }

  // Returns the raw answer, "ok " and a JSON text or "err " and a message, so callers test the
  // prefix before they cut it off. Building the arguments as JSON keeps quotes and backslashes in
  // a path intact.
  std::string export_file(const fs::path& path, const std::string& user = "u-m",
                          const std::string& pass = kPass) {
    return call("export_team_file",
                args(obj({{"userId", user}, {"path", path.string()}, {"passphrase", pass}})));
  }

  // The second installation: its own folder, store and credential store.
  void become_member() {
    // The credential store is swapped for the whole process. Secrets saved by the host are out of
    // reach from here on, so one that turns up later must have come out of the team file.
    member_creds = std::make_shared<platform::MemoryCredentials>();
    platform::set_credentials(member_creds);
    // The host state is moved, not destroyed, and lives until TearDown. Anything a test needs
    // exported must be exported before this point.
    host = std::move(app);
    app = std::make_unique<state::AppState>(dir.path(), store::load_store(dir.path()), 4);
    // These three accounts exist only on the member side: an administrator, a plain member, and
    // one who can own a membership that the other two do not.
    add_user("u-local-admin", "boss", "admin");
    add_user("u-local", "lou", "member");
    add_user("u-owner", "olga", "member");
  }
  // The arguments name no user. The membership goes to whoever is signed in, so sign_in() has to
  // come first.
  std::string import_file(const fs::path& path, const std::string& pass = kPass) {
    return call("import_team_file", args(obj({{"path", path.string()}, {"passphrase", pass}})));
  }
  // A file around a document of our own making.
  fs::path file_with(const json::Value& doc, const std::string& name = "made.mvteam") {
    // The real sealing function is used, so the file opens with kPass and a later refusal can only
    // come from the document inside.
    auto bytes = protect_team_file(kPass, team_body(doc));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // returns a path.
    EXPECT_TRUE(bytes) << bytes.error();
    fs::path p = dir / name;
    write_file(p, *bytes);
    return p;
  }
  // The defaults form an acceptable document, format 1 with an empty snapshot object, so a test
  // passes only the part it wants to be different.
  static json::Value doc(json::Value expires, json::Value format = 1,
                         json::Value snapshot = json::Value::object()) {
    json::Value d = json::Value::object();
    d.set("expiresAt", std::move(expires));
    d.set("format", std::move(format));
    d.set("issuedAt", now_rfc3339());
    // A null snapshot leaves the key out altogether, which is how the "no snapshot" case is made.
    if (!snapshot.is_null()) d.set("snapshot", std::move(snapshot));
    return d;
  }

  // The host's folder. The inherited dir belongs to the member, though tests also put exported
  // files there.
  morvane::testing::TempDir host_dir;
  // Kept so that tests can look into the member's credentials directly, without going through a
  // command.
  std::shared_ptr<platform::MemoryCredentials> member_creds;
  std::unique_ptr<state::AppState> host;
};

TEST_F(TeamFile, ExportThenImportOnAnotherInstallation) {
  // The out folder is not created here, so the export has to make it.
  const fs::path path = dir / "out" / "morvane-team.mvteam";
  std::string exported = export_file(path);
  ASSERT_TRUE(exported.starts_with("ok ")) << exported;
  auto result = json::parse(exported.substr(3));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("path")->as_string(), path.string());
  EXPECT_EQ(result->find("servers")->as_uint(), 1u);
  const std::string expires = result->find("expiresAt")->as_string();
  EXPECT_TRUE(exported.starts_with("ok {\"path\":")) << "keys in their order";
  // The target is alone in its folder, so the temporary file used while writing is gone.
  EXPECT_EQ(dir_names(path.parent_path()), std::vector<std::string>{"morvane-team.mvteam"});
  EXPECT_TRUE(read_file(path).starts_with("MVTEAM01"));
  // The host's own store is untouched by an export.
  EXPECT_EQ(app->store.lock()->servers.size(), 2u);
  // The fixture changed the host only in memory. A store file here would mean that the export had
  // saved it.
  EXPECT_FALSE(fs::exists(host_dir / "quorvel-store.json"));

  become_member();
  // A token left from an earlier membership. An offline import has no host to talk to, and the
  // check further down expects the token to be removed.
  member_creds->put(store::kSecretService, "quorvel:member-token", "old token");
  sign_in("u-local");
  std::string imported = import_file(path);
  ASSERT_TRUE(imported.starts_with("ok ")) << imported;
  auto status = json::from_text<model::MemberEnrollment>(imported.substr(3));
  ASSERT_TRUE(status) << status.error();
  // An offline membership carries a fixed label for its host, and port 0, since there is nothing
  // to connect to.
  EXPECT_EQ(status->host, "Offline team file");
  EXPECT_TRUE(status->offlineFile);
  EXPECT_EQ(status->port, 0);
  // The owner is the local user who imported, not u-m, for whom the host made the file.
  EXPECT_EQ(status->ownerUserId, "u-local");
  EXPECT_EQ(status->snapshotExpiresAt, expires);
  EXPECT_EQ(status->accessLevel, "write");
  EXPECT_EQ(status->features, (std::vector<F>{F::terminal, F::files}));
  // The version is the same 16 hex digits that a sync would give.
  EXPECT_EQ(status->snapshotVersion.size(), 16u);
  {
    auto store = app->store.lock();
    // srv-hidden did not come along, and what did come is marked fromQuorvel, which tells it apart
    // from local records.
    ASSERT_EQ(store->servers.size(), 1u);
    EXPECT_EQ(store->servers[0].id, "srv-a");
    EXPECT_TRUE(store->servers[0].fromQuorvel);
    ASSERT_EQ(store->auths.size(), 1u);
    EXPECT_TRUE(store->auths[0].fromQuorvel);
    EXPECT_EQ(store->org.name, "Host Org");
  }
  EXPECT_EQ(secret(kAuth), "host secret");
  EXPECT_EQ(member_creds->peek(store::kSecretService, "quorvel:member-token"), std::nullopt);
  auto event = event_titled("Imported an offline team snapshot");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->category, "team");
  EXPECT_EQ(event->severity, "warn");
  EXPECT_EQ(event->body, "1 servers; expires " + expires);
}

// The answer byte for byte: its keys in their order, a count as digits, and a
// file name with a quote, a backslash, a control byte and a non-ASCII letter
// escaped as every other answer escapes them.
TEST_F(TeamFile, ExportAnswerBytes) {
  const fs::path path = dir / "t\"e\\a\tm-é.mvteam";
  std::string exported = export_file(path);
  ASSERT_TRUE(exported.starts_with("ok ")) << exported;
  auto result = json::parse(exported.substr(3));
  ASSERT_TRUE(result);
  const std::string expires = result->find("expiresAt")->as_string();
  // The expected text pastes the folder in unescaped, which is right only while the folder's own
  // name needs no escaping.
  ASSERT_EQ(dir.path().string().find_first_of("\"\\\t"), std::string::npos);
  EXPECT_EQ(exported, "ok {\"path\":\"" + dir.path().string() + "/t\\\"e\\\\a\\tm-é.mvteam\",\"servers\":1," +
                          "\"expiresAt\":\"" + expires + "\"}");
}

TEST_F(TeamFile, ExportRefusalsAndNoHalfWrittenTarget) {
  EXPECT_EQ(export_file(dir / "a.mvteam", "u-m", "elevenchars"),
            "err team file passphrase must be at least 12 characters");
  EXPECT_EQ(export_file(dir / "a.mvteam", "u-nobody"), "err no such user");
  // A relative path is refused, because it would depend on the directory the process happens to
  // run in.
  EXPECT_EQ(export_file("a.mvteam"), "err choose a destination for the team file");
  // A plain file stands where the parent folder should be, so the folder cannot be created. Only
  // the start of the error is compared, as the rest is the system's own text.
  write_file(dir / "plain", "x");
  EXPECT_TRUE(export_file(dir / "plain" / "a.mvteam").starts_with("err could not prepare the destination: "));

  // An existing file is replaced whole.
  const fs::path out = dir / "out";
  fs::create_directories(out);
  write_file(out / "team.mvteam", "old");
  ASSERT_TRUE(export_file(out / "team.mvteam").starts_with("ok "));
  EXPECT_TRUE(read_file(out / "team.mvteam").starts_with("MVTEAM01"));

  // A planted temporary name is never opened or followed.
  write_file(dir / "elsewhere", "keep me");
  // If the export opened this name for writing, it would follow the link and overwrite the file
  // elsewhere. The content check below shows that it did not.
  fs::create_symlink(dir / "elsewhere", out / "mvteam.tmp");
  ASSERT_TRUE(export_file(out / "team.mvteam").starts_with("ok "));
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep me");
  // Removed so that the folder listing at the end contains only what the export left.
  fs::remove(out / "mvteam.tmp");

  // A move that fails leaves the target as it was and no temporary file.
  fs::create_directories(out / "busy" / "inside");
  // A file cannot be moved over a folder that has something in it. The export thus fails at its
  // last step, when its temporary file is already written and has to be cleaned up.
  std::string refused = export_file(out / "busy");
  EXPECT_TRUE(refused.starts_with("err could not finish the team file: ")) << refused;
  EXPECT_TRUE(fs::is_directory(out / "busy" / "inside"));
  EXPECT_EQ(dir_names(out), (std::vector<std::string>{"busy", "team.mvteam"}));
}

TEST_F(TeamFile, ImportRefusesBadFilesAndChangesNothing) {
  const fs::path good = dir / "good.mvteam";
  // Exported while app is still the host. It is the one sound file in the table and fails there
  // only for its passphrase.
  ASSERT_TRUE(export_file(good).starts_with("ok "));
  become_member();
  sign_in("u-local");
  // An hour ahead, so that the expiry check passes and each refusal comes from the row's own
  // defect.
  const std::string later = format_rfc3339(now() + std::chrono::hours(1));
  // More than 64 bytes, so it passes the length check and is refused for its missing mark. The
  // next file, at 63 bytes, has no mark either but is refused for its length, which shows that
  // length is tested first.
  write_file(dir / "junk", "not a team file at all, but long enough to be read past the header.....");
  write_file(dir / "short", std::string(63, 'x'));
  // Properly sealed, so it opens and only reading the JSON fails. The answer is nevertheless the
  // one for a wrong passphrase or damage.
  std::string notjson = *protect_team_file(kPass, "not json");
  write_file(dir / "notjson", notjson);
  json::Value bad_features = json::Value::object();
  // Text where a list is expected, to make the permissions unreadable while the rest of the
  // document is sound.
  bad_features.set("features", "terminal");

  // Each error is the start of the expected answer, since some go on with a reason that varies.
  // The format must be the integer 1: 2, 1.0 and "1" are refused alike. A number or a word as
  // expiry is invalid, while a readable time one second ago is expired, with a text that says what
  // to do.
  struct Case {
    const char* name;
    fs::path path;
    std::string pass, error;
  } cases[] = {
      {"missing", dir / "missing", kPass, "could not read the team file: "},
      {"a folder", dir.path(), kPass, "could not read the team file: "},
      {"wrong passphrase", good, "twelve charz", "could not open the snapshot"},
      {"not ours", dir / "junk", kPass, "this is not a Morvane team file"},
      {"too short", dir / "short", kPass, "wrong passphrase or damaged team file"},
      {"not JSON", dir / "notjson", kPass, "wrong passphrase or damaged team file"},
      {"format 2", file_with(doc(later, 2), "f2"), kPass, "this team file version is not supported"},
      {"format 1.0", file_with(doc(later, 1.0), "f10"), kPass, "this team file version is not supported"},
      {"format text", file_with(doc(later, "1"), "ft"), kPass, "this team file version is not supported"},
      {"expiry number", file_with(doc(7), "e7"), kPass, "the team file expiry is invalid"},
      {"expiry text", file_with(doc("soon"), "es"), kPass, "the team file expiry is invalid"},
      {"expired", file_with(doc(format_rfc3339(now() - std::chrono::seconds(1))), "ex"), kPass,
       "this team file has expired; ask the administrator for a fresh copy"},
      {"no snapshot", file_with(doc(later, 1, json::Value()), "ns"), kPass, "the team file has no fleet"},
      {"features", file_with(doc(later, 1, bad_features), "bf"), kPass,
       "the team file permissions were not readable: "},
      {"servers", file_with(doc(later, 1, obj({{"servers", 5}})), "bs"), kPass,
       "the snapshot's servers were not readable: "},
  };
  // A full copy, taken once. Comparing with it after each row pins a change on the row that made
  // it.
  const store::Store before = *app->store.lock();
  for (const auto& c : cases) {
    std::string r = import_file(c.path, c.pass);
    EXPECT_TRUE(r.starts_with("err " + c.error)) << c.name << ": " << r;
    EXPECT_TRUE(store::same_document(*app->store.lock(), before)) << c.name;
  }
  EXPECT_TRUE(events_titled("Imported an offline team snapshot", 0).empty());
}

TEST_F(TeamFile, AnExpiryAtTheCurrentInstantHasExpired) {
  // Static, so that the lambda below can use it without a capture.
  static const SysTime fixed = *parse_rfc3339("2031-05-01T10:00:00+00:00");
  set_clock_for_testing([] { return fixed; });
  become_member();
  sign_in("u-local");
  // 12:00 at +02:00 is 10:00 UTC, the very instant of the fixed clock. It counts as expired, so
  // the expiry must lie strictly after now, and the offset is taken into account. One second
  // later, in the next check, is accepted.
  EXPECT_EQ(import_file(file_with(doc("2031-05-01T12:00:00+02:00"))),
            "err this team file has expired; ask the administrator for a fresh copy");
  EXPECT_TRUE(import_file(file_with(doc("2031-05-01T10:00:01Z"), "b")).starts_with("ok "));
}

TEST_F(TeamFile, WhoMayImport) {
  const fs::path path = dir / "team.mvteam";
  ASSERT_TRUE(export_file(path).starts_with("ok "));
  become_member();
  // Puts an online membership in place without a host. Its host name is later used to tell whether
  // a refused import left it alone.
  auto enrol = [&](std::string owner) {
    model::MemberEnrollment e;
    e.host = "team.example.lan";
    e.port = 8443;
    e.deviceId = "dev-1";
    e.ownerUserId = std::move(owner);
    app->store.lock()->enrollment = e;
  };
  struct Case {
    const char* name;
    std::optional<std::string> owner;  // none: no membership
    const char* user;
    bool allowed;
  } cases[] = {
      {"no membership, member", std::nullopt, "u-local", true},
      {"membership, administrator", "u-owner", "u-local-admin", true},
      {"membership, its owner", "u-owner", "u-owner", true},
      {"membership, another member", "u-owner", "u-local", false},
  };
  for (const auto& c : cases) {
    // The membership is set anew for each row, because an allowed import leaves one behind. After
    // the first row u-local would own it, and the "no membership" premise would be gone for the
    // rest.
    if (c.owner)
      enrol(*c.owner);
    else
      app->store.lock()->enrollment = {};
    sign_in(c.user);
    std::string r = import_file(path);
    if (c.allowed) {
      EXPECT_TRUE(r.starts_with("ok ")) << c.name << ": " << r;
      // The importer becomes the owner even when an administrator replaces a membership that
      // belonged to u-owner.
      EXPECT_EQ(app->store.lock()->enrollment.ownerUserId, c.user) << c.name;
    } else {
      EXPECT_EQ(r, "err administrator permission required") << c.name;
      EXPECT_EQ(app->store.lock()->enrollment.host, "team.example.lan") << c.name;
    }
  }
  // Without a session the gate refuses; the body itself asks too.
  *app->signed_in_user.lock() = std::nullopt;
  EXPECT_EQ(import_file(path), "err sign in to continue");
  EXPECT_EQ(cmd_import_team_file(*app, path.string(), kPass).error(),
            "sign in to your local Morvane account before importing a team file");
}

TEST_F(TeamFile, AFailedSaveLeavesStoreAndCredentialsAsBefore) {
  const fs::path path = dir / "team.mvteam";
  ASSERT_TRUE(export_file(path).starts_with("ok "));
  become_member();
  sign_in("u-local");
  member_creds->put(store::kSecretService, "quorvel:member-token", "old token");
  const store::Store before = *app->store.lock();
  // Saving fails only from here on, when the accounts and the session are in place. The file
  // itself is good, so the import gets as far as the save before it has to undo its work.
  break_saves();
  std::string r = import_file(path);
  EXPECT_TRUE(r.starts_with("err ")) << r;
  EXPECT_FALSE(r.starts_with("ok "));
  // The store in memory is compared, not the one on disk: a failed save must not leave the new
  // fleet visible in the running program.
  auto store = app->store.lock();
  EXPECT_EQ(store->servers, before.servers);
  EXPECT_EQ(store->auths, before.auths);
  EXPECT_EQ(store->enrollment, before.enrollment);
  // The file's secret must not stay behind, and the old token must still be there. Dropping the
  // token before the save succeeded would cut off a membership that the store still records.
  EXPECT_EQ(member_creds->peek(store::kSecretService, kAuth), std::nullopt);
  EXPECT_EQ(member_creds->peek(store::kSecretService, "quorvel:member-token"), "old token");
}

TEST_F(TeamFile, ForeignCredentialNamesInAFileAreSkippedAndReported) {
  become_member();
  sign_in("u-local");
  // The local account has its own entry in the credential store that imported secrets also go to.
  // Its value is noted before the import for the comparison below.
  const std::string hash = *secret("user:u-local");
  json::Value snap = json::Value::object();
  json::Array auths;
  // The same name appears as a credential id and as a key in secrets, so both lists have to be
  // filtered. Keeping either one would tie the team's data to a local account's entry.
  auths.push_back(json::to_value(model::Authentication{.id = "user:u-local", .name = "x", .kind = "password"}));
  snap.set("auths", json::Value(std::move(auths)));
  snap.set("secrets", obj({{"user:u-local", "attacker hash"}}));
  const std::string later = format_rfc3339(now() + std::chrono::hours(1));
  // A foreign name does not fail the import. The rest of the file is taken over, and an event
  // tells how many credentials were left out.
  ASSERT_TRUE(import_file(file_with(doc(later, 1, snap))).starts_with("ok "));
  EXPECT_EQ(secret("user:u-local"), hash);
  EXPECT_TRUE(app->store.lock()->auths.empty());
  auto skipped = event_titled("Team credentials skipped");
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->body.starts_with("1 credentials")) << skipped->body;
}

}  // namespace
}  // namespace morvane::teamnet
