// The member side against a real team host in this process: a second
// application on a data folder of its own serves the member, both on the
// in-memory credential store (whose entry names the two never share, but
// for the team credentials the host hands out). Replies a host would never
// give come from a scripted TLS peer holding the host's own certificate.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../accounts/accounts_fixture.hpp"
#include "accounts/accounts.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "logs/logs.hpp"
#include "model/inventory.hpp"
#include "state/sessions.hpp"
#include "teamnet/host.hpp"
#include "teamnet/member.hpp"
#include "teamnet/member_parts.hpp"
#include "teamnet/teamnet.hpp"
#include "../support/ports.hpp"
#include "support/ports.hpp"

namespace morvane::teamnet {
namespace {

using F = model::TeamFeature;
using accounts::testing::kPasswordHash;

// A listener on loopback that answers each connection, in turn, with the
// next scripted bytes (a whole frame, or anything else) after reading the
// request, and then closes.
class ScriptedPeer {
  morvane::testing::ListeningPort listener_;  // first: `port` is read from it

 public:
  // The thread starts in the constructor body, once every member it uses exists. It serves one
  // connection at a time and spends one script entry on each, so a test must make its requests in
  // the order of the script.
  ScriptedPeer(SslCtx tls, std::vector<std::string> replies) : tls_(std::move(tls)) {
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const auto& reply : replies) {
        int c = accept(listener_.fd(), nullptr, nullptr);
        if (c < 0) return;
        auto conn = TeamTls::wrap(c, tls_, true, Clock::now() + std::chrono::seconds(60));
        // A connection that fails here still uses up its reply and leaves no entry in `requests_`,
        // so the indices of later requests would shift against the script.
        if (!conn || !(*conn)->handshake()) continue;
        auto request = read_team_frame(**conn);
        {
          std::lock_guard l(m_);
          // The request is recorded before the reply is written, so a client that has its answer
          // can count on finding its request here. A frame that cannot be read is kept as "err
          // ..." text, which holds its place in the list.
          requests_.push_back(request ? *request : "err " + request.error());
        }
        // An empty script entry means closing without a single byte, which the client sees as
        // "early eof".
        if (!reply.empty()) (void)(*conn)->write_all(reply);
        (*conn)->close();
      }
    });
  }
  // The shutdown wakes a thread still blocked in `accept`, which then returns an error and ends
  // the loop. Joining first would hang whenever a test used fewer connections than it scripted.
  // The socket itself is closed later, when `listener_` is destroyed after this body.
  ~ScriptedPeer() {
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  // Returns a copy under the lock, because the serving thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  const std::uint16_t port = listener_.port();

 private:
  SslCtx tls_;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

// Puts a four-byte length, highest byte first, in front of the body. `{"ok":true}` is 11 bytes, so
// its frame starts 00 00 00 0B; an empty body gives four zero bytes, which one of the scripted
// replies uses as a length out of range.
std::string frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + std::string(body);
}

// Holds two installations side by side: `app` from the base fixture is the member, and `host` is
// the team host with its own folder and a listener on `port`. Joining needs an invite from
// `invite()` and the certificate fingerprint in `pin`. `pushes` keeps the titles of each log batch
// the host receives, so tests can see both how often the member pushed and what it sent.
class Member : public accounts::testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    host = std::make_unique<state::AppState>(host_dir.path(), store::load_store(host_dir.path()), 4);
    // The host account's password is stored under "user:" plus its id. The tests that join
    // successfully do so with the password "password".
    EXPECT_TRUE(store::set_secret("user:" + host_user, kPasswordHash));
    team_auth = new_prefixed_id("auth");
    EXPECT_TRUE(store::set_secret(team_auth, "team-secret"));
    {
      auto store = host->store.lock();
      store->users.push_back(model::User{.id = host_user, .username = "Mira", .role = "member"});
      store->auths.push_back(model::Authentication{.id = team_auth, .name = "deploy key", .kind = "password"});
      // Both servers log in with the same credential, so a member granted both ends up with two
      // servers but one authentication.
      for (const char* id : {"srv-h1", "srv-h2"}) {
        model::Server s{.id = id, .name = id, .host = "10.0.0.1"};
        s.access.push_back(model::AccessMethod{.protocol = "ssh", .port = 22, .authId = team_auth});
        store->servers.push_back(s);
      }
      // Read access to both servers with two features. A test that needs the credential itself on
      // the member raises `level` to "write" before it syncs.
      store->user_access.push_back(model::UserAccess{
          .userId = host_user, .serverIds = {"srv-h1", "srv-h2"}, .level = "read", .features = {F::metrics, F::files}});
    }
    auto identity = load_team_tls_identity(*host);
    ASSERT_TRUE(identity) << identity.error();
    pin = identity->fingerprint;
    host_tls = *build_team_server_tls_config(identity->certificate, identity->private_key);
    auto ctx = std::make_shared<TeamHostContext>(make_team_host_context(*host));
    ctx->tls = host_tls;
    // The original sink is copied before it is replaced, and the wrapper holds that copy. Calling
    // `ctx->log_sink` from inside the wrapper would make it call itself.
    auto sink = ctx->log_sink;
    ctx->log_sink = [this, sink](const std::string& user, const std::string& device,
                                 const std::vector<json::Value>& events, const model::UserAccess& grant) {
      {
        // The lock covers only the recording and is released before the real sink runs.
        std::lock_guard l(pushed_mutex);
        std::vector<std::string> titles;
        // An event without a title is noted as an empty string, so the size of a recorded batch
        // still equals the number of events sent.
        for (const auto& e : events) titles.push_back(e.find("title") ? e.find("title")->as_string() : "");
        pushes.push_back(std::move(titles));
      }
      sink(user, device, events, grant);
    };
    // Port 0 asks the system for a free port; the one really bound comes back in `bound` and is
    // what the members connect to.
    auto bound = start_team_listener(ctx, 0);
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
  }
  void TearDown() override {
    // The listener goes first: its context was made from `*host`, and its log sink writes to this
    // fixture, so neither may disappear while it can still take requests.
    stop_team_server(*host);
    host.reset();
    AccountsTest::TearDown();
  }

  // Makes a new code on every call and puts it last in the host's list. `invite_used()` looks only
  // at that last one, so it speaks for the most recent call, not for an earlier code.
  std::string invite() {
    auto store = host->store.lock();
    return generate_invite_code(*store, host_user)->code;
  }
  // Builds the argument text for the join commands. With `at` left at 0 it points to the fixture's
  // host; a scripted peer's port sends the join there instead. The fingerprint is the same for
  // both, since the peer holds the host's certificate.
  std::string join_args(const std::string& code, const std::string& username = "Mira",
                        const std::string& password = "password", std::uint16_t at = 0) {
    json::Value a = json::Value::object();
    a.set("host", "127.0.0.1");
    a.set("port", at ? at : port);
    a.set("fingerprint", pin);
    a.set("code", code);
    a.set("username", username);
    a.set("password", password);
    return team_body(a);
  }
  // Enrols with a fresh invite each time, so it can be called repeatedly in one test. It does not
  // sync: servers and credentials arrive only with `sync_team_snapshot`.
  Result<model::MemberEnrollment> enrol(const std::string& username = "Mira",
                                        const std::string& password = "password") {
    return enroll_with_local_account(*app, "127.0.0.1", port, pin, invite(), username, password);
  }
  model::MemberEnrollment enrollment() { return app->store.read()->enrollment; }
  std::vector<std::vector<std::string>> pushed() {
    std::lock_guard l(pushed_mutex);
    return pushes;
  }
  bool invite_used() {
    auto store = host->store.read();
    return store->invites.back().usedAt.has_value();
  }
  // An event in the member's log at a chosen time.
  void logged_at(const std::string& ts, const std::string& title) {
    model::AppEvent e = logs::make_event("ssh", "info", title, "", std::nullopt);
    // The event is stamped on creation; overwriting `ts` places it before or after the log cursor
    // as the test needs.
    e.ts = ts;
    ASSERT_TRUE(logs::append_event(logs::log_dir(*app), e));
  }

  morvane::testing::TempDir host_dir;
  std::unique_ptr<state::AppState> host;
  const std::string host_user = "u-host-mira";
  std::string team_auth;
  std::string pin;
  SslCtx host_tls;
  std::uint16_t port = 0;
  std::mutex pushed_mutex;
  std::vector<std::vector<std::string>> pushes;
};

TEST_F(Member, TheExchangeFailsWithItsOwnTexts) {
  json::Value hello = json::Value::object();
  hello.set("op", "hello");
  // Valid hex of the right length, so it passes both format checks and fails only when compared
  // with the certificate the host presents.
  std::string other(64, 'e');
  std::string spaced;
  // Writes the fingerprint as upper-case pairs joined by colons, so "a1b2" becomes "A1:B2". The
  // host must still be recognised by it.
  for (std::size_t i = 0; i < pin.size(); i += 2) spaced += (i ? ":" : "") + pin.substr(i, 2);
  for (auto& c : spaced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  morvane::testing::RefusedPort refused_port;
  std::uint16_t refused = refused_port.port();
  // The format cases come before any certificate check. `pin + "g"` is both too long and not hex,
  // and the expected text shows that the hex check speaks first.
  struct Case {
    std::string fingerprint;
    std::uint16_t port;
    std::string answer;
  } cases[] = {
      {pin.substr(1), port, "err that fingerprint is not the right length"},
      {"", port, "err that fingerprint is not the right length"},
      {pin + "g", port, "err that fingerprint is not valid hex"},
      {spaced, port, R"(ok {"ok":true,"org":"","version":"1.1.34"})"},
      {other, port,
       "err unexpected error: the Quorvel presented a different certificate (" + pin + " instead of " + other +
           ") — refusing to connect"},
      {pin, refused, "err could not reach 127.0.0.1:" + std::to_string(refused) + ": Connection refused"},
  };
  for (const auto& c : cases) {
    auto r = exchange_team_request("127.0.0.1", c.fingerprint, hello, c.port);
    EXPECT_EQ(r ? "ok " + team_body(*r) : "err " + r.error(), c.answer) << c.fingerprint;
  }

  // A request over the frame limit is not sent.
  json::Value huge = json::Value::object();
  huge.set("op", "hello");
  // The padding alone fills the whole limit, so the names and quotes around it push the body over.
  huge.set("padding", std::string(kMaxFrame, 'x'));
  EXPECT_EQ(exchange_team_request("127.0.0.1", pin, huge, port).error(), "response too large");

  // Replies only a broken or hostile host gives.
  struct Scripted {
    // `bytes` go out raw. Two bytes of a length end as "early eof", while a whole length of zero
    // is out of range. Only a real boolean true counts as success. A refusal passes on its `error`
    // when that is a string, even an empty one; a missing or numeric `error` falls back to the
    // general text, and so does a reply that is not an object.
    std::string bytes;
    std::string answer;
  } replies[] = {
      {"", "err early eof"},
      {frame("").substr(0, 2), "err early eof"},
      {frame(""), "err frame length 0 out of range"},
      {frame(R"({"ok":"true"})"), "err the Quorvel refused the request"},
      {frame(R"({"ok":false,"error":""})"), "err "},
      {frame(R"({"ok":false})"), "err the Quorvel refused the request"},
      {frame(R"({"ok":false,"error":7})"), "err the Quorvel refused the request"},
      {frame(R"([true])"), "err the Quorvel refused the request"},
      {frame(R"({"ok":true})"), R"(ok {"ok":true})"},
      {frame(R"({"ok":true} {"ok":true})"), "err the Quorvel sent a reply we could not read: "},
  };
  std::vector<std::string> script;
  for (const auto& r : replies) script.push_back(r.bytes);
  ScriptedPeer peer(host_tls, script);
  for (const auto& r : replies) {
    auto got = exchange_team_request("127.0.0.1", pin, hello, peer.port);
    std::string text = got ? "ok " + team_body(*got) : "err " + got.error();
    // This expected text is only a beginning, since the parser's own detail follows it. The size
    // check insists that some detail is really there.
    if (r.answer.ends_with("read: "))
      EXPECT_TRUE(text.starts_with(r.answer) && text.size() > r.answer.size()) << text;
    else
      EXPECT_EQ(text, r.answer);
  }
  // The request went out as one compact frame.
  ASSERT_FALSE(peer.requests().empty());
  EXPECT_EQ(peer.requests()[0], R"({"op":"hello"})");
}

TEST_F(Member, EnrolmentVetsTheLocalAccountBeforeAnyTraffic) {
  std::string code = invite();
  // Seven characters, one short of the minimum.
  auto short_password = enroll_with_local_account(*app, "127.0.0.1", port, pin, code, "Mira", "seven77");
  EXPECT_EQ(short_password.error(), "Password must be at least 8 characters.");
  // Four two-byte characters are eight bytes: the host is asked, and refuses.
  auto eight_bytes = enroll_with_local_account(*app, "127.0.0.1", port, pin, code, "Mira", "ääää");
  EXPECT_EQ(eight_bytes.error(), "username or password is incorrect");

  // Until now the name was unknown on this installation, so the host judged the password. With a
  // local account present, the password must match that account first.
  add_user("u-local", "mira", "member");
  // The name finds the local "mira" whatever its case, and the refusal is the local one, not the
  // host's "username or password is incorrect".
  auto wrong = enroll_with_local_account(*app, "127.0.0.1", port, pin, code, "MIRA", "not the password");
  EXPECT_EQ(wrong.error(), "The password does not match the existing local account; enrollment was not changed.");
  // All three attempts used the same code, and none of them may have spent it.
  EXPECT_FALSE(invite_used());
  // Comparing with a default record checks that none of its compared fields was written, not just
  // the host name.
  EXPECT_EQ(enrollment(), model::MemberEnrollment{});
  EXPECT_FALSE(secret(std::string(kMemberTokenEntry)));
}

TEST_F(Member, EnrolmentRecordsTheHostsIdentityAndKeepsTheTokenOutOfTheStore) {
  add_user("u-local", "mira", "member");
  // The blanks around the name are dropped before it is sent. The record then carries "Mira".
  auto enrolled = enrol(" Mira\t", "password");
  ASSERT_TRUE(enrolled) << enrolled.error();
  EXPECT_EQ(enrolled->host, "127.0.0.1");
  EXPECT_EQ(enrolled->port, port);
  EXPECT_EQ(enrolled->certFingerprint, pin);
  EXPECT_EQ(enrolled->username, "Mira");
  EXPECT_EQ(enrolled->ownerUserId, "");  // nobody was signed in
  EXPECT_EQ(enrolled->accessLevel, "read");
  EXPECT_TRUE(enrolled->deviceId.starts_with("dev-"));
  EXPECT_EQ(*enrolled, enrollment());
  auto token = secret(std::string(kMemberTokenEntry));
  ASSERT_TRUE(token);
  // The host keeps only a hash of the token, so the member's copy is hashed the same way for the
  // comparison.
  EXPECT_EQ(host->store.read()->member_devices.back().tokenHash, hash_member_token(*token));
  EXPECT_EQ(host->store.read()->member_devices.back().name, local_device_name());
  auto joined = event_titled("Joined a Quorvel");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->body, "127.0.0.1");
  EXPECT_EQ(morvane::testing::read_file(dir / "quorvel-store.json").find(*token), std::string::npos);
  for (const auto& e : logs::read_log_events(logs::log_dir(*app)))
    EXPECT_EQ(json::to_text(e).find(*token), std::string::npos);

  // Enrolling again replaces the record whole.
  {
    // Plants values that only a sync or a log push would leave behind, so that the next enrolment
    // has something to clear. The block ends the lock before `enrol` needs the store.
    auto store = app->store.lock();
    store->enrollment.snapshotVersion = "0123456789abcdef";
    store->enrollment.features = {F::files};
    store->enrollment.lastSyncAt = "2026-01-01T00:00:00+00:00";
    store->enrollment.logsCursor = "2026-01-01T00:00:00+00:00";
  }
  // With a session open, the new record takes the signed-in user as its owner; the first enrolment
  // left the owner empty.
  sign_in("u-local");
  auto again = enrol("mira");
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->deviceId, enrolled->deviceId);
  EXPECT_EQ(again->ownerUserId, "u-local");
  EXPECT_EQ(again->snapshotVersion, "");
  EXPECT_TRUE(again->features.empty());
  EXPECT_FALSE(again->lastSyncAt);
  EXPECT_EQ(again->logsCursor, "");
  EXPECT_NE(*secret(std::string(kMemberTokenEntry)), *token);
}

TEST_F(Member, EnrolmentRefusesARepliedIdentityOrAMissingToken) {
  // The three replies are used up in order by the three enrolments below. The first names another
  // account. The second differs from the sent name only in case, which passes the identity check,
  // and so fails on the missing token instead. The third has a token but no name.
  ScriptedPeer peer(host_tls, {frame(R"({"ok":true,"token":"t1","username":"Someone"})"),
                               frame(R"({"ok":true,"username":"MIRA"})"),
                               frame(R"({"ok":true,"token":"t3","deviceId":"dev-x"})")});
  auto other = enroll_with_local_account(*app, "127.0.0.1", peer.port, pin, " CODE ", " Mira ", "password");
  EXPECT_EQ(other.error(), "The team host returned a different account identity; enrollment was not saved.");
  auto tokenless = enroll_with_local_account(*app, "127.0.0.1", peer.port, pin, "CODE", "Mira", "password");
  EXPECT_EQ(tokenless.error(), "the Quorvel did not issue a token");
  // Checked here because the third enrolment succeeds and writes both the token and the record.
  EXPECT_FALSE(secret(std::string(kMemberTokenEntry)));
  EXPECT_EQ(enrollment(), model::MemberEnrollment{});
  // Without a user name in the reply, the name sent is kept.
  auto nameless = enroll_with_local_account(*app, "127.0.0.1", peer.port, pin, "CODE", " Mira ", "password");
  ASSERT_TRUE(nameless) << nameless.error();
  EXPECT_EQ(nameless->username, "Mira");
  EXPECT_EQ(nameless->deviceId, "dev-x");
  EXPECT_EQ(*secret(std::string(kMemberTokenEntry)), "t3");
  auto sent = json::parse(peer.requests()[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->find("code")->as_string(), "CODE");
  EXPECT_EQ(sent->find("username")->as_string(), "Mira");
  EXPECT_EQ(sent->find("password")->as_string(), "password");
  EXPECT_EQ(sent->find("device")->as_string(), local_device_name());
}

TEST(MemberDeviceName, HostnameFirstThenComputernameThenTheMachinesOwnName) {
  // A desktop session seldom exports HOSTNAME: the kernel's host name is the
  // device's name then.
  char own[256] = {};
  // The buffer starts zeroed and the call is given one byte less than its size, so the name stays
  // terminated even if it is cut.
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  const std::string machine = std::string_view(own) == "localhost" || !own[0] ? "a teammate's machine" : own;
  // A HOSTNAME that is set decides the matter even when it is useless: "localhost", "(none)" or an
  // empty string give the general name and do not fall through to COMPUTERNAME. Only an unset one,
  // or one that is not valid text such as the byte 0xFF, lets COMPUTERNAME speak. The machine's
  // own name comes last, when both are unset.
  struct Case {
    const char* hostname;
    const char* computername;
    std::string name;
  } cases[] = {
      {"  localhost ", "desk-7", "a teammate's machine"},
      {" laptop ", "desk-7", "laptop"},
      {"(none)", nullptr, "a teammate's machine"},
      {"", nullptr, "a teammate's machine"},
      {"\xff", "desk-7", "desk-7"},
      {nullptr, " desk-7 ", "desk-7"},
      {nullptr, nullptr, machine},
  };
  // Environment variables belong to the whole process, so HOSTNAME is put back at the end for the
  // tests that run after this one. Unset and empty are treated alike here.
  std::string saved_host = std::getenv("HOSTNAME") ? std::getenv("HOSTNAME") : "";
  for (const auto& c : cases) {
    c.hostname ? setenv("HOSTNAME", c.hostname, 1) : unsetenv("HOSTNAME");
    c.computername ? setenv("COMPUTERNAME", c.computername, 1) : unsetenv("COMPUTERNAME");
    EXPECT_EQ(local_device_name(), c.name) << (c.hostname ? c.hostname : "(unset)");
  }
  unsetenv("COMPUTERNAME");
  saved_host.empty() ? unsetenv("HOSTNAME") : setenv("HOSTNAME", saved_host.c_str(), 1);
}

TEST(MemberLogBatch, NeverEndsInsideARunOfEqualTimes) {
  auto events = [](std::vector<std::string> times) {
    std::vector<model::AppEvent> out;
    // Times as long as real ones, beyond any short-string buffer.
    for (auto& t : times) out.push_back(model::AppEvent{.ts = "2025-01-01T00:00:00.000000" + t});
    return out;
  };
  auto times = [](const std::vector<model::AppEvent>& batch) {
    std::string out;
    // The last character is the letter the case supplied, so a batch reads back as a short word.
    for (const auto& e : batch) out += e.ts.back();
    return out;
  };
  // Each case is cut with a limit of 3. For a b c d the cut falls between different times, and
  // "abc" goes out. For a b c c it would split the two c's, so the batch backs up to "ab"; a c c c
  // backs up to "a". In a b b c the run of b's ends inside the batch and stays. With c c c c
  // backing up would leave nothing to send, so the limit wins.
  struct Case {
    std::vector<std::string> times;
    std::string batch;
  } cases[] = {
      {{"a", "b", "c"}, "abc"},
      {{"a", "b", "c", "d"}, "abc"},
      {{"a", "b", "c", "c"}, "ab"},
      {{"a", "c", "c", "c"}, "a"},
      {{"a", "b", "b", "c"}, "abb"},
      // A run longer than a batch cannot wait for the next one.
      {{"c", "c", "c", "c"}, "ccc"},
  };
  for (const auto& c : cases) EXPECT_EQ(times(member_log_batch(events(c.times), 3)), c.batch);
}

TEST_F(Member, TheLogPushCarriesARunOfEqualTimesWhole) {
  ASSERT_TRUE(enrol());
  // 499 events at their own times, then three at one time across the 500 boundary.
  for (int i = 0; i < 499; ++i) logged_at(fmt::format("2025-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60), "e" + std::to_string(i));
  for (int i = 0; i < 3; ++i) logged_at("2025-01-01T09:00:00+00:00", "same" + std::to_string(i));
  push_member_log(*app);
  ASSERT_EQ(pushed().size(), 1u);
  // A full batch of 500 would take "same0" and leave its two companions behind. The cursor is a
  // time, so an event at the very time it holds could not be told from one already sent. The batch
  // therefore stops at 499.
  EXPECT_EQ(pushed()[0].size(), 499u);
  EXPECT_EQ(pushed()[0].back(), "e498");
  EXPECT_EQ(enrollment().logsCursor, "2025-01-01T00:08:18+00:00");
  push_member_log(*app);
  ASSERT_EQ(pushed().size(), 2u);
  auto second = pushed()[1];
  // Enrolment logs an event of its own at the present time, so the second batch may hold more than
  // the three. Only its first three entries are compared, and sorted, since events at one time
  // have no order to rely on.
  ASSERT_GE(second.size(), 3u);
  std::vector<std::string> run(second.begin(), second.begin() + 3);
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"same0", "same1", "same2"}));
}

TEST_F(Member, SyncNeedsAMembershipThatCanBeRefreshed) {
  EXPECT_EQ(sync_team_snapshot(*app).error(), "This installation has not joined a Quorvel.");
  // No token is stored at this point, yet the answer is about the offline file: that check comes
  // before the one for the token.
  app->store.lock()->enrollment = model::MemberEnrollment{.host = "Offline team file", .offlineFile = true};
  EXPECT_EQ(sync_team_snapshot(*app).error(),
            "this offline team snapshot cannot be refreshed; import a fresh file from the administrator");
  ASSERT_TRUE(enrol());
  // The record still names a host, but without its token the membership cannot be used.
  ASSERT_TRUE(store::delete_secret(kMemberTokenEntry));
  EXPECT_EQ(sync_team_snapshot(*app).error(), "This installation's enrollment is gone — join again.");
}

TEST_F(Member, ASyncReplyThatCannotBeReadChangesNothing) {
  // Seals a snapshot under the given key, which for a member is its token. The scripted enrolment
  // hands out "t", so bundles sealed with "t" open and reach the next check, while one sealed with
  // another key fails at opening.
  auto sealed = [](const std::string& key, const std::string& plaintext) {
    return base64_encode(*seal_team_snapshot(key, plaintext));
  };
  auto bundle = [](const std::string& b) { return frame(R"({"ok":true,"version":"v2","bundle":")" + b + "\"}"); };
  // The cases go one step deeper each time: no bundle, bad base64, a wrong key, plaintext that is
  // not JSON, then feature grants that are null or contain an unknown name. The string "true" for
  // `unchanged` does not count as the boolean, so that reply is searched for a bundle it lacks.
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {frame(R"({"ok":true,"unchanged":"true"})"), "the Quorvel sent no snapshot"},
      {bundle("not base64!"), "the snapshot was not readable"},
      {bundle(sealed("another token", "{}")), "could not open the snapshot"},
      {bundle(sealed("t", "not json")), "the snapshot was not readable: "},
      {bundle(sealed("t", R"({"features":null})")), "the snapshot's feature grants were not readable: "},
      {bundle(sealed("t", R"({"features":["metrics","bogus"]})")), "the snapshot's feature grants were not readable: "},
  };
  std::vector<std::string> script{frame(R"({"ok":true,"token":"t","username":"Mira","deviceId":"dev-1"})")};
  for (const auto& c : cases) script.push_back(c.reply);
  ScriptedPeer peer(host_tls, script);
  ASSERT_TRUE(enroll_with_local_account(*app, "127.0.0.1", peer.port, pin, "CODE", "Mira", "password"));
  add_server("srv-local");
  // A copy of the whole document, taken after enrolment and with one local server in it. Each
  // failed sync is compared with it, so a half-applied snapshot would show at once.
  store::Store before = *app->store.read();
  for (const auto& c : cases) {
    auto synced = sync_team_snapshot(*app);
    ASSERT_FALSE(synced);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(synced.error().text.starts_with(c.error) && synced.error().text.size() > c.error.size()) << synced.error();
    else
      EXPECT_EQ(synced.error(), c.error);
    EXPECT_TRUE(store::same_document(*app->store.read(), before)) << c.error;
  }
  // The sync request carried the token and the version held.
  auto sent = json::parse(peer.requests()[1]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(team_body(*sent), R"({"have":"","op":"sync","token":"t"})");
}

TEST_F(Member, ASyncMergesTheSnapshotAndOnlyAChangedOnePushesTheLog) {
  ASSERT_TRUE(enrol());
  add_server("srv-local");
  logged_at("2025-01-01T00:00:00+00:00", "before the first sync");
  auto first = sync_team_snapshot(*app);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->snapshotVersion.size(), 16u);
  EXPECT_EQ(first->features, (std::vector<F>{F::metrics, F::files}));
  EXPECT_EQ(first->accessLevel, "read");
  ASSERT_TRUE(first->lastSyncAt);
  EXPECT_GT(first->snapshotExpiresAt, *first->lastSyncAt);
  std::size_t team = 0;
  // Adds up the flags, which counts only the servers the host supplied and leaves out "srv-local".
  for (const auto& s : app->store.read()->servers) team += s.fromQuorvel;
  EXPECT_EQ(team, 2u);
  auto synced = event_titled("Synced from the Quorvel");
  ASSERT_TRUE(synced);
  // The count is the whole inventory: the two supplied servers and the local one.
  EXPECT_EQ(synced->body, "3 servers");
  ASSERT_EQ(pushed().size(), 1u);
  EXPECT_EQ(pushed()[0][0], "before the first sync");

  const std::string cursor = enrollment().logsCursor;
  ASSERT_FALSE(cursor.empty());

  // Nothing changed at the host: the window moves on, nothing is logged and
  // the log waits for the next changed snapshot.
  logged_at("2099-01-01T00:00:00+00:00", "after the first sync");
  auto second = sync_team_snapshot(*app);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->snapshotVersion, first->snapshotVersion);
  EXPECT_GE(*second->lastSyncAt, *first->lastSyncAt);
  EXPECT_EQ(count_titled("Synced from the Quorvel", 1), 1u);
  EXPECT_EQ(pushed().size(), 1u);
  EXPECT_EQ(enrollment().logsCursor, cursor);
}

TEST_F(Member, JoiningAFreshInstallationMakesAMemberAccountAndSyncs) {
  // The name is sent in lower case with blanks, but the new account takes the host's spelling,
  // "Mira".
  std::string answer = call("join_team", join_args(invite(), " mira "));
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  auto user = json::from_text<model::User>(answer.substr(3));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "Mira");
  EXPECT_EQ(user->role, "member");
  EXPECT_TRUE(user->id.starts_with("user-"));
  EXPECT_EQ(signed_in(), user->id);
  EXPECT_TRUE(accounts::verify_user_password(user->id, "password"));
  auto e = enrollment();
  EXPECT_EQ(e.ownerUserId, user->id);
  EXPECT_TRUE(e.lastSyncAt) << "the first sync ran";
  EXPECT_EQ(morvane::testing::read_file(dir / "quorvel-store.json").find(user->id) != std::string::npos, true);
  // The member's own view and a second sync through the gate.
  EXPECT_TRUE(call("member_status").starts_with(R"(ok {"host":"127.0.0.1")"));
  // The second call in the message runs only if the check fails, to show the answer.
  EXPECT_TRUE(call("sync_member").starts_with("ok ")) << call("sync_member");
}

TEST_F(Member, AJoinWhoseFirstSyncFailsStillSignsIn) {
  // The scripted host enrols and then drops the sync without a reply.
  ScriptedPeer peer(host_tls, {frame(R"({"ok":true,"token":"t","username":"Mira","deviceId":"dev-1"})"), ""});
  std::string answer = call("join_team", join_args("CODE", "Mira", "password", peer.port));
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  auto failed = event_titled("Joined, but the first sync failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, "early eof");
  EXPECT_EQ(failed->severity, "warn");
  EXPECT_TRUE(signed_in());
  EXPECT_FALSE(enrollment().lastSyncAt);
}

TEST_F(Member, JoiningTakesNothingOverWithoutTheRightSession) {
  const std::string refusal =
      "err Sign in as an administrator to join a team with an account this installation does not have yet.";
  add_user("u-boss", "boss", "admin");
  add_user("u-kim", "kim", "member");
  // A store held for recovery is refused before the host is asked.
  app->store.lock()->recovery_reason = "the store needs recovery";
  EXPECT_EQ(call("join_team", join_args(invite())), "err the store needs recovery");
  app->store.lock()->recovery_reason.reset();
  // An unknown name on an installation with accounts: not without an administrator.
  std::string code = invite();
  EXPECT_EQ(call("join_team", join_args(code)), refusal);
  sign_in("u-kim");
  EXPECT_EQ(call("join_team", join_args(code)), refusal);
  EXPECT_FALSE(invite_used());
  EXPECT_EQ(signed_in(), "u-kim");
  // An existing account's name needs its own password.
  EXPECT_EQ(call("join_team", join_args(code, "kim", "wrong password")),
            "err The password does not match the existing local account; enrollment was not changed.");

  // An administrator may join with a new account.
  sign_in("u-boss");
  ASSERT_TRUE(call("join_team", join_args(code)).starts_with("ok "));
  // Joining switched the session from the administrator to the account it had just made.
  std::string mira = *signed_in();
  EXPECT_NE(mira, "u-boss");

  // The membership now belongs to Mira: with her name and password she may
  // take it up again without a session.
  app->signed_in_user.lock()->reset();
  EXPECT_TRUE(call("join_team", join_args(invite(), "mira", "password")).starts_with("ok "));
  EXPECT_EQ(signed_in(), mira);
  // kim, with kim's own password, may not replace it, signed in or not.
  app->signed_in_user.lock()->reset();
  const std::string replace =
      "err This installation is already a member of a Quorvel; only an administrator or the membership's "
      "owner can replace it.";
  EXPECT_EQ(call("join_team", join_args(invite(), "kim", "password")), replace);
  sign_in("u-kim");
  // The rule also holds in the function under the command, called directly here. It returns the
  // bare text, so the leading "err " is cut from the expected answer.
  EXPECT_EQ(enroll_with_local_account(*app, "127.0.0.1", port, pin, invite(), "kim", "password").error(),
            replace.substr(4));
  EXPECT_FALSE(invite_used());
  // An administrator may.
  sign_in("u-boss");
  // This command enrols without making an account for the name, so the signed-in administrator
  // becomes the owner.
  EXPECT_TRUE(call("enroll_member", join_args(invite())).starts_with("ok "));
  EXPECT_EQ(enrollment().ownerUserId, "u-boss");
}

TEST_F(Member, LeavingDropsWhatTheHostSupplied) {
  EXPECT_EQ(call("leave_quorvel"), "err sign in to continue");
  add_user("u-boss", "boss", "admin");
  sign_in("u-boss");
  EXPECT_EQ(call("leave_quorvel"), "ok null");  // never enrolled
  ASSERT_TRUE(enrol());
  ASSERT_TRUE(sync_team_snapshot(*app));
  add_server("srv-local");

  // A save that fails keeps the credential entries the store file still names.
  std::filesystem::path good = app->store.read()->path;
  break_saves();
  EXPECT_TRUE(call("leave_quorvel").starts_with("err "));
  // The token goes even when the save fails, but the credential stays, because the store file
  // still refers to it and would be left pointing at nothing.
  EXPECT_FALSE(secret(std::string(kMemberTokenEntry)));
  EXPECT_EQ(secret(team_auth), "team-secret");

  app->store.lock()->path = good;
  ASSERT_TRUE(store::set_secret(kMemberTokenEntry, "t"));
  ASSERT_TRUE(enrol());
  ASSERT_TRUE(sync_team_snapshot(*app));
  EXPECT_EQ(call("leave_quorvel"), "ok null");
  EXPECT_EQ(enrollment(), model::MemberEnrollment{});
  EXPECT_FALSE(secret(std::string(kMemberTokenEntry)));
  // This guard lives to the end of the test, so it is taken only after the last command has run.
  auto store = app->store.read();
  ASSERT_EQ(store->servers.size(), 1u);
  EXPECT_EQ(store->servers[0].id, "srv-local");
  EXPECT_TRUE(store->auths.empty());
}

// A session opened on a server, counting its closes.
struct CountedSession : state::LiveSession {
  // Counts rather than sets a flag, so that a session closed twice is noticed as well as one never
  // closed.
  void close() override { ++closes; }
  std::atomic<int> closes{0};
};

// The host revokes the device, or removes it, or removes its account: each
// road that hears "not authorised" ends the membership here, whatever was open.
TEST_F(Member, ADeviceTheHostNoLongerKnowsKeepsNothing) {
  enum class Took { revoked, removed, account_gone };
  enum class Road { sync, metrics, files };
  struct Case {
    // Each way of losing the device is paired with one road, which covers every way and every road
    // in three rounds without trying all nine pairs.
    Took took;
    Road road;
  } cases[] = {{Took::revoked, Road::sync}, {Took::removed, Road::metrics}, {Took::account_gone, Road::files}};
  const std::string revoked_text =
      "The Quorvel at 127.0.0.1 revoked this device: the servers and credentials it supplied were removed "
      "from this machine.";
  add_server("srv-local");
  // Write access brings the credential and its secret.
  host->store.lock()->user_access[0].level = "write";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.took));
    if (c.took == Took::account_gone) {
      auto store = host->store.lock();
      if (store->users.empty()) store->users.push_back(model::User{.id = host_user, .username = "Mira", .role = "member"});
    }
    // Both installations share one credential store, so the previous round's clean-up also removed
    // the host's entry. It is put back before the next sync hands it out.
    ASSERT_TRUE(store::set_secret(team_auth, "team-secret"));
    ASSERT_TRUE(enrol());
    ASSERT_TRUE(sync_team_snapshot(*app));
    ASSERT_EQ(app->store.read()->auths.size(), 1u);
    // One session on a supplied server and one on a local server: only the first may be closed
    // when the membership ends.
    auto team_terminal = std::make_shared<CountedSession>();
    auto own_terminal = std::make_shared<CountedSession>();
    state::register_session(*app, state::SessionKind::terminal, "term-team", team_terminal, {"u-x", "srv-h1"});
    state::register_session(*app, state::SessionKind::terminal, "term-own", own_terminal, {"u-x", "srv-local"});
    ASSERT_TRUE(state::file_window_token(*app, "srv-h2", "u-x"));

    // Read before the host drops the device, because the clean-up on this side empties the
    // enrolment.
    const std::string device = enrollment().deviceId;
    if (c.took == Took::revoked) {
      ASSERT_TRUE(cmd_revoke_device(*host, device, true));
    }
    if (c.took == Took::removed) {
      ASSERT_TRUE(cmd_remove_device(*host, device));
    }
    if (c.took == Took::account_gone) host->store.lock()->users.clear();

    // Stays "answered" if the host accepts the request, which makes the comparison below fail with
    // a telling text.
    std::string refused = "answered";
    if (c.road == Road::sync) {
      if (auto r = sync_team_snapshot(*app); !r) refused = r.error();
    } else {
      json::Value request = json::Value::object();
      request.set("op", c.road == Road::metrics ? "metrics" : "file-list");
      request.set("token", *secret(std::string(kMemberTokenEntry)));
      request.set("serverId", "srv-h1");
      request.set("path", "/");
      // This overload takes the application, so a refusal can end the membership in it. The one
      // that takes an address and a fingerprint has no state to change.
      if (auto r = exchange_team_request(*app, enrollment(), request); !r) refused = r.error();
    }
    EXPECT_EQ(refused, revoked_text);

    {
      // The read guard is confined to this block, so it is gone before the later calls use the
      // application again.
      auto store = app->store.read();
      ASSERT_EQ(store->servers.size(), 1u);
      EXPECT_EQ(store->servers[0].id, "srv-local");
      EXPECT_TRUE(store->auths.empty());
      // An empty `host` means not joined, which is why a further sync answers that way. The
      // address survives only in `revokedHost`.
      EXPECT_EQ(store->enrollment.host, "");
      EXPECT_EQ(store->enrollment.revokedHost, "127.0.0.1");
      EXPECT_TRUE(store->enrollment.revokedAt);
      ASSERT_FALSE(store->notifications.empty());
      EXPECT_EQ(store->notifications.front().title, "This device was removed from its Quorvel");
    }
    EXPECT_FALSE(secret(team_auth));
    EXPECT_FALSE(secret(std::string(kMemberTokenEntry)));
    EXPECT_EQ(team_terminal->closes.load(), 1);
    EXPECT_EQ(own_terminal->closes.load(), 0);
    EXPECT_FALSE(state::find_session(*app, state::SessionKind::terminal, "term-team"));
    EXPECT_TRUE(state::find_session(*app, state::SessionKind::terminal, "term-own"));
    EXPECT_FALSE(state::take_file_window(*app, "srv-h2"));
    (void)state::take_session(*app, state::SessionKind::terminal, "term-own");
    // Saved so, and the page reads it.
    EXPECT_EQ(store::load_store(dir.path()).enrollment.revokedHost, "127.0.0.1");
    auto removed = event_titled("Removed from the Quorvel");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->body, "The Quorvel at 127.0.0.1 revoked this device; 2 servers it supplied were removed.");
    EXPECT_EQ(sync_team_snapshot(*app).error(), "This installation has not joined a Quorvel.");
  }
}

// A host out of reach, a refusal of one server, or a refusal of a token this
// installation no longer holds: the membership and all it supplied stay.
TEST_F(Member, ARefusalThatIsNotAboutThisDeviceChangesNothing) {
  host->store.lock()->user_access[0].level = "write";
  ASSERT_TRUE(enrol());
  ASSERT_TRUE(sync_team_snapshot(*app));
  auto team_terminal = std::make_shared<CountedSession>();
  state::register_session(*app, state::SessionKind::terminal, "term-team", team_terminal, {"u-x", "srv-h1"});
  const model::MemberEnrollment before = enrollment();
  const std::size_t servers = app->store.read()->servers.size();
  auto metrics = [&](const std::string& token, const std::string& server) {
    json::Value request = json::Value::object();
    request.set("op", "metrics");
    request.set("token", token);
    request.set("serverId", server);
    return exchange_team_request(*app, enrollment(), request);
  };
  const std::string token = *secret(std::string(kMemberTokenEntry));
  // The token is good and only the server is unknown. The text begins with "not authorised" too,
  // so a test on the beginning alone would wrongly end the membership.
  EXPECT_EQ(metrics(token, "srv-elsewhere").error(), "not authorised for that server");
  // Here the text is exactly the one that ends a membership, but the token sent is not the one
  // held. Such an answer says nothing about the present enrolment.
  EXPECT_EQ(metrics("0123456789abcdef-an-old-token", "srv-h1").error(), "not authorised");
  // The fixture stops the host again in `TearDown`, so stopping it twice has to work.
  stop_team_server(*host);
  auto unreachable = sync_team_snapshot(*app);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(std::string(unreachable.error()).starts_with("could not reach 127.0.0.1:")) << unreachable.error();

  EXPECT_EQ(enrollment(), before);
  EXPECT_EQ(app->store.read()->servers.size(), servers);
  EXPECT_EQ(app->store.read()->auths.size(), 1u);
  EXPECT_EQ(secret(team_auth), "team-secret");
  EXPECT_EQ(secret(std::string(kMemberTokenEntry)), token);
  EXPECT_EQ(team_terminal->closes.load(), 0);
  (void)state::take_session(*app, state::SessionKind::terminal, "term-team");
}

// The start-up task, without a host of the fixture's (it may start one).
class MemberStartup : public accounts::testing::AccountsTest {
 protected:
  void TearDown() override {
    stop_team_server(*app);
    AccountsTest::TearDown();
  }
  // A network or offline membership with one team server and credential.
  void member_of(bool offline, std::string expires) {
    auth = new_prefixed_id("auth");
    ASSERT_TRUE(store::set_secret(auth, "team-secret"));
    ASSERT_TRUE(store::set_secret(kMemberTokenEntry, "member-token"));
    auto store = app->store.lock();
    store->enrollment = model::MemberEnrollment{.host = offline ? "Offline team file" : "127.0.0.1",
                                                .offlineFile = offline,
                                                .port = static_cast<std::uint16_t>(offline ? 0 : 9),
                                                .snapshotVersion = "0123456789abcdef",
                                                .snapshotExpiresAt = std::move(expires)};
    store->servers.push_back(model::Server{.id = "srv-team", .fromQuorvel = true});
    store->servers.push_back(model::Server{.id = "srv-own"});
    store->auths.push_back(model::Authentication{.id = auth, .fromQuorvel = true});
  }
  std::size_t servers() { return app->store.read()->servers.size(); }
  std::string auth;
};

TEST_F(MemberStartup, AnExpiredSnapshotLeavesTheInventory) {
  member_of(false, "2000-01-01T00:00:00+00:00");
  team_host_start_task(*app);
  EXPECT_EQ(servers(), 1u);
  EXPECT_FALSE(secret(auth));
  auto e = app->store.read()->enrollment;
  // A network membership outlives its snapshot: the host and the token stay, so a later sync can
  // fetch the servers again. The version is emptied, as nothing of the old snapshot is held any
  // more.
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.snapshotVersion, "");
  EXPECT_EQ(secret(std::string(kMemberTokenEntry)), "member-token");
  auto expired = event_titled("Quorvel snapshot expired");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->severity, "warn");
  // Saved as well.
  auto stored = store::load_store(dir.path());
  EXPECT_EQ(stored.servers.size(), 1u);
}

TEST_F(MemberStartup, AnExpiredOfflineFileIsClearedAndAFreshOneStays) {
  member_of(true, "2000-01-01T00:00:00+00:00");
  team_host_start_task(*app);
  // An offline file has no host to ask for a newer one, so the whole record goes, unlike the
  // network membership above.
  EXPECT_EQ(app->store.read()->enrollment, model::MemberEnrollment{});
  EXPECT_EQ(servers(), 1u);

  // An empty expiry counts as none. The "srv-own" left from the first call and the two added here
  // make three.
  member_of(false, "");
  team_host_start_task(*app);
  EXPECT_EQ(servers(), 3u);
  member_of(false, "2999-01-01T00:00:00+00:00");
  team_host_start_task(*app);
  // The version is the sign to look at: an expired snapshot would have emptied it.
  EXPECT_EQ(app->store.read()->enrollment.snapshotVersion, "0123456789abcdef");
}

TEST_F(MemberStartup, AFailedSaveKeepsTheEntriesAndABusyPortIsReported) {
  member_of(false, "2000-01-01T00:00:00+00:00");
  break_saves();
  team_host_start_task(*app);
  // The supplied server leaves the inventory in memory although the save failed. Its secret stays,
  // since the file on disk still names it.
  EXPECT_EQ(servers(), 1u);
  EXPECT_EQ(secret(auth), "team-secret");

  app->store.lock()->path = dir / "quorvel-store.json";
  // Keeps the port occupied until the test ends, so the team server cannot bind it.
  morvane::testing::ListeningPort taken(/*any=*/true, 1);
  {
    auto store = app->store.lock();
    store->quorvel.enabled = true;
    store->quorvel.port = taken.port();
  }
  team_host_start_task(*app);
  auto refused = event_titled("Team server could not start");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->body.starts_with("could not listen on port ")) << refused->body;
}

}  // namespace
}  // namespace morvane::teamnet
