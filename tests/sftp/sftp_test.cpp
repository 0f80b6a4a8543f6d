// The file manager against the real OpenSSH server of the sshd fixture
// (internal-sftp), and the local commands on a folder of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>
#include <array>
#include <set>
#include <cstring>
#include <functional>
#include <map>

#include "../accounts/accounts_fixture.hpp"
#include "accounts/accounts.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "sftp/sftp.hpp"
#include "sftp/team.hpp"
#include "state/sessions.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"
#include "support/wait.hpp"
#include "teamnet/teamnet.hpp"
#include "support/proc_files.hpp"
#include "support/ssh_peer.hpp"

namespace morvane::sftp {
namespace {

namespace fs = std::filesystem;

// A file of `size` bytes whose content depends on `seed`.
void write_pattern(const fs::path& p, std::uint64_t size, unsigned seed = 7) {
  std::ofstream out(p, std::ios::binary);
  // The generator yields the same sequence for the same seed, so two calls with equal size and
  // seed write identical files. The transfer test uses this to put the same oversized content on
  // both sides.
  std::mt19937 gen(seed);
  std::string block(65536, '\0');
  // Writes whole blocks until less than one is left, then the remainder. For 4194305 bytes that is
  // 64 full blocks of 65536 and a last pass that writes a single byte.
  for (std::uint64_t left = size; left > 0;) {
    // Refilling the block on each pass keeps the blocks different, so a transfer that swaps or
    // repeats a piece shows up in the comparison.
    for (auto& c : block) c = static_cast<char>(gen());
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// literal list. Kinds aren't looked at: files, folders and links count alike.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Loads both files whole, which is acceptable at the 64 MiB the largest compared pair has.
bool same_bytes(const fs::path& a, const fs::path& b) {
  return morvane::testing::read_file(a) == morvane::testing::read_file(b);
}

// Gives a test two views of one remote folder: through the SFTP commands, and directly on the
// disk, because the server runs on the same machine. Results of a command can thus be checked
// without trusting another command.
class Sftp : public morvane::testing::SshPeerTest {
 protected:
  // Signs in an administrator and stores one server before the folders are made; most tests reach
  // the server through that entry, "srv-a".
  void SetUp() override {
    SshPeerTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    add_ssh_server({.id = "srv-a", .name = "A", .host = "127.0.0.1"}, port_a);
    // A folder of this test's own in the login's home, which the test can
    // also see directly.
    uid = static_cast<uid_t>(std::stoul(env.at("ACCOUNT_UID")));
    gid = static_cast<gid_t>(std::stoul(env.at("ACCOUNT_GID")));
    // The folder lies directly in the login's home, which some tests rely on: they address it by
    // its bare name as a relative path, or take its parent as the home. The generated id keeps
    // separate tests out of each other's files.
    remote = fs::path(env.at("HOME")) / new_prefixed_id("mv-sftp");
    fs::create_directory(remote);
    // The test process creates the folder, so it has to be handed to the login account before the
    // server can write in it.
    give(remote);
    local = dir / "local";
    fs::create_directory(local);
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code doesn't throw, so a failed removal can't keep the base class
    // from its own cleanup.
    fs::remove_all(remote, ec);
    SshPeerTest::TearDown();
  }

  // lchown changes a link itself and not what it points to. A failed ASSERT leaves just this
  // helper, so the calling test runs on, marked as failed.
  void give(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0); }
  // Writes past the SFTP server, straight to the disk, and then hands the file over. The name may
  // include a folder, as in "d/inner", which has to exist already.
  void remote_file(const std::string& name, const std::string& bytes) {
    morvane::testing::write_file(remote / name, bytes);
    give(remote / name);
  }
  void remote_dir(const std::string& name) {
    fs::create_directory(remote / name);
    give(remote / name);
  }
  std::string r(const std::string& name) { return (remote / name).string(); }
  std::string l(const std::string& name) { return (local / name).string(); }

  // Building the object through the JSON writer leaves the escaping to it, so a path may contain
  // quotes or even a NUL without breaking the request.
  std::string args(std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Value o = json::Value::object();
    for (auto& [k, v] : members) o.set(k, v);
    return json::to_text(o);
  }
  std::string upload(const std::string& from, const std::string& to, bool replace = false) {
    return call("sftp_upload", args({{"serverId", json::Value("srv-a")},
                                     {"localPath", json::Value(from)},
                                     {"remotePath", json::Value(to)},
                                     {"replaceExisting", json::Value(replace)}}));
  }
  std::string download(const std::string& from, const std::string& to, bool replace = false) {
    return call("sftp_download", args({{"serverId", json::Value("srv-a")},
                                       {"remotePath", json::Value(from)},
                                       {"localPath", json::Value(to)},
                                       {"replaceExisting", json::Value(replace)}}));
  }
  // Expects success but returns an empty list after a failure, so a caller that indexes the result
  // relies on the folder having entries. The three skipped characters are the "ok " in front of
  // the JSON.
  std::vector<FsEntry> list(const std::string& path) {
    auto answer = call("sftp_list", args({{"serverId", json::Value("srv-a")}, {"path", json::Value(path)}}));
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    auto entries = json::from_text<std::vector<FsEntry>>(answer.substr(3));
    return entries ? *entries : std::vector<FsEntry>{};
  }
  // The call made while this device holds a live team membership with file rights.
  std::string call_as_member_of_team(const std::string& name, const std::string& body) {
    {
      // The inner block gives the lock back before the command runs, since the command works on
      // the same store. The membership is written anew on each call, so it doesn't depend on what
      // an earlier command did to it.
      auto store = app->store.lock();
      store->enrollment.host = "team.example";
      store->enrollment.ownerUserId = "u-admin";
      store->enrollment.deviceId = "dev-1";
      store->enrollment.accessLevel = "write";
      store->enrollment.features = {model::TeamFeature::files};
      store->enrollment.username = "admin";
      store->enrollment.snapshotExpiresAt = "2200-01-01T00:00:00Z";
    }
    return call(name, body);
  }
  // Looks into the session registry without opening anything. The result is null both when no
  // session is registered and when the entry has another type, so it serves as a check for
  // presence too.
  std::shared_ptr<SftpSessionEntry> cached() {
    return std::dynamic_pointer_cast<SftpSessionEntry>(
        state::find_session(*app, state::SessionKind::sftp, "srv-a"));
  }
  // The temporary names left in a folder.
  std::size_t leftovers(const fs::path& folder) {
    // Both directions write to a temporary name ending in ".part" first, so a count above zero
    // after a transfer means that its cleanup is missing or still under way.
    std::size_t n = 0;
    for (const auto& name : names_in(folder))
      if (name.ends_with(".part")) ++n;
    return n;
  }

  uid_t uid = 0;
  gid_t gid = 0;
  fs::path remote, local;
};

// Follows the cached file session through its life: reuse by later requests, an explicit close, a
// broken connection, an account change and the removal of its server.
TEST_F(Sftp, SessionIsReusedUntilClosedBrokenOrTheAccountChanges) {
  // The answer is the login's home as a JSON string, hence the opening quote in the prefix.
  ASSERT_TRUE(call("sftp_open", R"({"serverId":"srv-a"})").starts_with("ok \"" + env.at("HOME")));
  auto first = cached();
  ASSERT_TRUE(first);
  list(remote.string());
  EXPECT_EQ(cached(), first) << "the second request connects anew";

  EXPECT_EQ(call("sftp_close", R"({"serverId":"srv-a"})"), "ok null");
  // Closing a session that is already closed succeeds too, so a caller needn't know whether one is
  // open.
  EXPECT_EQ(call("sftp_close", R"({"serverId":"srv-a"})"), "ok null");
  EXPECT_FALSE(cached());
  list(remote.string());
  auto second = cached();
  ASSERT_TRUE(second);
  // `first` still holds the old entry, so its address can't be given to the new one and comparing
  // the pointers is conclusive.
  EXPECT_NE(second, first);

  // A broken connection leaves the cache at its first failure.
  ssh::close_connection(second->connection);
  // The request that meets the dead connection fails and isn't repeated on a new one; it does
  // remove the entry, which is why the listing after it can connect afresh.
  auto broken = call("sftp_list", args({{"serverId", json::Value("srv-a")}, {"path", json::Value(remote.string())}}));
  EXPECT_TRUE(broken.starts_with("err could not read " + remote.string() + ": I/O: ")) << broken;
  EXPECT_FALSE(cached());
  list(remote.string());
  auto third = cached();
  ASSERT_TRUE(third);
  EXPECT_NE(third, second);

  // An account change ends the file session: the registry empties and an
  // old-generation entry is never reused.
  add_user("u-other", "other", "admin");
  ASSERT_TRUE(accounts::switch_signed_in_account(*app, std::string("u-other")));
  EXPECT_FALSE(cached());
  // Puts the entry from before the account change back by hand, as a request that was still under
  // way might. Finding an entry under the right key must not be enough for its reuse.
  state::register_session(*app, state::SessionKind::sftp, "srv-a", third, {"u-admin", "srv-a"});
  list(remote.string());
  EXPECT_NE(cached(), third);
  // The replacement belongs to the account now signed in, which shows that the session was opened
  // again and not relabelled.
  EXPECT_EQ(cached()->account_id, "u-other");

  // A removed server takes its file session along; closing it afterwards is
  // refused by the permission check, which knows no such server.
  EXPECT_EQ(call("remove_server", R"({"id":"srv-a"})"), "ok null");
  EXPECT_FALSE(cached());
  EXPECT_EQ(call("sftp_close", R"({"serverId":"srv-a"})"), "err server not found");
}

// Checks the two halves of the account guard: a stamp taken before an account change is refused
// afterwards, and a hold taken while the stamp is good keeps the change waiting until it is
// released.
TEST_F(Sftp, GuardsRefuseAfterTheAccountChanged) {
  auto stamp = ensure_file_session(*app, "srv-a", true);
  ASSERT_TRUE(stamp);
  // The result is a temporary and ends with this statement. In the second half a hold that is kept
  // makes the same close wait, and here the close follows in this very thread.
  EXPECT_TRUE(ensure_same_account(*app, "srv-a", *stamp, true));
  // The same user stays signed in, yet the stamp is refused below: closing the file windows is
  // what makes earlier stamps stale, not a different user id.
  state::close_all_file_windows(*app);
  auto late = ensure_same_account(*app, "srv-a", *stamp, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the signed-in account changed before the file operation could finish");

  // An account change waits for a commit in progress instead of landing
  // inside it.
  auto fresh = ensure_file_session(*app, "srv-a", false);
  ASSERT_TRUE(fresh);
  auto hold = ensure_same_account(*app, "srv-a", *fresh, false);
  ASSERT_TRUE(hold);
  // Written by the other thread while this one polls, so both values have to be atomic.
  std::atomic<pid_t> switcher{0};
  std::atomic<bool> switched{false};
  // The checks up to the join are EXPECTs, which don't return. Leaving early would destroy a
  // thread that is still joinable, and that ends the whole program.
  std::thread other([&] {
    // Has to be asked inside the new thread, since it is that thread's own id the check for a
    // futex wait needs. Zero means that it hasn't started yet.
    switcher = static_cast<pid_t>(::gettid());
    state::close_all_file_windows(*app);
    switched = true;
  });
  // Only a switch that is seen waiting shows that the hold keeps it out: the
  // hold's lock is the only one this case contends for.
  EXPECT_TRUE(morvane::testing::wait_until(
      [&] { return switched || (switcher != 0 && morvane::testing::waits_in_futex(switcher)); }));
  EXPECT_FALSE(switched);
  // Releasing the hold is what lets the other thread go on, so it has to come before the join; the
  // other way round both would wait for good.
  hold->release();
  other.join();
  EXPECT_TRUE(switched);

  // Without a signed-in user the guard refuses before any server comes into play, even though
  // "srv-a" is still stored.
  app->signed_in_user.lock()->reset();
  auto none = ensure_file_session(*app, "srv-a", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "sign in to continue");
}

// A server a team host supplied is changed by no file command; a member with
// write level and a credential of its own still opens, lists and downloads
// directly.
TEST_F(Sftp, TeamSuppliedServersAreRefusedByEveryFileCommand) {
  {
    auto store = app->store.lock();
    // Takes a copy of the working server, credential included. What is refused below is therefore
    // refused because of where the server came from and not for lack of access.
    auto team = store->servers.front();
    team.id = "srv-team";
    team.fromQuorvel = true;
    store->servers.push_back(team);
  }
  remote_file("keep.txt", "kept");
  morvane::testing::write_file(local / "up.txt", "up");
  const auto srv = json::Value("srv-team");
  // The upload names a local file that exists and the other commands name plausible paths, so no
  // row can fail merely because of a bad argument.
  const std::pair<const char*, std::string> changes[] = {
      {"sftp_mkdir", args({{"serverId", srv}, {"path", json::Value(r("new"))}})},
      {"sftp_remove", args({{"serverId", srv}, {"path", json::Value(r("keep.txt"))}, {"isDir", json::Value(false)}})},
      {"sftp_rename", args({{"serverId", srv}, {"from", json::Value(r("keep.txt"))}, {"to", json::Value(r("moved.txt"))}})},
      {"sftp_upload", args({{"serverId", srv}, {"localPath", json::Value(l("up.txt"))}, {"remotePath", json::Value(r("up.txt"))}})},
  };
  const std::pair<const char*, std::string> reads[] = {
      {"sftp_open", args({{"serverId", srv}})},
      {"sftp_list", args({{"serverId", srv}, {"path", json::Value(remote.string())}})},
      {"sftp_download", args({{"serverId", srv}, {"remotePath", json::Value(r("keep.txt"))}, {"localPath", json::Value(l("down.txt"))}})},
  };
  // Without a membership the gate refuses first; with one, the changing
  // commands do.
  for (const auto& [command, body] : changes) EXPECT_TRUE(call(command, body).starts_with("err ")) << command;
  // The reads are refused here as well, which shows that it is the membership that opens them
  // later and not the credential.
  for (const auto& [command, body] : reads) EXPECT_TRUE(call(command, body).starts_with("err ")) << command;
  // This exchange fails the test when it is called: a member with write level and a usable
  // credential is to go straight to the server.
  teamnet::set_team_exchange(*app, [](const model::MemberEnrollment&, const json::Value&) -> Result<json::Value> {
    ADD_FAILURE() << "a member with its own credential asked the team host";
    return fail("unexpected");
  });
  for (const auto& [command, body] : changes)
    EXPECT_EQ(call_as_member_of_team(command, body), "err a team server's files can only be opened, listed and downloaded")
        << command;
  // One comparison covers the four changes: nothing was created or uploaded, and keep.txt was
  // neither removed nor renamed.
  EXPECT_EQ(names_in(remote), std::vector<std::string>{"keep.txt"});
  // Has to stand before the reads, which connect directly. At this point it shows that the
  // refusals came before any connection was made.
  EXPECT_EQ(state::find_session(*app, state::SessionKind::sftp, "srv-team"), nullptr);
  for (const auto& [command, body] : reads) EXPECT_TRUE(call_as_member_of_team(command, body).starts_with("ok ")) << command;
  EXPECT_EQ(morvane::testing::read_file(local / "down.txt"), "kept");
}

// The membership's answers for a server the host supplied, decided on their
// own (the gate repeats some of them before a command runs).
TEST_F(Sftp, TeamFileDecisionFollowsTheMembership) {
  // A fixed clock makes the expiry rows exact. The lambda captures nothing, so the unary plus can
  // turn it into the plain function pointer form.
  static constexpr auto kNow = [] { return SysTime(std::chrono::seconds(1900000000)); };
  set_clock_for_testing(+kNow);
  // Formatted from the same fixed clock, so that one row can let the snapshot expire at precisely
  // the current instant.
  const std::string now_text = format_rfc3339(kNow());
  add_user("u-dana", "Dana", "member");
  {
    // The three servers differ in one point each. The first has an SSH access whose credential is
    // stored, the second has that credential on an RDP access, and the third names a credential
    // that isn't in the vault. Only the first leaves the member a direct way in.
    auto store = app->store.lock();
    store->auths.push_back(model::Authentication{.id = "auth-team", .name = "team", .kind = "password", .fromQuorvel = true});
    store->servers.push_back(model::Server{.id = "srv-own-cred",
                                           .access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-team"}},
                                           .fromQuorvel = true});
    store->servers.push_back(model::Server{.id = "srv-rdp-cred",
                                           .access = {model::AccessMethod{.protocol = "rdp", .port = 3389, .authId = "auth-team"}},
                                           .fromQuorvel = true});
    store->servers.push_back(model::Server{.id = "srv-no-cred",
                                           .access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-gone"}},
                                           .fromQuorvel = true});
  }
  const std::string not_granted = "file access is not granted for this team server";
  const std::string expired = "the team server snapshot has expired; synchronize with the administrator";
  const std::string offline_write = "this offline team file has no usable file credentials; import an updated file from the administrator";
  const std::string offline_read = "file browsing is unavailable in an offline team file; connect to the team server";
  // A row starts from a membership that is valid at read level, applies one change and names the
  // outcome. "direct" means that the member connects on its own, "host" that the request has to go
  // through the team host, and other texts are the expected refusal.
  struct Case {
    std::string name;
    // Receives the prepared membership and alters it in place; rows that test the unchanged one
    // leave it empty. The rows with a blank owner show the fallback to the user name, compared
    // without case: "dANA" matches the account named "Dana". That fallback also needs a device id
    // and isn't open to an offline file.
    std::function<void(model::MemberEnrollment&)> change;
    std::string server;
    std::string outcome;  // "direct", "host" or the refusal
    // The default lets rows leave the user out; just the row about the dana account signs in as
    // somebody else.
    std::string user = "u-admin";
  } cases[] = {
      {"own server while a member", {}, "srv-a", "direct"},
      {"unknown server", {}, "srv-x", "server not found"},
      {"read level goes through the host", {}, "srv-no-cred", "host"},
      {"read level with a credential still goes through the host", {}, "srv-own-cred", "host"},
      {"another owner", [](auto& e) { e.ownerUserId = "u-dana"; }, "srv-no-cred", not_granted},
      {"blank owner: the name ignoring case", [](auto& e) { e.ownerUserId = " "; e.username = "ADMIN"; }, "srv-no-cred", "host"},
      {"blank owner: another name", [](auto& e) { e.ownerUserId = " "; e.username = "dana"; }, "srv-no-cred", not_granted},
      {"blank owner: the dana account", [](auto& e) { e.ownerUserId = ""; e.username = "dANA"; }, "srv-no-cred", "host", "u-dana"},
      {"blank owner: no device", [](auto& e) { e.ownerUserId = ""; e.username = "admin"; e.deviceId.clear(); }, "srv-no-cred", not_granted},
      {"blank owner: offline file", [](auto& e) { e.ownerUserId = ""; e.username = "admin"; e.offlineFile = true; }, "srv-no-cred", not_granted},
      {"no files feature", [](auto& e) { e.features = {model::TeamFeature::metrics}; }, "srv-no-cred", not_granted},
      {"unknown level", [](auto& e) { e.accessLevel = "Write"; }, "srv-no-cred", not_granted},
      {"empty level", [](auto& e) { e.accessLevel.clear(); }, "srv-no-cred", not_granted},
      {"expires this instant", [&](auto& e) { e.snapshotExpiresAt = now_text; }, "srv-no-cred", expired},
      {"expired", [](auto& e) { e.snapshotExpiresAt = "2020-01-01T00:00:00Z"; }, "srv-no-cred", expired},
      {"unreadable expiry", [](auto& e) { e.snapshotExpiresAt = "soon"; }, "srv-no-cred", expired},
      {"write with a vault credential", [](auto& e) { e.accessLevel = "write"; }, "srv-own-cred", "direct"},
      {"write with a vault credential, offline", [](auto& e) { e.accessLevel = "write"; e.offlineFile = true; }, "srv-own-cred", "direct"},
      {"write, credential only for RDP", [](auto& e) { e.accessLevel = "write"; }, "srv-rdp-cred", "host"},
      {"write without a credential", [](auto& e) { e.accessLevel = "write"; }, "srv-no-cred", "host"},
      {"write without a credential, offline", [](auto& e) { e.accessLevel = "write"; e.offlineFile = true; }, "srv-no-cred", offline_write},
      {"read, offline", [](auto& e) { e.offlineFile = true; }, "srv-own-cred", offline_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = app->store.lock();
      auto& e = store->enrollment;
      // Starting from an empty membership in each round keeps the change of one row out of the
      // next.
      e = {};
      e.host = "team.example";
      e.port = 7443;
      e.certFingerprint = std::string(64, 'a');
      e.username = "admin";
      e.ownerUserId = "u-admin";
      e.deviceId = "dev-1";
      e.accessLevel = "read";
      e.features = {model::TeamFeature::metrics, model::TeamFeature::files};
      // One second ahead of the fixed clock is still valid, while the row that expires at the very
      // instant is refused: the expiry time itself no longer counts as valid.
      e.snapshotExpiresAt = format_rfc3339(kNow() + std::chrono::seconds(1));
      if (c.change) c.change(e);
    }
    // Comes after the block, so the store lock is free again when the user is switched and the
    // decision is made.
    sign_in(c.user);
    auto decided = check_team_file_access(*app, c.server);
    if (c.outcome == "direct" || c.outcome == "host") {
      ASSERT_TRUE(decided) << decided.error();
      // The decision is an optional inside a result: an error refuses, an empty optional means
      // direct access, and a filled one carries the membership that leads to the host.
      EXPECT_EQ(decided->has_value(), c.outcome == "host");
      // The route has to carry address, port and certificate fingerprint together, because these
      // are what the exchange connects to and checks.
      if (*decided) {
        EXPECT_EQ((*decided)->host, "team.example");
        EXPECT_EQ((*decided)->port, 7443);
        EXPECT_EQ((*decided)->certFingerprint, std::string(64, 'a'));
      }
    } else {
      ASSERT_FALSE(decided);
      EXPECT_EQ(decided.error(), c.outcome);
    }
  }
  // Two different ways to have no usable account: nobody signed in, and a signed-in id that the
  // store doesn't know. They get different texts.
  app->signed_in_user.lock()->reset();
  EXPECT_EQ(check_team_file_access(*app, "srv-no-cred").error(), "sign in to continue");
  sign_in("u-gone");
  EXPECT_EQ(check_team_file_access(*app, "srv-no-cred").error(), "session account no longer exists");
}

// A member browsing and downloading a team server through its host: here the
// host is a second installation in this process that reaches the real sshd,
// and the exchange carries each request straight to its file service.
class TeamFiles : public Sftp {
 protected:
  void SetUp() override {
    Sftp::SetUp();
    if (HasFatalFailure()) return;
    // The host has its own data folder and store, so a change on one side is seen by the other
    // only if it travels through the exchange.
    host = std::make_unique<state::AppState>(host_dir.path(), store::load_store(host_dir.path()), 2);
    ssh::state_of(*host).known_hosts_path = host_dir / "known-hosts.json";
    {
      // Copies the credentials and the working server into the host's store under the id the
      // member will ask for. The host can therefore reach the real server while the member can't.
      auto store = host->store.lock();
      auto mine = app->store.read();
      store->auths = mine->auths;
      store->servers.push_back(mine->servers.front());
      store->servers.back().id = "srv-team";
    }
    {
      // The access entry names no credential, and together with the read level set below that
      // sends file requests through the host.
      auto store = app->store.lock();
      // The member has no way of its own into the server.
      store->servers.push_back(model::Server{.id = "srv-team", .name = "Team", .host = "127.0.0.1",
                                             .access = {model::AccessMethod{.protocol = "ssh", .port = 22}},
                                             .fromQuorvel = true});
      auto& e = store->enrollment;
      e.host = "team.example";
      e.port = 7443;
      e.certFingerprint = std::string(64, 'b');
      e.username = "admin";
      e.ownerUserId = "u-admin";
      e.deviceId = "dev-1";
      e.accessLevel = "read";
      e.features = {model::TeamFeature::files};
      e.snapshotExpiresAt = "2200-01-01T00:00:00Z";
    }
    // The token is kept apart from the membership, as a secret. It is read from there when a
    // request is put together, so the tests can see it in what was sent.
    ASSERT_TRUE(store::set_secret("quorvel:member-token", "tok-1"));
    // Carries a member's request to the host within the process. It records request and route
    // first, so refused and prepared answers are counted as well, then gives the prepared answer
    // if one is set, and asks the host's file service otherwise.
    teamnet::set_team_exchange(*app, [this](const model::MemberEnrollment& to, const json::Value& request) -> Result<json::Value> {
      sent.push_back(request);
      routes.push_back(to);
      if (canned) return *canned;
      const std::string op = request.find("op")->as_string();
      // Whatever is neither an open nor a list counts as a download, the third operation the tests
      // send.
      const auto kind = op == "file-open" ? TeamFileKind::open : op == "file-list" ? TeamFileKind::list : TeamFileKind::download;
      // An open carries no path, so the pointer can be null and an empty path takes its place.
      const json::Value* path = request.find("path");
      auto answer = team_host_sftp_request(*host, kind, request.find("serverId")->as_string(),
                                           path ? path->as_string() : std::string());
      // The reason the file service gave stays on the host's side; the member gets one general
      // sentence. The tests below expect exactly this text.
      if (!answer) return reply_text(R"({"ok":false,"error":"file access could not be completed by the Quorvel"})");
      // The service's answer holds just the payload. The member's side looks for this flag before
      // it reads anything else.
      answer->set("ok", true);
      return *answer;
    });
  }
  void TearDown() override {
    // The host goes first, while the SSH server that its connections lead to is still running.
    host.reset();
    Sftp::TearDown();
  }
  // Takes the parsed value without a check, so the text has to be valid JSON; malformed replies
  // are tested for their content, not their syntax.
  static json::Value reply_text(std::string_view text) { return *json::parse(text); }
  std::string team_call(const std::string& name, std::initializer_list<std::pair<std::string, json::Value>> more) {
    json::Value o = json::Value::object();
    o.set("serverId", "srv-team");
    for (auto& [k, v] : more) o.set(k, v);
    return call(name, json::to_text(o));
  }

  // Declared before `host` and so destroyed after it, which keeps the data folder in place for as
  // long as the host exists.
  morvane::testing::TempDir host_dir;
  std::unique_ptr<state::AppState> host;
  // Grows with each exchange, so its size tells whether a command asked the host at all.
  std::vector<json::Value> sent;
  std::vector<model::MemberEnrollment> routes;
  // Two layers with different meanings: an empty optional lets the host answer, while a set one is
  // the outcome itself, either a reply or a failure of the exchange.
  std::optional<Result<json::Value>> canned;
};

// Takes a member through opening, listing and downloading by way of the host, then looks at what
// was sent, to which address, and that no direct session was opened.
TEST_F(TeamFiles, OpenListAndDownloadGoThroughTheHost) {
  remote_file("a.txt", "alpha");
  remote_dir("sub");
  auto home = call("sftp_open", R"({"serverId":"srv-team"})");
  EXPECT_TRUE(home.starts_with("ok \"" + env.at("HOME"))) << home;

  auto listed = team_call("sftp_list", {{"path", json::Value(remote.string())}});
  ASSERT_TRUE(listed.starts_with("ok ")) << listed;
  auto entries = json::from_text<std::vector<FsEntry>>(listed.substr(3));
  ASSERT_TRUE(entries) << entries.error();
  // Keyed by name because the order of a listing isn't part of what is promised here.
  std::map<std::string, FsEntry> by_name;
  for (auto& e : *entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["a.txt"].size, 5u);
  EXPECT_EQ(by_name["a.txt"].path, r("a.txt"));
  EXPECT_TRUE(by_name["sub"].isDir);

  // The same download is repeated while the remote content changes, so the content of the local
  // file tells which call really wrote it.
  auto down = [&](bool replace) {
    return team_call("sftp_download", {{"remotePath", json::Value(r("a.txt"))},
                                       {"localPath", json::Value(l("a.txt"))},
                                       {"replaceExisting", json::Value(replace)}});
  };
  EXPECT_EQ(down(false), "ok null");
  EXPECT_EQ(morvane::testing::read_file(local / "a.txt"), "alpha");
  remote_file("a.txt", "changed");
  EXPECT_EQ(down(false), "err " + l("a.txt") + " already exists; choose Replace to overwrite it");
  EXPECT_EQ(morvane::testing::read_file(local / "a.txt"), "alpha");
  EXPECT_EQ(down(true), "ok null");
  EXPECT_EQ(morvane::testing::read_file(local / "a.txt"), "changed");
  // Counts after a success, a refusal and a replacement, so none of the three ways out leaves a
  // temporary file.
  EXPECT_EQ(leftovers(local), 0u);

  // What travelled, and where to; the member opened no session of its own.
  ASSERT_EQ(sent.size(), 5u);
  // The five requests are one open, one list and three downloads; the download that was refused
  // for the existing local file had still asked the host. The comparisons are exact, so an
  // additional member in a request would show up.
  EXPECT_EQ(json::write(sent[0]), R"({"op":"file-open","serverId":"srv-team","token":"tok-1"})");
  EXPECT_EQ(json::write(sent[1]), R"({"op":"file-list","path":")" + remote.string() + R"(","serverId":"srv-team","token":"tok-1"})");
  EXPECT_EQ(json::write(sent[2]), R"({"op":"file-download","path":")" + r("a.txt") + R"(","serverId":"srv-team","token":"tok-1"})");
  // Each request went by the stored address and fingerprint, including the ones whose download was
  // refused.
  for (const auto& to : routes) {
    EXPECT_EQ(to.host, "team.example");
    EXPECT_EQ(to.port, 7443);
    EXPECT_EQ(to.certFingerprint, std::string(64, 'b'));
  }
  EXPECT_EQ(state::find_session(*app, state::SessionKind::sftp, "srv-team"), nullptr);

  // The host's refusal is the member's answer, word for word.
  EXPECT_EQ(team_call("sftp_list", {{"path", json::Value("/etc")}}), "err file access could not be completed by the Quorvel");
  // Without its token the membership cannot ask at all.
  ASSERT_TRUE(store::delete_secret("quorvel:member-token"));
  // The count must not move below: without a token the command is refused before anything is
  // handed to the exchange.
  const auto before = sent.size();
  EXPECT_EQ(call("sftp_open", R"({"serverId":"srv-team"})"), "err this team membership is no longer available; join again");
  EXPECT_EQ(sent.size(), before);
}

// Feeds prepared replies to the member's side and checks that a reply of the wrong shape is
// refused and that a download leaves a file exactly when it succeeds.
TEST_F(TeamFiles, BadRepliesAreRefusedAndLeaveNothingBehind) {
  // Exactly 4 MiB. One row sends this much and is accepted, and another adds a single byte and is
  // refused, so the limit is inclusive.
  const std::string limit(4194304, 'x');
  struct Case {
    std::string command;  // open, list or download
    // For the home, null or a list counts as missing. Listing entries may be objects or arrays but
    // need the full six fields, and an entry's name has to be a single file name; the position in
    // that refusal counts from zero.
    std::optional<std::string> reply;  // none: the exchange fails
    // A text ending in a colon and a blank is compared as a prefix, because the decoder's own
    // words follow it; the others have to match whole.
    std::string answer;
    // File data has to be strict base64. "YWJjZA==" gives "abcd", but the same text without its
    // padding is refused. So is "YWJjZB==", since B is 1 and sets a bit that belongs to no byte.
    // Blanks and the URL alphabet are refused too. An empty text is valid and saves an empty file.
    std::string saved = {};  // what a download that succeeds leaves on the disk
  } cases[] = {
      {"open", R"({"ok":true})", "err the team server returned no home directory"},
      {"open", R"({"ok":true,"home":null})", "err the team server returned no home directory"},
      {"open", R"({"ok":true,"home":["/root"]})", "err the team server returned no home directory"},
      {"open", R"({"ok":true,"home":"/srv/x","extra":1})", R"(ok "/srv/x")"},
      {"open", R"({"ok":false,"error":"not authorised for that server"})", "err not authorised for that server"},
      {"open", R"({"ok":"true","home":"/srv"})", "err the Quorvel refused the request"},
      {"open", std::nullopt, "err could not reach team.example:7443: Connection refused"},
      {"list", R"({"ok":true})", "err the team server returned no directory entries"},
      {"list", R"({"ok":true,"entries":[]})", "ok []"},
      {"list", R"({"ok":true,"entries":[["a","/a",false,false,1,2]]})",
       R"(ok [{"name":"a","path":"/a","isDir":false,"isSymlink":false,"size":1,"modified":2}])"},
      {"list", R"({"ok":true,"entries":null})", "err team file list could not be read: "},
      {"list", R"({"ok":true,"entries":{"name":"a"}})", "err team file list could not be read: "},
      {"list", R"({"ok":true,"entries":[null]})", "err team file list could not be read: "},
      {"list", R"({"ok":true,"entries":[{"name":"a","path":"/a","isDir":false,"isSymlink":false,"size":1}]})",
       "err team file list could not be read: "},
      {"list", R"({"ok":true,"entries":[["a","/a",false,false,1]]})", "err team file list could not be read: "},
      {"list", R"({"ok":true,"entries":[{"name":"a","path":"/a","isDir":false,"isSymlink":false,"size":-1,"modified":0}]})",
       "err team file list could not be read: "},
      {"list", R"({"ok":true,"entries":[{"name":"a","path":"/a","isDir":"no","isSymlink":false,"size":1,"modified":0}]})",
       "err team file list could not be read: "},
      // The page names a download after its entry.
      {"list", R"({"ok":true,"entries":[["ok","/ok",false,false,1,2],["../../.profile","/x",false,false,1,2]]})",
       "err team file list could not be read: entry 1 has a name that is not a single file name"},
      {"list", R"({"ok":true,"entries":[["a/b","/x",false,false,1,2]]})",
       "err team file list could not be read: entry 0 has a name that is not a single file name"},
      {"list", R"({"ok":true,"entries":[["..","/x",true,false,1,2]]})",
       "err team file list could not be read: entry 0 has a name that is not a single file name"},
      {"list", R"({"ok":true,"entries":[["","/x",false,false,1,2]]})",
       "err team file list could not be read: entry 0 has a name that is not a single file name"},
      {"list", R"({"ok":true,"entries":[["a\u0000b","/x",false,false,1,2]]})",
       "err team file list could not be read: entry 0 has a name that is not a single file name"},
      {"download", R"({"ok":true,"name":"a.txt"})", "err the team server returned no file data"},
      {"download", R"({"ok":true,"bytes":12})", "err the team server returned no file data"},
      {"download", R"({"ok":true,"bytes":"YWJj"})", "ok null", "abc"},
      {"download", R"({"ok":true,"bytes":""})", "ok null"},
      {"download", R"({"ok":true,"bytes":"YWJjZA"})", "err the team server returned invalid file data"},
      {"download", R"({"ok":true,"bytes":"YWJjZA=="})", "ok null", "abcd"},
      {"download", R"({"ok":true,"bytes":"YW Jj"})", "err the team server returned invalid file data"},
      {"download", R"({"ok":true,"bytes":"YWJj-_=="})", "err the team server returned invalid file data"},
      {"download", R"({"ok":true,"bytes":"YWJjZB=="})", "err the team server returned invalid file data"},
      {"download", R"({"ok":true,"bytes":")" + base64_encode(limit) + R"("})", "ok null", limit},
      {"download", R"({"ok":true,"bytes":")" + base64_encode(limit + "y") + R"("})", "err team file downloads are limited to 4 MiB"},
      {"download", R"({"ok":false,"error":"file exceeds the 4 MiB team download limit"})",
       "err file exceeds the 4 MiB team download limit"},
      {"download", std::nullopt, "err could not reach team.example:7443: Connection refused"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The reply is cut for the trace because the largest ones run to more than five million
    // characters.
    SCOPED_TRACE(c.command + " " + (c.reply ? c.reply->substr(0, 120) : "exchange fails"));
    if (c.reply)
      canned = reply_text(*c.reply);
    else
      canned = Result<json::Value>(fail("could not reach team.example:7443: Connection refused"));
    // A fresh name per row, so a file saved by one row can't make a later one fail as already
    // existing.
    const std::string target = "down-" + std::to_string(n++) + ".bin";
    std::string answer;
    if (c.command == "open")
      answer = call("sftp_open", R"({"serverId":"srv-team"})");
    else if (c.command == "list")
      answer = team_call("sftp_list", {{"path", json::Value(remote.string())}});
    else
      answer = team_call("sftp_download", {{"remotePath", json::Value(r("f"))}, {"localPath", json::Value(l(target))}});
    if (c.answer.ends_with(": "))
      EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    else
      EXPECT_EQ(answer, c.answer);
    if (c.command == "download") {
      // Ties the file to the answer in both directions: a refused reply leaves no file, not even
      // an empty or partial one.
      EXPECT_EQ(fs::exists(local / target), answer == "ok null");
      if (answer == "ok null") {
        EXPECT_EQ(morvane::testing::read_file(local / target), c.saved);
      }
    }
  }
  EXPECT_EQ(leftovers(local), 0u);
}

// The same road over the real team connection: a team host of this process
// (its own application and data folder) listens on loopback, and the
// member's requests reach it through the pinned exchange.
TEST_F(TeamFiles, TheRealHostAnswersOverThePinnedConnection) {
  // Takes the fixture's exchange away again, so the requests travel over the real connection set
  // up below.
  teamnet::set_team_exchange(*app, nullptr);
  // A new identity drops every enrolled device: it comes first.
  auto identity = teamnet::load_team_tls_identity(*host);
  ASSERT_TRUE(identity) << identity.error();
  // The host knows the member under its own user id, different from the one the member is signed
  // in with locally; the token and the device entry connect the two.
  const std::string member_user = "u-host-dana";
  const std::string token = teamnet::issue_member_token();
  {
    // The host gets a second server that this user has no grant for. It exists and works, so a
    // refusal for it can only come from the grant.
    auto store = host->store.lock();
    store->users.push_back(model::User{.id = member_user, .username = "dana", .role = "member"});
    store->servers.push_back(store->servers.front());
    store->servers.back().id = "srv-other";
    store->user_access.push_back(model::UserAccess{
        .userId = member_user, .serverIds = {"srv-team"}, .level = "read", .features = {model::TeamFeature::files}});
    // The host stores the hash of the token, not the token, and the member sends the token itself.
    // The device id is the one in the member's enrollment.
    store->member_devices.push_back(model::MemberDevice{
        .id = "dev-1", .userId = member_user, .name = "laptop", .enrolledAt = "2026-01-01T00:00:00Z",
        .tokenHash = teamnet::hash_member_token(token)});
  }
  // The member has to know this server as well; otherwise the request would end locally with
  // "server not found" and the host's own check would go untested.
  app->store.lock()->servers.push_back(model::Server{.id = "srv-other", .access = {model::AccessMethod{.protocol = "ssh", .port = 22}}, .fromQuorvel = true});
  ASSERT_TRUE(store::set_secret("quorvel:member-token", token));
  auto ctx = std::make_shared<teamnet::TeamHostContext>(teamnet::make_team_host_context(*host));
  ctx->tls = *teamnet::build_team_server_tls_config(identity->certificate, identity->private_key);
  // The cast passes the operation on by number, so FileOp and TeamFileKind have to list their
  // operations with the same values. Reordering one of them alone would turn, say, a list into a
  // download.
  ctx->file_provider = [this](teamnet::FileOp op, const std::string& id, const std::string& path) {
    return team_host_sftp_request(*host, static_cast<TeamFileKind>(op), id, path);
  };
  // Port 0 lets the system choose a free port, and the call returns the one it got. The enrollment
  // is pointed at it further down.
  auto port = teamnet::start_team_listener(ctx, 0);
  ASSERT_TRUE(port) << port.error();
  // Stops the listener on each way out of the test, including a failed ASSERT. Being declared
  // after the context, it runs before that is released.
  struct StopHost {
    state::AppState& host;
    ~StopHost() { teamnet::stop_team_server(host); }
  } stop_host{*host};
  {
    // Address, port and fingerprint have to be replaced together: the connection is accepted only
    // from a host that presents the pinned certificate.
    auto store = app->store.lock();
    store->enrollment.host = "127.0.0.1";
    store->enrollment.port = *port;
    store->enrollment.certFingerprint = identity->fingerprint;
  }

  remote_file("b.txt", "bravo");
  EXPECT_TRUE(call("sftp_open", R"({"serverId":"srv-team"})").starts_with("ok \"" + env.at("HOME")));
  auto listed = team_call("sftp_list", {{"path", json::Value(remote.string())}});
  // Thirteen characters reach just past the opening quote of the first name. That is enough to
  // show a list with at least one entry, and the download below checks the content.
  EXPECT_EQ(listed.substr(0, 13), R"(ok [{"name":")") << listed;
  EXPECT_EQ(team_call("sftp_download", {{"remotePath", json::Value(r("b.txt"))}, {"localPath", json::Value(l("b.txt"))}}),
            "ok null");
  EXPECT_EQ(morvane::testing::read_file(local / "b.txt"), "bravo");
  EXPECT_EQ(state::find_session(*app, state::SessionKind::sftp, "srv-team"), nullptr);

  // The host's refusals arrive word for word.
  EXPECT_EQ(team_call("sftp_list", {{"path", json::Value("/etc")}}), "err file access could not be completed by the Quorvel");
  // This refusal names its reason, unlike the general sentence for failed file access: the grant
  // is checked before the file service is asked.
  EXPECT_EQ(call("sftp_open", R"({"serverId":"srv-other"})"), "err not authorised for that server");
  // A host that presents another certificate is refused before any request.
  const std::string other(64, 'e');
  // Changing the member's pin has the same effect as a host with another certificate and needs no
  // second identity.
  app->store.lock()->enrollment.certFingerprint = other;
  EXPECT_EQ(call("sftp_open", R"({"serverId":"srv-team"})"),
            "err unexpected error: the Quorvel presented a different certificate (" + identity->fingerprint +
                " instead of " + other + ") — refusing to connect");
  // Puts the right pin back; with the wrong one the request below would end at the certificate and
  // never learn of the revocation.
  app->store.lock()->enrollment.certFingerprint = identity->fingerprint;
  // A revoked device is told so, and the team's server is gone from here.
  {
    // Revokes the device in the host's store while the listener is running, so the next request
    // has to notice it without a restart.
    auto store = host->store.lock();
    ASSERT_EQ(store->member_devices.size(), 1u);
    store->member_devices.back().revoked = true;
  }
  EXPECT_EQ(call("sftp_open", R"({"serverId":"srv-team"})"),
            "err The Quorvel at 127.0.0.1 revoked this device: the servers and credentials it supplied were removed "
            "from this machine.");
  // The call before this one removed what the host had supplied, so the second attempt finds no
  // such server in the local store and ends there.
  EXPECT_EQ(call("sftp_open", R"({"serverId":"srv-team"})"), "err server not found");
}

// Puts one entry of each kind into a folder and checks how it is reported, then how entry paths
// are built from the folder path that was asked for.
TEST_F(Sftp, ListingReportsKindsSizesTimesAndJoinsPaths) {
  remote_file("a.txt", "hello");
  ::utimensat(AT_FDCWD, r("a.txt").c_str(), std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1700000000, 0}}.data(), 0);
  remote_dir("sub");
  fs::create_directory_symlink(remote / "sub", remote / "link");
  ::lchown(r("link").c_str(), uid, gid);
  ASSERT_EQ(::mkfifo(r("pipe").c_str(), 0644), 0);
  // A socket's type bits include 040000; it is still no folder.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroing the structure also provides the NUL that ends the path, since the copy below brings
  // none along.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = r("sock");
  // A socket path has a small fixed limit. The strict comparison leaves room for the final NUL,
  // and a long home path fails here with a clear message instead of overrunning the field.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  // Binding creates the entry in the folder, and it stays there when the socket is closed, so the
  // listing still sees it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  std::map<std::string, FsEntry> by_name;
  for (auto& e : list(remote.string())) by_name[e.name] = e;
  // The five entries made above and nothing else; "." and "..", which the protocol can deliver,
  // have been left out.
  ASSERT_EQ(by_name.size(), 5u);
  EXPECT_FALSE(by_name.contains(".") || by_name.contains(".."));
  struct Case {
    std::string name;
    bool dir, link;
  } cases[] = {{"a.txt", false, false}, {"sub", true, false}, {"link", false, true},
               {"pipe", false, false},  {"sock", false, false}};
  // The link leads to a folder but is reported as a link and not as a folder, so entries are
  // described as they are and not by their targets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(by_name[c.name].isDir, c.dir);
    EXPECT_EQ(by_name[c.name].isSymlink, c.link);
    EXPECT_EQ(by_name[c.name].path, r(c.name));
  }
  EXPECT_EQ(by_name["a.txt"].size, 5u);
  // Matches the modification time set above, in whole seconds. The access time was left alone, so
  // mixing up the two would be noticed.
  EXPECT_EQ(by_name["a.txt"].modified, 1700000000u);

  // Paths are joined with one slash, whatever the folder looked like.
  EXPECT_EQ(list(remote.string() + "/")[0].path.find("//"), std::string::npos);
  // Has to come before the next line, which puts a file into this folder.
  EXPECT_TRUE(list(r("sub")).empty());
  remote_file("sub/x", "");
  // A relative path is taken from the login's home, the parent of the test folder. The entry's
  // path stays relative too: it is the requested path plus the name and not a resolved one.
  auto rel = list(remote.filename().string() + "/sub");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].path, remote.filename().string() + "/sub/x");

  auto missing = call("sftp_list", args({{"serverId", json::Value("srv-a")}, {"path", json::Value(r("nope"))}}));
  // The failure is named twice, once as the protocol's status and once as the server's message,
  // which happen to read the same here.
  EXPECT_EQ(missing, "err could not read " + r("nope") + ": No such file: No such file");
  EXPECT_TRUE(cached()) << "a refused request keeps the session";
}

// Runs creating, renaming and removing as one sequence, and checks at the end that a folder with
// content and the file in it came through untouched.
TEST_F(Sftp, RemoteChangesNeverTouchMoreThanTheNamedEntry) {
  remote_file("a.txt", "a");
  remote_dir("d");
  remote_file("d/inner", "i");
  // The rows build on one another, so their order matters: "new" is created, refused a second
  // time, becomes "renamed" and is then removed, while a.txt remains as the occupied target until
  // the last row.
  struct Case {
    std::string command;
    // A null replaceExisting counts as not given, whereas a text in its place is refused by the
    // decoding. Renaming a file to its own name succeeds without change, although that target
    // exists.
    std::vector<std::pair<std::string, json::Value>> members;
    std::string answer;
    std::string saved = {};  // what a download that succeeds leaves on the disk
  } cases[] = {
      {"sftp_mkdir", {{"path", json::Value(r("new"))}}, "ok null"},
      {"sftp_mkdir", {{"path", json::Value(r("new"))}}, "err could not prepare " + r("new") + ": Failure: Failure"},
      {"sftp_mkdir", {{"path", json::Value(r("no/parent"))}},
       "err could not prepare " + r("no/parent") + ": No such file: No such file"},
      {"sftp_rename", {{"from", json::Value(r("a.txt"))}, {"to", json::Value(r("a.txt"))}}, "ok null"},
      {"sftp_rename", {{"from", json::Value(r("new"))}, {"to", json::Value(r("a.txt"))}},
       "err " + r("a.txt") + " already exists; choose a new name or explicitly select Replace"},
      {"sftp_rename",
       {{"from", json::Value(r("new"))}, {"to", json::Value(r("a.txt"))}, {"replaceExisting", json::Value(true)}},
       "err " + r("a.txt") +
           " already exists as a file; this SFTP server does not expose an atomic replace operation, so the "
           "original was left untouched. Choose a new name."},
      {"sftp_rename",
       {{"from", json::Value(r("a.txt"))}, {"to", json::Value(r("d"))}, {"replaceExisting", json::Value(true)}},
       "err " + r("d") +
           " already exists as a directory; this SFTP server does not expose an atomic replace operation, so "
           "the original was left untouched. Choose a new name."},
      {"sftp_rename", {{"from", json::Value(r("new"))}, {"to", json::Value(r("renamed"))}, {"replaceExisting", json::Value()}},
       "ok null"},
      {"sftp_rename", {{"from", json::Value(r("a.txt"))}, {"to", json::Value(r("x"))}, {"replaceExisting", json::Value("yes")}},
       ""},  // refused by the decoding: any "invalid args" text
      {"sftp_remove", {{"path", json::Value(r("d"))}, {"isDir", json::Value(true)}},
       "err could not delete " + r("d") + ": Failure: Failure"},
      {"sftp_remove", {{"path", json::Value(r("d"))}, {"isDir", json::Value(false)}},
       "err could not delete " + r("d") + ": Failure: Failure"},
      {"sftp_remove", {{"path", json::Value(r("d"))}}, ""},
      {"sftp_remove", {{"path", json::Value(r("renamed"))}, {"isDir", json::Value(true)}}, "ok null"},
      {"sftp_remove", {{"path", json::Value(r("a.txt"))}, {"isDir", json::Value(false)}}, "ok null"},
  };
  for (const auto& c : cases) {
    json::Value o = json::Value::object();
    o.set("serverId", json::Value("srv-a"));
    for (auto& [k, v] : c.members) o.set(k, v);
    auto got = call(c.command, json::to_text(o));
    SCOPED_TRACE(c.command + " " + json::to_text(o));
    // An empty expectation stands for a request that can't be decoded. The exact words belong to
    // the decoder, so just their common part is looked for.
    if (c.answer.empty())
      EXPECT_TRUE(got.starts_with("err ") && got.find("invalid args") != std::string::npos) << got;
    else
      EXPECT_EQ(got, c.answer);
  }
  // The folder d survived a removal as a folder and one as a file, since it wasn't empty: a remote
  // removal isn't recursive.
  EXPECT_EQ(names_in(remote), (std::vector<std::string>{"d"}));
  EXPECT_EQ(names_in(remote / "d"), (std::vector<std::string>{"inner"}));
}

// Covers the size limit in both directions, the handling of existing targets on both sides, and
// the cleanup of temporary files after refusals.
TEST_F(Sftp, TransfersStopAtTheLimitAndNeverOverwriteSilently) {
  write_pattern(local / "max.bin", kTransferLimit);
  // One byte above the limit is the smallest size that has to be refused, and so the sharpest
  // check of the comparison.
  write_pattern(local / "over.bin", kTransferLimit + 1);

  // Exactly the limit goes both ways, byte for byte.
  EXPECT_EQ(upload(l("max.bin"), r("max.bin")), "ok null");
  EXPECT_TRUE(same_bytes(local / "max.bin", remote / "max.bin"));
  EXPECT_EQ(download(r("max.bin"), l("back.bin")), "ok null");
  EXPECT_TRUE(same_bytes(local / "max.bin", local / "back.bin"));

  // One byte more is refused: the upload before anything is made remotely,
  // the download once the byte arrived, leaving nothing behind.
  EXPECT_EQ(upload(l("over.bin"), r("over.bin")), "err SFTP transfers are limited to 64 MiB per file");
  // Written straight to the disk, because the upload of this size was just refused and the
  // download needs such a file on the server.
  write_pattern(remote / "over.bin", kTransferLimit + 1);
  give(remote / "over.bin");
  EXPECT_EQ(download(r("over.bin"), l("over-back.bin")), "err SFTP transfers are limited to 64 MiB per file");
  EXPECT_FALSE(fs::exists(local / "over-back.bin"));
  EXPECT_EQ(leftovers(local), 0u);

  // An existing remote target: the whole file goes to a temporary name, is
  // refused, and the temporary file is removed in the background.
  remote_file("kept.txt", "original");
  morvane::testing::write_file(local / "new.txt", "newer");
  EXPECT_EQ(upload(l("new.txt"), r("kept.txt")),
            "err " + r("kept.txt") + " already exists; choose a new name or explicitly select Replace");
  // Asking to replace doesn't help on the remote side; it just changes the explanation. The
  // original content is checked next.
  EXPECT_TRUE(upload(l("new.txt"), r("kept.txt"), true).starts_with("err " + r("kept.txt") + " already exists as a file;"));
  EXPECT_EQ(morvane::testing::read_file(remote / "kept.txt"), "original");
  // The removal runs after the answer was given, so the count is polled and not read once.
  EXPECT_TRUE(morvane::testing::wait_until([&] { return leftovers(remote) == 0; })) << leftovers(remote);

  // An existing local target is replaced only when asked.
  morvane::testing::write_file(local / "here.txt", "mine");
  EXPECT_EQ(download(r("kept.txt"), l("here.txt")),
            "err " + l("here.txt") + " already exists; choose Replace to overwrite it");
  EXPECT_EQ(morvane::testing::read_file(local / "here.txt"), "mine");
  EXPECT_EQ(download(r("kept.txt"), l("here.txt"), true), "ok null");
  EXPECT_EQ(morvane::testing::read_file(local / "here.txt"), "original");
  // A folder as the local target: without Replace it counts as existing like a file, and with
  // Replace the final step fails because a file can't take the place of a folder.
  fs::create_directory(local / "adir");
  EXPECT_EQ(download(r("kept.txt"), l("adir")), "err " + l("adir") + " already exists; choose Replace to overwrite it");
  EXPECT_TRUE(download(r("kept.txt"), l("adir"), true).starts_with("err could not replace " + l("adir") + ": "));
  // Covers the two oversized and refused downloads above as well as the failed replacement: the
  // temporary file goes on each of these ways.
  EXPECT_EQ(leftovers(local), 0u);

  // Failures with their texts.
  EXPECT_EQ(download(r("kept.txt"), ""), "err file path has no parent directory");
  EXPECT_EQ(download(r("absent"), l("x")), "err could not open " + r("absent") + ": No such file: No such file");
  EXPECT_TRUE(upload(l("absent"), r("x")).starts_with("err could not read local file: "));
  // Opening a pipe for reading waits until somebody writes to it. An upload that didn't ask for a
  // regular file first would hang here instead of failing.
  ASSERT_EQ(::mkfifo(l("fifo").c_str(), 0644), 0);
  EXPECT_EQ(upload(l("fifo"), r("fifo")), "err could not read local file: not a regular file");
}

// A hostile server's names joined into the chosen folder, as a page would:
// nothing is written outside that folder, for an administrator too.
TEST_F(Sftp, DownloadsNeverLeaveTheChosenFolder) {
  remote_file("evil.txt", "evil");
  // A folder below the local one leaves something to look at outside it: a file written one or two
  // levels up would land in places this test checks.
  const fs::path chosen = local / "Downloads";
  fs::create_directory(chosen);
  const std::string unsafe = "err file path contains an unsafe component";
  const struct {
    // The name with a NUL is built with its length given, since a plain literal would end at the
    // NUL and test just "x". The row "a/b" isn't unsafe in itself; it fails because the folder "a"
    // doesn't exist.
    std::string name, answer;  // an empty answer: any refusal
  } cases[] = {
      {"../x", unsafe},
      {"..", unsafe},
      {"../../x", unsafe},
      {std::string("x\0/../../y", 10), unsafe},
      {"a/b", ""},  // no such folder below the chosen one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined as plain text with a slash, so that ".." reaches the command unchanged.
    auto got = download(r("evil.txt"), chosen.string() + "/" + c.name);
    if (c.answer.empty())
      EXPECT_TRUE(got.starts_with("err ")) << got;
    else
      EXPECT_EQ(got, c.answer);
  }
  // Two levels are checked: the folder above the chosen one holds nothing new, the chosen one is
  // empty, and the folder above both has neither "x" nor "y".
  EXPECT_EQ(names_in(local), std::vector<std::string>{"Downloads"});
  EXPECT_TRUE(names_in(chosen).empty());
  EXPECT_FALSE(fs::exists(dir / "x") || fs::exists(dir / "y"));
  // A plain name still saves.
  EXPECT_EQ(download(r("evil.txt"), (chosen / "evil.txt").string()), "ok null");
  EXPECT_EQ(morvane::testing::read_file(chosen / "evil.txt"), "evil");
}

// The temporary name has to be in the target's own folder so that the last step is a rename within
// it.
TEST_F(Sftp, RemoteTempPathSitsBesideTheTarget) {
  // The prefix is the folder part after tidying: a leading "./" goes, and repeated slashes become
  // one, so "a//b" gives "a/" and "//index.html" gives "/".
  struct Case {
    std::string target, prefix;
  } cases[] = {{"/srv/www/index.html", "/srv/www/"}, {"index.html", ""}, {"./index.html", ""},
               {"/index.html", "/"},                  {"//index.html", "/"}, {"a//b", "a/"}};
  for (const auto& c : cases) {
    auto t = remote_temp_path(c.target);
    SCOPED_TRACE(c.target + " -> " + t);
    ASSERT_TRUE(t.starts_with(c.prefix + ".mv-upload-"));
    EXPECT_TRUE(t.ends_with(".part"));
    // For "a//b" that makes 2 for the prefix, 11 for the fixed start, 36 for the generated part
    // and 5 for ".part", 54 in all.
    EXPECT_EQ(t.size(), c.prefix.size() + std::string(".mv-upload-").size() + 36 + 5);
  }
  // The same target gives a new name each time, so two uploads to one file don't write into each
  // other's temporary file.
  EXPECT_NE(remote_temp_path("a"), remote_temp_path("a"));
}

TEST_F(Sftp, DownloadFinishFallsBackWithoutHardLinks) {
  // /proc/self/fd is no place for hard links; a no-replace move is the fallback
  // where the link is refused for want of support, and an existing name still wins.
  morvane::testing::write_file(local / "t1", "one");
  // Occupies the first target, so the first call must refuse it and the second, with a free name,
  // must go through.
  morvane::testing::write_file(local / "taken", "old");
  // The refusal leaves the temporary file where it is; the second call below uses the same one.
  auto refused = finish_local_download(local / "t1", local / "taken", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), l("taken") + " already exists; choose Replace to overwrite it");
  EXPECT_EQ(morvane::testing::read_file(local / "taken"), "old");
  EXPECT_TRUE(finish_local_download(local / "t1", local / "free", false));
  // The finished download exists under its final name alone: the temporary name is gone, whichever
  // way the step was done.
  EXPECT_FALSE(fs::exists(local / "t1"));
  EXPECT_EQ(morvane::testing::read_file(local / "free"), "one");
}

// ---- the member workspace and the local commands ----------------------------

class Workspace : public accounts::testing::AccountsTest {
 protected:
  // Asking for the workspace creates it, so the tests below start with an existing and empty one
  // for "u-member".
  void SetUp() override {
    AccountsTest::SetUp();
    auto w = member_workspace_dir(dir.path(), "u-member");
    ASSERT_TRUE(w) << w.error();
    ws = *w;
  }
  fs::path ws;
};

// Checks that the account id is a single plain folder name, that a second request returns the same
// folder, and that something else in its place isn't accepted.
TEST_F(Workspace, WorkspaceIsMadeOnceAndGuardsItsNames) {
  EXPECT_TRUE(fs::is_directory(dir / "member-files" / "u-member"));
  EXPECT_EQ(*member_workspace_dir(dir.path(), "u-member"), ws);
  // The id becomes part of a path, so dots, blanks, slashes, the empty text and letters outside
  // ASCII are refused before the disk is touched.
  for (std::string bad : {"", "a.b", "a b", "a/b", "..", "ü"}) {
    auto r = member_workspace_dir(dir.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "signed-in account id is not a safe workspace name");
  }
  morvane::testing::write_file(dir / "member-files" / "u-file", "x");
  EXPECT_EQ(member_workspace_dir(dir.path(), "u-file").error(), "member workspace path is not a directory");
  // The link leads to a perfectly good workspace and is still refused; otherwise one account's
  // name could lead into the files of another.
  fs::create_directory_symlink(ws, dir / "member-files" / "u-link");
  EXPECT_EQ(member_workspace_dir(dir.path(), "u-link").error(), "member workspace cannot be a symbolic link");
}

// Checks how a path from a member is admitted: absolute, below the workspace, without "." or ".."
// and without links on the way.
TEST_F(Workspace, MemberPathsResolveOnlyInside) {
  fs::create_directory(ws / "docs");
  morvane::testing::write_file(ws / "docs" / "a.txt", "a");
  // Both links stay within the workspace, so their refusal shows that links are ruled out as such
  // and not just those that lead outside.
  fs::create_symlink(ws / "docs" / "a.txt", ws / "docs" / "link");
  fs::create_directory_symlink(ws / "docs", ws / "dirlink");
  const std::string w = ws.string();
  struct Case {
    std::string path;
    // The form decides what has to exist. `existing` needs the entry itself and accepts the
    // workspace root. `destination` needs the parent folder and a file name, while the entry may
    // be missing, and refuses the root, which can't be a target.
    PathForm form;
    // The rows also fix which check comes first: "docs/../docs/a.txt" would end up inside, but is
    // refused for its component before anything is resolved.
    std::string answer;  // the resolved path, or "!" and the failure
  } cases[] = {
      {w, PathForm::existing, w},
      {w + "/docs/a.txt", PathForm::existing, w + "/docs/a.txt"},
      {w + "/docs/new.txt", PathForm::destination, w + "/docs/new.txt"},
      {w, PathForm::destination, "!destination is outside the member workspace"},
      {"docs/a.txt", PathForm::existing, "!file path is outside the member workspace"},
      {"/etc/passwd", PathForm::existing, "!file path is outside the member workspace"},
      {w + "/docs/../docs/a.txt", PathForm::existing, "!file path contains an unsafe component"},
      {w + "/./docs", PathForm::existing, "!file path contains an unsafe component"},
      {w + "/docs/link", PathForm::existing, "!symbolic links are not available in member workspaces"},
      {w + "/dirlink/a.txt", PathForm::existing, "!symbolic links are not available in member workspaces"},
      {w + "/dirlink/new", PathForm::destination, "!symbolic links are not available in member workspaces"},
      {w + "/docs/missing", PathForm::existing, "!could not inspect member file path: No such file or directory"},
      {w + "/gone/new.txt", PathForm::destination, "!could not inspect member file path: No such file or directory"},
      {w + "/docs/", PathForm::destination, "!file path has no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_member_path(ws, c.path, c.form);
    // The mark separates the two kinds of expectation and isn't part of the text, so it is cut off
    // before the comparison.
    if (c.answer.starts_with("!")) {
      ASSERT_FALSE(r) << r->string();
      EXPECT_EQ(r.error(), c.answer.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->string(), c.answer);
    }
  }
}

class LocalCommands : public Workspace {
 protected:
  // Prepares both kinds of user. The member's grant of the files feature on one server is what
  // makes the local commands available to it; the administrator needs none.
  void SetUp() override {
    Workspace::SetUp();
    add_user("u-admin", "admin", "admin");
    add_user("u-member", "member", "member");
    add_server("srv-1");
    app->store.lock()->user_access.push_back(
        model::UserAccess{"u-member", {"srv-1"}, "read", {model::TeamFeature::files}});
    sign_in("u-admin");
    // Lies outside the member's workspace: the administrator's playground, and at the same time a
    // path the member must be refused.
    root = dir / "disk";
    fs::create_directory(root);
  }
  // Gives the path as a finished JSON string with its quotes, so it can be put into a request or
  // compared with an answer directly.
  std::string q(const fs::path& p) { return json::to_text(p.string()); }
  fs::path root;
};

// The administrator's commands work on the whole disk, without the confinement members have. The
// rows also cover what happens with links, with existing targets and with a wrong isDir flag.
TEST_F(LocalCommands, AdministratorActsOnTheDisk) {
  morvane::testing::write_file(root / "f.txt", "12345");
  fs::create_directory(root / "sub");
  fs::create_symlink(root / "sub", root / "link");
  // A link to nothing: the cases below differ in whether they look at the link or at its missing
  // target.
  fs::create_symlink(root / "nothing", root / "broken");
  auto listed = call("local_list", R"({"path":)" + q(root) + "}");
  ASSERT_TRUE(listed.starts_with("ok [")) << listed;
  auto entries = *json::from_text<std::vector<FsEntry>>(listed.substr(3));
  std::map<std::string, FsEntry> by;
  for (auto& e : entries) by[e.name] = e;
  ASSERT_EQ(by.size(), 4u);
  EXPECT_EQ(by["f.txt"].size, 5u);
  EXPECT_EQ(by["f.txt"].path, (root / "f.txt").string());
  EXPECT_TRUE(by["sub"].isDir);
  // A folder is reported with size 0, whatever the file system says about it.
  EXPECT_EQ(by["sub"].size, 0u);
  EXPECT_TRUE(by["link"].isSymlink && !by["link"].isDir);
  EXPECT_TRUE(by["broken"].isSymlink);
  auto slash = *json::from_text<std::vector<FsEntry>>(call("local_list", R"({"path":)" + json::to_text(root.string() + "/") + "}").substr(3));
  for (auto& e : slash) EXPECT_EQ(e.path.find("//"), std::string::npos);

  // The rows build on one another: f.txt has to be refused two targets before it is moved to
  // g.txt, and g.txt is then removed. The broken link counts as an existing destination, yet
  // removing it fails, since that inspects the missing target. isDir set to true also removes a
  // plain file, while false doesn't remove a folder.
  struct Case {
    std::string command, arguments, answer;
  } cases[] = {
      {"local_mkdir", R"({"path":)" + q(root / "a/b") + "}",
       "err could not prepare " + (root / "a/b").string() + ": No such file or directory"},
      {"local_mkdir", R"({"path":)" + q(root / "sub") + "}",
       "err could not prepare " + (root / "sub").string() + ": File exists"},
      {"local_mkdir", R"({"path":)" + q(root / "made") + "}", "ok null"},
      {"local_rename", R"({"from":)" + q(root / "f.txt") + R"(,"to":)" + q(root / "broken") + "}",
       "err The destination already exists; choose a new name."},
      {"local_rename", R"({"from":)" + q(root / "f.txt") + R"(,"to":)" + q(root / "sub") + "}",
       "err The destination already exists; choose a new name."},
      {"local_rename", R"({"from":)" + q(root / "f.txt") + R"(,"to":)" + q(root / "g.txt") + "}", "ok null"},
      {"local_remove", R"({"path":)" + q(root / "broken") + R"(,"isDir":false})",
       "err could not inspect " + (root / "broken").string() + ": No such file or directory"},
      {"local_remove", R"({"path":)" + q(root / "sub") + R"(,"isDir":false})",
       "err could not delete " + (root / "sub").string() + ": Is a directory"},
      {"local_remove", R"({"path":)" + q(root / "g.txt") + R"(,"isDir":true})", "ok null"},
      {"local_remove", R"({"path":)" + q(root / "link") + R"(,"isDir":true})", "ok null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.arguments);
    EXPECT_EQ(call(c.command, c.arguments), c.answer);
  }
  EXPECT_TRUE(fs::is_symlink(root / "broken"));
  // isDir was true and the link led to this folder, so a removal that followed links would have
  // deleted the folder with it.
  EXPECT_TRUE(fs::is_directory(root / "sub")) << "only the link to it went";
  EXPECT_FALSE(fs::exists(root / "g.txt"));
}

// The same commands for a member: home is the workspace, paths outside it are refused, and the
// root itself can't be removed.
TEST_F(LocalCommands, MemberStaysInTheWorkspace) {
  sign_in("u-member");
  EXPECT_EQ(call("local_home"), "ok " + q(ws));
  fs::create_directory(ws / "d");
  morvane::testing::write_file(ws / "d" / "f", "x");
  EXPECT_EQ(call("local_remove", R"({"path":)" + q(ws) + R"(,"isDir":true})"),
            "err the member workspace root cannot be removed");
  EXPECT_EQ(call("local_list", R"({"path":)" + q(root) + "}"), "err file path is outside the member workspace");
  EXPECT_EQ(call("local_mkdir", R"({"path":)" + q(ws / "d" / "e") + "}"), "ok null");
  // Unlike the remote removal this one is recursive: at this point the folder holds the file f and
  // the folder e.
  EXPECT_EQ(call("local_remove", R"({"path":)" + q(ws / "d") + R"(,"isDir":true})"), "ok null");
  EXPECT_FALSE(fs::exists(ws / "d"));

  // A member without files on any server has no local workspace.
  add_user("u-none", "none", "member");
  // This account has no grant at all, so the refusal comes before a workspace for it is
  // considered.
  sign_in("u-none");
  EXPECT_EQ(call("local_home"), "err Files permission is required for the local workspace");
}

// The team host's file service for members: one connection per request,
// every path resolved by the server and kept within its home directory.
TEST_F(Sftp, TeamFileServiceStaysWithinTheHome) {
  // Turns both outcomes into one text. A success has no "ok " in front, so it can be parsed as
  // JSON directly.
  auto team = [&](TeamFileKind kind, const std::string& path) {
    auto r = team_host_sftp_request(*app, kind, "srv-a", path);
    return r ? json::to_text(*r) : "err " + r.error();
  };
  // The server answers with the resolved path, so the expectation has to be resolved too, in case
  // the home is reached through a link.
  const std::string home = fs::canonical(remote.parent_path()).string();
  EXPECT_EQ(team(TeamFileKind::open, ""), R"({"home":")" + home + "\"}");

  remote_dir("docs");
  remote_file("docs/a.txt", "hello");
  // A link within the home that leads outside: the rows below try to list it and to download
  // through it.
  fs::create_symlink("/etc", remote / "docs" / "out");
  ::lchown((remote / "docs" / "out").c_str(), uid, gid);
  auto listed = json::parse(team(TeamFileKind::list, r("docs")));
  ASSERT_TRUE(listed && listed->find("entries")) << team(TeamFileKind::list, r("docs"));
  // A set removes the order, which the listing doesn't promise.
  std::set<std::string> paths;
  for (const auto& e : listed->find("entries")->as_array()) paths.insert(e.find("path")->as_string());
  // The link itself is listed, since its name lies within the home. Just going through it is
  // refused, below.
  EXPECT_EQ(paths, (std::set<std::string>{r("docs/a.txt"), r("docs/out")}));
  EXPECT_EQ(team(TeamFileKind::download, r("docs/a.txt")), R"({"bytes":"aGVsbG8=","name":"a.txt"})");

  // Extra steps up do no harm, because ".." at the root stays at the root. Sixteen are enough for
  // a home of any usual depth.
  std::string up_to_root;
  for (int i = 0; i < 16; ++i) up_to_root += "../";
  // Prefix checks on the given text would let several of these pass: they start with the home and
  // leave it by a link or by "..". They fail because the path is resolved before it is compared.
  // The NUL is refused on its own, as it would cut the path short.
  struct Case {
    TeamFileKind kind;
    std::string path, error;
  } cases[] = {
      {TeamFileKind::list, "/etc", "team file browsing is limited to the server home directory"},
      {TeamFileKind::list, r("docs/out"), "team file browsing is limited to the server home directory"},
      {TeamFileKind::list, r("docs/../../.."), "team file browsing is limited to the server home directory"},
      {TeamFileKind::download, r("docs/out/hostname"), "team file downloads are limited to the server home directory"},
      // Up past the root, whatever the home's depth.
      {TeamFileKind::download, r("docs/" + up_to_root + "etc/passwd"),
       "team file downloads are limited to the server home directory"},
      {TeamFileKind::download, r("docs/a.txt") + std::string(1, '\0') + "x", "team file paths cannot contain NUL"},
  };
  for (const auto& c : cases) EXPECT_EQ(team(c.kind, c.path), "err " + c.error) << c.path;
  // A missing file within the home gets the error of opening it and not the one about the home
  // directory, so the two causes stay distinguishable.
  EXPECT_TRUE(team(TeamFileKind::download, r("nothing")).starts_with("err could not open remote file: ")) << team(TeamFileKind::download, r("nothing"));
  EXPECT_EQ(team_host_sftp_request(*app, TeamFileKind::open, "srv-x", "").error(), "server not found");
}

// The host enforces the limit on its own side, before anything is sent. The limit counts the
// file's bytes and not the longer base64 text.
TEST_F(Sftp, TeamDownloadsStopAtFourMebibytes) {
  write_pattern(remote / "limit.bin", 4194304);
  give(remote / "limit.bin");
  // One byte above the limit, so the two files differ in size by the least possible amount and
  // must still get different answers.
  write_pattern(remote / "over.bin", 4194305);
  give(remote / "over.bin");
  auto at_limit = team_host_sftp_request(*app, TeamFileKind::download, "srv-a", r("limit.bin"));
  ASSERT_TRUE(at_limit) << at_limit.error();
  // Decoding and comparing the whole content shows that a file of exactly the limit arrives
  // complete, not merely without an error.
  EXPECT_EQ(base64_decode_strict(at_limit->find("bytes")->as_string()), morvane::testing::read_file(remote / "limit.bin"));
  auto over = team_host_sftp_request(*app, TeamFileKind::download, "srv-a", r("over.bin"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "team file downloads are limited to 4 MiB");
}

TEST_F(LocalCommands, HomeFollowsTheEnvironment) {
  struct Case {
    // A null pointer stands for a variable that isn't set, which differs from an empty one: unset
    // gives "/", while an empty value is returned as it is.
    const char* home;
    std::string answer;
  } cases[] = {{nullptr, "/"}, {"", ""}, {"/home/ann", "/home/ann"}};
  // Copied into a string, because the pointer from getenv may no longer be valid once the variable
  // is changed.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(local_home_dir(), c.answer);
  }
  // The environment belongs to the whole process, so later tests would otherwise see the last
  // row's value. The loop uses EXPECT, which doesn't return, so this line is reached after a
  // failure too.
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace morvane::sftp
