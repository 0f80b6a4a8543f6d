// The team host on loopback: a member written in Python (TLS, frames and an
// opener of the sealed snapshot of its own) and the C++ member client.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "../accounts/accounts_fixture.hpp"
#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/resident.hpp"
#include "teamnet/host.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {
namespace {

using F = model::TeamFeature;

// Fixture that runs a real TLS host on a loopback port, with metrics and file providers the tests
// control. Requests go in through ask(), the C++ client, or peer(), a separate Python process;
// tests then compare the reply and look into app's store. The host answers on threads of its own,
// so what its callbacks touch is atomic or has a mutex.
class TeamHost : public accounts::testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("u-m", "Mira", "member");
    add_user("u-admin", "admin", "admin");
    {
      // The block ends the lock before load_team_tls_identity, which works on the same store.
      auto store = app->store.lock();
      store->org.name = "Acme";
      store->servers.push_back(model::Server{.id = "srv-a", .name = "A", .host = "10.0.0.1"});
      // The starting grant: srv-a only, read level, metrics and files. Tests change this entry in
      // place to try other rights.
      store->user_access.push_back(model::UserAccess{
          .userId = "u-m", .serverIds = {"srv-a"}, .level = "read", .features = {F::metrics, F::files}});
    }
    auto identity = load_team_tls_identity(*app);
    ASSERT_TRUE(identity) << identity.error();
    pin = identity->fingerprint;
    // The context must have its TLS configuration, providers and sink before start_team_listener
    // receives it.
    ctx = std::make_shared<TeamHostContext>(make_team_host_context(*app));
    ctx->tls = *build_team_server_tls_config(identity->certificate, identity->private_key);
    ctx->metrics_provider = [this](const std::string& id) -> Result<json::Value> {
      // The text names an inner cause so that a test can see it is not passed on to the member.
      if (metrics_fail) return fail("ssh: connection refused");
      json::Value m = json::Value::object();
      m.set("serverId", id);
      return m;
    };
    ctx->file_provider = [this](FileOp op, const std::string& id, const std::string& path) -> Result<json::Value> {
      std::lock_guard l(calls_mutex);
      // A call is noted as number, server and path, for example "1 srv-a /tmp", so a test can tell
      // which requests got as far as the provider.
      file_calls.push_back(std::to_string(static_cast<int>(op)) + " " + id + " " + path);
      return file_answer;
    };
    // The real sink is copied before it is replaced, so the wrapper can count events and still
    // have them filed.
    auto sink = ctx->log_sink;
    ctx->log_sink = [this, sink](const std::string& user, const std::string& device,
                                 const std::vector<json::Value>& events, const model::UserAccess& grant) {
      logged += events.size();
      sink(user, device, events, grant);
    };
    // Port 0 lets the system choose a free port, and the listener returns the one it got.
    auto bound = start_team_listener(ctx, 0);
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
  }
  void TearDown() override {
    stop_team_server(*app);
    AccountsTest::TearDown();
  }
  // A host on a new port whose waiting connections have these bounds.
  void restart(AdmissionLimits limits) {
    // The limits are set before the listener starts. Both callers stop the running host first.
    ctx->waiting = limits;
    auto bound = start_team_listener(ctx, 0);
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
  }
  // A bare TCP connection that never begins a TLS handshake, which makes it a silent peer to the
  // host. The caller closes the descriptor.
  int raw_peer() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // A finished handshake against the right pin with no frame sent yet, for tests that write a
  // frame piece by piece.
  Result<std::unique_ptr<TeamTls>> tls_peer() {
    auto tls = MV_TRY(team_client_tls_config(*parse_pin_fingerprint(pin)));
    return connect_team_tls("127.0.0.1", port, tls, Clock::now() + std::chrono::seconds(60));
  }

  // One exchange through the C++ member client.
  Result<json::Value> ask(const std::string& body, std::string pin_text = {}) {
    // An empty pin_text means the host's real fingerprint. This local ctx is the client's TLS
    // configuration and hides the fixture's host context.
    auto ctx = MV_TRY(team_client_tls_config(*parse_pin_fingerprint(pin_text.empty() ? pin : pin_text)));
    auto conn = MV_TRY(connect_team_tls("127.0.0.1", port, ctx, Clock::now() + std::chrono::seconds(60)));
    MV_CHECK(write_team_frame(*conn, body));
    // If the host closes without a reply, the read fails and the caller gets an error, not an
    // empty value.
    auto reply = MV_TRY(read_team_frame(*conn));
    return json::parse(reply);
  }
  std::string ask_text(const std::string& body) {
    // A failed exchange becomes text beginning with "err ", so one string comparison covers both
    // outcomes. Expected replies list their members in alphabetical order, because the comparison
    // is by text.
    auto r = ask(body);
    return r ? team_body(*r) : "err " + r.error();
  }

  // One exchange through the Python member: its printed JSON line.
  json::Value peer(const std::string& body, const std::string& extra = {}) {
    // The body travels in a file, so the shell never has to quote it and an 8 MiB body does not
    // meet the limit on command line length.
    morvane::testing::write_file(dir / "request.json", body);
    std::string cmd = std::string(MORVANE_PYTHON) + " " + MORVANE_TEAM_MEMBER + " 127.0.0.1 " +
                      std::to_string(port) + " " + pin + " " + (dir / "request.json").string() + " " + extra;
    // The output is read to its end before pclose, so the child cannot block on a full pipe while
    // this process waits for it.
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    auto v = json::parse(out);
    EXPECT_TRUE(v) << out;
    return v ? *v : json::Value();
  }

  model::Invite invite() {
    // The invite goes straight into the store, without a command or a signed-in administrator. It
    // is returned by value and so outlives the lock.
    auto store = app->store.lock();
    return *generate_invite_code(*store, "u-m");
  }
  std::string enroll_body(const std::string& code, const std::string& user, const std::string& password,
                          const std::string& device = "laptop") {
    // Built as a JSON value so that names and passwords are escaped properly.
    json::Value r = json::Value::object();
    r.set("op", "enroll");
    r.set("code", code);
    r.set("username", user);
    r.set("password", password);
    r.set("device", device);
    return team_body(r);
  }
  // A member of a reply, read so that a failed exchange or a missing member
  // (a loaded machine can cut an exchange off) fails the case, never crashes it.
  static std::string text_in(const Result<json::Value>& r, std::string_view key) {
    // A failed exchange, a missing member and one of another type all give the empty string.
    const json::Value* v = r ? r->find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  }
  static bool ok_in(const Result<json::Value>& r) {
    const json::Value* v = r ? r->find("ok") : nullptr;
    return v && v->is_bool() && v->as_bool();
  }
  // A fresh device's token.
  std::string enrol() {
    // Each call spends an invite of its own. The name differs in case from the stored "Mira",
    // which enrolment accepts.
    auto reply = ask(enroll_body(invite().code, "mira", "password"));
    EXPECT_TRUE(reply) << reply.error();
    return text_in(reply, "token");
  }
  // The text in more is spliced in as it stands and must begin with a comma: op "logs", token "t"
  // and more ,"events":[] give {"op":"logs","token":"t","events":[]}.
  std::string with_token(const std::string& op, const std::string& token, const std::string& more = {}) {
    return R"({"op":")" + op + R"(","token":")" + token + "\"" + more + "}";
  }

  // Shared with the listener, and kept here so that restart can start another one from the same
  // context.
  std::shared_ptr<TeamHostContext> ctx;
  std::string pin;
  std::uint16_t port = 0;
  std::atomic<bool> metrics_fail{false};
  std::atomic<std::size_t> logged{0};
  // Guards file_calls, which the provider appends to on a host thread.
  std::mutex calls_mutex;
  std::vector<std::string> file_calls;
  // An empty object is enough for file-open to succeed, so tests that don't care about the content
  // can leave it alone.
  Result<json::Value> file_answer = json::Value::object();
};

// Each app keeps its own host: a second one starting or stopping its host
// leaves the first one's running.
TEST_F(TeamHost, TwoAppsInOneProcessRunHostsOfTheirOwn) {
  morvane::testing::TempDir other_dir;
  auto other = std::make_unique<state::AppState>(other_dir.path(), store::load_store(other_dir.path()), 2);
  auto other_ctx = std::make_shared<TeamHostContext>(make_team_host_context(*other));
  // Borrowing the first host's TLS configuration spares the second app an identity of its own.
  other_ctx->tls = ctx->tls;
  auto other_port = start_team_listener(other_ctx, 0);
  ASSERT_TRUE(other_port) << other_port.error();
  EXPECT_NE(*other_port, port);
  EXPECT_TRUE(team_host_running(*app));
  EXPECT_TRUE(team_host_running(*other));
  stop_team_server(*other);
  EXPECT_FALSE(team_host_running(*other));
  EXPECT_TRUE(team_host_running(*app));
  // Destroying the second app, and not only stopping its host, must leave the first one's alone as
  // well.
  other.reset();
  EXPECT_TRUE(team_host_running(*app));
}

TEST_F(TeamHost, AnOutsideMemberSeesTheIdentityAndTheWireFormat) {
  json::Value out = peer(R"({"op":"hello"})");
  // The outside member compares the certificate with the pin itself, so this does not rest on the
  // C++ client's check.
  EXPECT_TRUE(out.find("pinned")->as_bool());
  EXPECT_EQ(out.find("tls")->as_string(), "TLSv1.3");
  EXPECT_EQ(out.find("reply")->as_string(), R"({"ok":true,"org":"Acme","version":"1.1.34"})");
  // The signature is the object identifier of ECDSA with SHA-256, made with a key on the P-256
  // curve.
  EXPECT_EQ(team_body(*out.find("cert")),
            R"({"curve":"secp256r1","dns":["morvane-team"],"notAfter":"4096-01-01 00:00:00",)"
            R"("notBefore":"1975-01-01 00:00:00","signature":"1.2.840.10045.4.3.2"})");

  // Unreadable bodies are answered; refused lengths close without a reply.
  EXPECT_EQ(peer("not json").find("reply")->as_string(), R"({"error":"bad request","ok":false})");
  // Operation names are matched with their letter case.
  EXPECT_EQ(peer(R"({"op":"Hello"})").find("reply")->as_string(), R"({"error":"bad request","ok":false})");
  // The option overrides the length announced in the frame header, whatever the body's real size.
  // A null reply means the connection closed with nothing sent back.
  EXPECT_TRUE(peer("", "--length 0").find("reply")->is_null());
  EXPECT_TRUE(peer("{}", "--length 8388609").find("reply")->is_null());
  // The largest body is still read.
  std::string largest = R"({"op":"hello"})";
  // 8388608 is 8 MiB, one less than the length refused above. The padding is white space after the
  // object, which JSON ignores, so size is the only thing tried.
  largest.resize(8388608, ' ');
  EXPECT_EQ(peer(largest).find("reply")->as_string(), R"({"ok":true,"org":"Acme","version":"1.1.34"})");
}

TEST_F(TeamHost, EnrolmentThenASyncTheOutsideMemberOpens) {
  {
    auto store = app->store.lock();
    // srv-a now signs in through auth-a, which gives the snapshot exactly one secret to carry.
    store->servers[0].access = {model::AccessMethod{.protocol = "ssh", .port = 22, .authId = "auth-a"}};
    store->auths.push_back(model::Authentication{.id = "auth-a", .name = "a", .kind = "password"});
    store->user_access[0].level = "write";
    store->user_access[0].features = {F::terminal};
  }
  ASSERT_TRUE(store::set_secret("auth-a", "hunter2"));
  model::Invite inv = invite();
  // Another letter case of the name, a device name of spaces only.
  json::Value out = peer(enroll_body(inv.code, "MIRA", "password", "   "));
  auto reply = json::parse(out.find("reply")->as_string());
  ASSERT_TRUE(reply->find("ok")->as_bool()) << out.find("reply")->as_string();
  std::string token = reply->find("token")->as_string();
  std::string device = reply->find("deviceId")->as_string();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(device.starts_with("dev-"));
  EXPECT_EQ(reply->find("username")->as_string(), "Mira");
  EXPECT_EQ(reply->find("level")->as_string(), "write");
  std::string keys;
  for (const auto& m : reply->as_object()) keys += m.key + " ";
  // The whole list of members is compared, so a field added to the reply fails here until it is
  // expected on purpose.
  EXPECT_EQ(keys, "deviceId level ok org token username ");
  {
    auto store = app->store.read();
    ASSERT_EQ(store->member_devices.size(), 1u);
    const auto& d = store->member_devices[0];
    // A name of spaces alone counts as no name.
    EXPECT_EQ(d.name, "unnamed device");
    // The store keeps the token's hash; the token itself is in the enrolment reply.
    EXPECT_EQ(d.tokenHash, sha256_hex(token));
    EXPECT_EQ(d.lastSeenAt, d.enrolledAt);
    EXPECT_EQ(store->invites[0].usedByDevice, device);
  }
  EXPECT_EQ(ask_text(enroll_body(inv.code, "mira", "password")),
            R"({"error":"that invite code has already been used","ok":false})");

  // The token also opens the sealed snapshot, so the outside member needs nothing beyond what
  // enrolment gave it.
  json::Value synced = peer(with_token("sync", token), "--open " + token);
  auto sync_reply = json::parse(synced.find("reply")->as_string());
  ASSERT_TRUE(sync_reply->find("ok")->as_bool()) << synced.find("reply")->as_string();
  std::string version = sync_reply->find("version")->as_string();
  const std::string plain = synced.find("snapshot")->as_string();
  // The version is the first 16 hexadecimal digits of the SHA-256 of the opened snapshot, so it
  // changes with the content.
  EXPECT_EQ(version, sha256_hex(plain).substr(0, 16));
  auto snapshot = json::parse(plain);
  EXPECT_EQ(team_body(*snapshot->find("secrets")), R"({"auth-a":"hunter2"})");
  EXPECT_EQ(sync_reply->find("level")->as_string(), "write");

  // A member that already holds this version gets a short answer without a bundle.
  EXPECT_EQ(ask_text(with_token("sync", token, R"(,"have":")" + version + "\"")),
            R"({"ok":true,"unchanged":true,"version":")" + version + "\"}");
  std::string off = version;
  // Changes the first digit to another one, so the version is well formed but does not match.
  off[0] = off[0] == '0' ? '1' : '0';
  EXPECT_TRUE(ask(with_token("sync", token, R"(,"have":")" + off + "\""))->find("bundle"));
}

TEST_F(TeamHost, EnrolmentRefusalsAndTheGuessLimit) {
  model::Invite inv = invite();
  {
    auto store = app->store.lock();
    // Its date in 2000 is long past, so this code is known but expired. It is added after inv,
    // which keeps inv at index 0 for the checks below.
    store->invites.push_back({"OLDX-OLDX-OLDX", "u-m", "", "2000-01-01T00:00:00+00:00", std::nullopt,
                              std::nullopt});
  }
  struct Case {
    std::string code, user, password, error;
  } cases[] = {
      {"NOPE-NOPE-NOPE", "mira", "password", "that invite code is not valid"},
      {"OLDX-OLDX-OLDX", "mira", "password", "that invite code has expired"},
      {inv.code, "admin", "password", "username or password is incorrect"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask_text(enroll_body(c.code, c.user, c.password)),
              R"({"error":")" + c.error + R"(","ok":false})") << c.code;
  // One guess went to the wrong name; four wrong passwords make five.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(ask_text(enroll_body(inv.code, "mira", "wrong")),
              R"({"error":"username or password is incorrect","ok":false})");
  // Spent: even the right password no longer enrols.
  EXPECT_EQ(ask_text(enroll_body(inv.code, "mira", "password")),
            R"({"error":"that invite code has already been used","ok":false})");
  auto store = app->store.read();
  EXPECT_TRUE(store->member_devices.empty());
  // Used without a device is how the store tells an invite spent on guesses from one that enrolled
  // somebody.
  EXPECT_TRUE(store->invites[0].usedAt.has_value());
  EXPECT_FALSE(store->invites[0].usedByDevice.has_value());
  auto spent = event_titled("Team invite spent after wrong passwords");
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->severity, "warn");
}

TEST_F(TeamHost, AFailedSaveLeavesTheInviteUsable) {
  model::Invite inv = invite();
  // Makes the save fail after the request itself has passed its checks.
  app->store.lock()->writes_blocked = true;
  auto reply = ask(enroll_body(inv.code, "mira", "password"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(text_in(reply, "error").starts_with("could not record the enrollment: "));
  {
    auto store = app->store.lock();
    // The device and the invite's used mark are both taken back, so memory agrees with what was
    // saved.
    EXPECT_TRUE(store->member_devices.empty());
    EXPECT_FALSE(store->invites[0].usedAt.has_value());
    store->writes_blocked = false;
  }
  // The same code enrols once saving works again. The lock above is released by then, as the host
  // needs the store to answer.
  EXPECT_TRUE(ok_in(ask(enroll_body(inv.code, "mira", "password"))));
}

TEST_F(TeamHost, TokensAreCheckedOnEveryRequest) {
  std::string token = enrol();
  const std::string requests[] = {
      with_token("sync", token),
      with_token("metrics", token, R"(,"serverId":"srv-a")"),
      with_token("file-open", token, R"(,"serverId":"srv-a")"),
      with_token("logs", token, R"(,"events":[])"),
  };
  // All the requests succeed first, so the refusals that follow come from the device or the
  // account and not from a malformed request.
  for (const auto& r : requests) EXPECT_TRUE(ok_in(ask(r))) << r;
  app->store.lock()->member_devices[0].revoked = true;
  for (const auto& r : requests)
    EXPECT_EQ(ask_text(r), R"({"error":"not authorised","ok":false})") << r;
  {
    auto store = app->store.lock();
    // The revocation is undone so that the missing account is the only reason left for a refusal.
    store->member_devices[0].revoked = false;
    std::erase_if(store->users, [](const model::User& u) { return u.id == "u-m"; });
  }
  for (const auto& r : requests)
    EXPECT_EQ(ask_text(r), R"({"error":"not authorised","ok":false})") << r;
  // An unknown token gets the same words as a revoked device or a deleted user, so the reply does
  // not tell which it was.
  EXPECT_EQ(ask_text(with_token("sync", std::string(64, '0'))), R"({"error":"not authorised","ok":false})");
}

TEST_F(TeamHost, MetricsAreServedOnlyWithinTheGrant) {
  std::string token = enrol();
  // The server is named server_id here and serverId elsewhere; the host takes both.
  auto metrics = [&](const std::string& server) {
    return ask_text(with_token("metrics", token, R"(,"server_id":")" + server + "\""));
  };
  EXPECT_EQ(metrics("srv-a"), R"({"metrics":{"serverId":"srv-a"},"ok":true})");
  EXPECT_EQ(metrics("srv-b"), R"({"error":"not authorised for that server","ok":false})");
  metrics_fail = true;
  // The provider's ssh message is replaced by a general one.
  EXPECT_EQ(metrics("srv-a"), R"({"error":"live metrics could not be read from the Quorvel","ok":false})");
  app->store.lock()->user_access[0].features = {F::files};
  // metrics_fail is still set, so this answer shows that the right is checked before the provider
  // is asked.
  EXPECT_EQ(metrics("srv-a"), R"({"error":"live metrics are not granted to this member","ok":false})");
}

TEST_F(TeamHost, FileRequestsAreCheckedBeforeAndAfterTheProvider) {
  std::string token = enrol();
  auto files = [&](const std::string& op, const std::string& more) {
    return ask_text(with_token(op, token, more));
  };
  const std::string a = R"(,"serverId":"srv-a")";
  json::Value home = json::Value::object();
  home.set("home", "/home/al");
  file_answer = home;
  // file-open starts at the home directory: the path sent with it is dropped, and the recorded
  // call below ends with an empty one.
  EXPECT_EQ(files("file-open", a + R"(,"path":"/ignored")"), R"({"home":"/home/al","ok":true})");
  EXPECT_EQ(files("file-list", R"(,"serverId":"srv-b")"), R"({"error":"not authorised for that server","ok":false})");

  // Paths are counted in characters: 4,096 pass, 4,097 do not.
  std::string path;
  // Each of these characters takes two bytes in UTF-8, so the path is 8,192 bytes long and would
  // fail a limit of 4,096 counted in bytes.
  for (int i = 0; i < 4096; ++i) path += "\u00e9";
  files("file-list", a + R"(,"path":")" + path + "\"");
  EXPECT_EQ(files("file-list", a + R"(,"path":")" + path + "x\""),
            R"({"error":"file path is too long","ok":false})");
  {
    std::lock_guard l(calls_mutex);
    // Of the four requests only two reached the provider; the one for srv-b and the overlong path
    // were refused before it.
    ASSERT_EQ(file_calls.size(), 2u);
    EXPECT_EQ(file_calls[0], "0 srv-a ");
    EXPECT_EQ(file_calls[1], "1 srv-a " + path);
  }

  // What the provider answers and what the member then sees: an error loses its detail, a value
  // that is not an object or lacks bytes is invalid, and bytes that do not decode get the size
  // refusal. "aGk=" decodes to "hi" and passes unchanged.
  struct Case {
    Result<json::Value> answer;
    std::string reply;
  } cases[] = {
      {fail("could not resolve remote file: No such file"),
       R"({"error":"file access could not be completed by the Quorvel","ok":false})"},
      {json::Value("text"), R"({"error":"the Quorvel returned an invalid file response","ok":false})"},
      {*json::parse(R"({"name":"f"})"), R"({"error":"the Quorvel returned an invalid file response","ok":false})"},
      {*json::parse(R"({"name":"f","bytes":"@@@"})"),
       R"({"error":"file exceeds the 4 MiB team download limit","ok":false})"},
      {*json::parse(R"({"name":"f","bytes":"aGk="})"), R"({"bytes":"aGk=","name":"f","ok":true})"},
  };
  for (const auto& c : cases) {
    file_answer = c.answer;
    EXPECT_EQ(files("file-download", a + R"(,"path":"/home/al/f")"), c.reply);
  }
  json::Value limit = json::Value::object();
  limit.set("name", "f");
  limit.set("bytes", base64_encode(std::string(4194304, 'x')));
  file_answer = limit;
  EXPECT_TRUE(ok_in(ask(with_token("file-download", token, a + R"(,"path":"/f")"))));
  // 4,194,304 and 4,194,305 bytes both encode to 5,592,408 characters and differ only in padding,
  // so the limit has to be measured on the decoded size.
  limit.set("bytes", base64_encode(std::string(4194305, 'x')));
  file_answer = limit;
  EXPECT_EQ(files("file-download", a + R"(,"path":"/f")"),
            R"({"error":"file exceeds the 4 MiB team download limit","ok":false})");

  // The grant's level and rights, in the order they are checked.
  file_answer = home;
  struct Grant {
    std::string level;
    std::vector<F> features;
    std::string reply;
  } grants[] = {
      {"admin", {F::files}, R"({"error":"team access level is invalid","ok":false})"},
      {"write", {F::metrics}, R"({"error":"file access is not granted to this member","ok":false})"},
      {"write", {F::files}, R"({"home":"/home/al","ok":true})"},
  };
  for (const auto& g : grants) {
    {
      // The lock ends with this block, before the request that makes the host read the grant.
      auto store = app->store.lock();
      store->user_access[0].level = g.level;
      store->user_access[0].features = g.features;
    }
    EXPECT_EQ(files("file-open", a), g.reply) << g.level;
  }
}

TEST_F(TeamHost, LogsTakeTheFirstFiveHundredEvents) {
  std::string token = enrol();
  std::string events =
      R"({"title":"e0","category":"ssh","meta":{"serverId":"srv-x"},"ts":"2026-02-01T00:00:00+00:00"})";
  // Adds e1 to e500, which makes 501 events with e0, one over the limit.
  for (int i = 1; i < 501; ++i) events += R"(,{"title":"e)" + std::to_string(i) + "\"}";
  auto reply = ask(with_token("logs", token, R"(,"events":[)" + events + "]"));
  ASSERT_TRUE(reply);
  std::string device = app->store.read()->member_devices[0].id;
  EXPECT_EQ(team_body(*reply), R"({"accepted":500,"deviceId":")" + device + R"(","ok":true,"userId":"u-m"})");
  // The sink is given only the accepted events, so the cut is made before it is called.
  EXPECT_EQ(logged.load(), 500u);
  // Filed under "team", the member's own category and time kept in meta, a
  // server the member was not granted left out.
  auto first = event_titled("e0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->category, "team");
  ASSERT_TRUE(first->meta);
  // Comparing the whole meta shows that srv-x was left out, not merely renamed.
  EXPECT_EQ(team_body(json::to_value(*first->meta)),
            R"({"device":"laptop","memberCategory":"ssh","memberTs":"2026-02-01T00:00:00+00:00","user":"u-m"})");
  // e499 is the five-hundredth event and the last one kept; e500 is dropped without an error.
  EXPECT_EQ(events_titled("e499").size(), 1u);
  EXPECT_TRUE(events_titled("e500", 0).empty());
}

TEST_F(TeamHost, APinnedMemberRefusesAnotherCertificate) {
  // A well-formed fingerprint, so the pin parses and the refusal happens when the certificates are
  // compared.
  std::string other(64, 'e');
  auto reply = ask(R"({"op":"hello"})", other);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the Quorvel presented a different certificate (" + pin + " instead of " + other +
                               ") — refusing to connect");
}

// Whether the host has closed a peer's socket (an end or a reset), waiting up to `ms`.
bool closed_by_host(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns 1 for a reset, which it reports even though only POLLIN is asked for. A
  // timeout counts as still open.
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  // Zero is an orderly end and a negative result a reset. A byte that arrives means the connection
  // is open, and it is consumed.
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(TeamHost, AMemberIsAnsweredWhileIdlePeersHoldThePort) {
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(raw_peer());
  // The member is the newest: the oldest silent peers make room for it.
  auto reply = ask(R"({"op":"hello"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(ok_in(reply));
  // One address holds only its share of the places; its oldest went first.
  std::size_t closed = 0;
  // Each peer may take up to ten seconds to be closed until 64 are counted; after that the rest
  // get only a glance, so peers the host still holds do not add ten seconds each.
  for (int fd : idle) closed += closed_by_host(fd, closed < 64 ? 10000 : 0);
  EXPECT_GE(closed, 80 - AdmissionLimits{}.per_source);
  // The first peer to connect must be among the closed ones, which shows that room is made from
  // the oldest end.
  EXPECT_TRUE(closed_by_host(idle.front(), 0));
  for (int fd : idle) ::close(fd);
}

TEST_F(TeamHost, ASlowPeerIsCutAtTheDeadline) {
  stop_team_server(*app);
  const auto deadline = std::chrono::milliseconds(2000);
  restart({.deadline = deadline});
  // Taken before connecting, so the measured time covers at least the whole span the host allowed.
  const auto started = Clock::now();
  auto peer = tls_peer();
  ASSERT_TRUE(peer) << peer.error();
  // A request of 64 bytes, one byte a second: it would take a minute.
  std::string frame = std::string("\0\0\0\x3c", 4) + std::string(60, ' ');
  std::size_t sent = 0;
  // A write fails only some time after the host has closed, as the kernel may still accept a byte,
  // so the test asks for fewer than 64 bytes and not for an exact count.
  while (sent < frame.size() && (*peer)->write_all(frame.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_LT(sent, frame.size());
  // The cut must not come early either.
  EXPECT_GE(Clock::now() - started, deadline);
  // The deadline covers only the way in: a member that asks promptly is answered.
  EXPECT_TRUE(ask(R"({"op":"hello"})"));
}

using morvane::testing::reset_peak_resident;
using morvane::testing::peak_resident_kib;

// Bytes on their way to the host that it has not yet read, from the
// kernel's table of TCP sockets: the host's receive queues and the peers'
// send queues on `port`.
std::size_t unread_by_host(std::uint16_t port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return 0;
  char line[512];
  std::size_t unread = 0;
  std::fgets(line, sizeof line, f);  // the header
  while (std::fgets(line, sizeof line, f)) {
    unsigned local_port = 0, remote_port = 0;
    unsigned long tx = 0, rx = 0;
    // The fields are the local address and port, the remote address and port, the state, then the
    // send and receive queues, all in hexadecimal. Starred fields are skipped, which leaves four
    // values to count.
    if (std::sscanf(line, " %*d: %*8x:%4x %*8x:%4x %*x %lx:%lx", &local_port, &remote_port, &tx, &rx) != 4)
      continue;
    // Both ends are on this machine, so a connection has two rows: the host's own, with the port
    // as local, and the peer's, with it as remote.
    if (local_port == port) unread += rx;
    if (remote_port == port) unread += tx;
  }
  std::fclose(f);
  return unread;
}

TEST_F(TeamHost, PeersAnnouncingLargeFramesHoldOnlyABoundedAmount) {
  // Every peer gets a place and the time it needs, so that only the bound on
  // bytes holds them back.
  stop_team_server(*app);
  restart({.deadline = std::chrono::seconds(120), .max_waiting = 64, .per_source = 64});
  std::vector<std::unique_ptr<TeamTls>> peers;
  for (int i = 0; i < 64; ++i) {
    auto peer = tls_peer();
    ASSERT_TRUE(peer) << peer.error();
    peers.push_back(std::move(*peer));
  }
  // The peak is reset after the handshakes, which keeps the cost of 64 TLS connections out of the
  // growth.
  const auto before = static_cast<std::size_t>(reset_peak_resident());
  // Each announces the largest frame and sends an eighth of it: 64 MiB in all.
  const std::string head("\x00\x80\x00\x00", 4);
  const std::string part(1 << 20, '{');
  std::size_t delivered = 0;
  // Counts the peers whose two writes both went through. A peer the host has turned away fails to
  // write, which is allowed here.
  for (auto& p : peers) delivered += p->write_all(head) && p->write_all(part);
  EXPECT_GT(delivered, 0u);
  // Once the host has read (or refused) every byte, it holds all it will.
  ASSERT_TRUE(morvane::testing::wait_until([&] { return unread_by_host(port) == 0; })) << unread_by_host(port);
  // The smaller value is subtracted because the numbers are unsigned: a peak below before would
  // otherwise wrap to a huge growth.
  const std::size_t growth = static_cast<std::size_t>(peak_resident_kib()) - std::min(before, static_cast<std::size_t>(peak_resident_kib()));
  // The bound is 97,656 KiB. Filling a buffer of the announced 8 MiB for each of the 64 peers
  // would take 524,288 KiB. Host and peers share this process, so the peers' memory counts as
  // well.
  EXPECT_LT(growth, 100u * 1000 * 1000 / 1024) << growth << " KiB";
  // The host still answers.
  EXPECT_TRUE(ask(R"({"op":"hello"})"));
}

}  // namespace
}  // namespace morvane::teamnet
