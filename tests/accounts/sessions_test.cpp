// The signed-in slot, its guards, the account switch and remembered sign-ins.
#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "accounts_fixture.hpp"
#include "core/json/record.hpp"
#include "sftp/sftp.hpp"
#include "store/store.hpp"

namespace morvane::accounts::testing {
namespace {

// In seconds, the unit of expiresAt.
constexpr std::uint64_t kDay = 86400;
const SysTime kStart = *parse_rfc3339("2025-03-01T12:00:00Z");
// Global because the clock hook is given a plain function, which can't capture a fixture member.
// Tests move time by assigning to it.
SysTime g_clock = kStart;
SysTime test_clock() {
  return g_clock;
}

// Dereferences the conversion unchecked, so pass only times at or after the Unix epoch.
std::uint64_t seconds(SysTime t) {
  return *epoch_seconds(t);
}

// The resume table below also tries this token one character shorter and one longer, and both are
// refused.
constexpr std::string_view kToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43

// Adds a movable clock, two stored accounts and helpers for live sessions to the shared accounts
// fixture.
class Sessions : public AccountsTest {
 protected:
  // The clock is a global that tests move, so it goes back to kStart before each one; otherwise a
  // test would inherit the last one's time.
  void SetUp() override {
    AccountsTest::SetUp();
    g_clock = kStart;
    set_clock_for_testing(&test_clock);
    add_user("user-a", "alice", "admin");
    add_user("user-b", "bob", "member");
  }

  // One counting session in every live registry, owned by `owner`.
  struct Open {
    // Shared with the registries, so the close counts can still be read after the registries have
    // let go of the sessions.
    std::shared_ptr<CountingSession> terminal, vnc, rdp, support, listener;
    // A sum over the five sessions: 5 when each was closed once, 0 when none was touched.
    int closed() const {
      return terminal->closed + vnc->closed + rdp->closed + support->closed + listener->closed;
    }
  };
  // Only the terminal gets an entry in session_owners. The other four are known to their
  // registries alone, so a test expecting five closes also shows that closing doesn't depend on an
  // owner entry.
  Open open_sessions(const std::string& owner) {
    Open o{std::make_shared<CountingSession>(), std::make_shared<CountingSession>(),
           std::make_shared<CountingSession>(), std::make_shared<CountingSession>(),
           std::make_shared<CountingSession>()};
    state::register_session(*app, state::SessionKind::terminal, "term-1", o.terminal);
    state::register_session(*app, state::SessionKind::vnc, "vnc-1", o.vnc);
    state::register_session(*app, state::SessionKind::rdp, "rdp-1", o.rdp);
    state::register_session(*app, state::SessionKind::support_session, "sup-1", o.support);
    state::register_session(*app, state::SessionKind::support_listener, "tok-1", o.listener);
    (*app->session_owners.lock())["term-1"] = {owner, "srv-1"};
    return o;
  }
  // Checks the owner table too, since an entry left there would point at a session that is gone.
  bool registries_empty() {
    using K = state::SessionKind;
    for (K kind : {K::terminal, K::vnc, K::rdp, K::support_session, K::support_listener})
      if (state::session_count(*app, kind) != 0) return false;
    return app->session_owners.lock()->empty();
  }
  // The stored text exactly as written, or nullopt when there is no entry.
  std::optional<std::string> remembered() {
    return creds->peek(store::kSecretService, kRememberedSessionEntry);
  }
};

// Walks the three outcomes: nobody signed in, a signed-in id with no stored user, and a stored
// user.
TEST_F(Sessions, RequireSessionAccountCopiesTheStoredUser) {
  EXPECT_EQ(require_session_account(*app).error(), "sign in to continue");
  sign_in("user-gone");
  EXPECT_EQ(require_session_account(*app).error(), "session account no longer exists");
  sign_in("user-b");
  app->store.lock()->writes_blocked = true;  // not the guard's concern
  auto u = require_session_account(*app);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "bob");
}

// The guard is told which account started the connection and compares it with the one signed in
// now. A match records the owner; a mismatch closes and unregisters the new session.
TEST_F(Sessions, GuardRegistersOrClosesTheNewSession) {
  sign_in("user-a");
  EXPECT_TRUE(guard_account_unchanged(*app, "user-a", "term-9", "srv-1"));
  // Copied out, because the lock lasts only until the end of this statement.
  auto owner = app->session_owners.lock()->at("term-9");
  EXPECT_EQ(owner.user_id, "user-a");
  EXPECT_EQ(owner.server_id, "srv-1");

  // The two ways the slot can stop matching user-a: another account signed in, or nobody signed
  // in.
  for (std::optional<std::string> now_signed_in :
       {std::optional<std::string>("user-b"), std::optional<std::string>()}) {
    *app->signed_in_user.lock() = now_signed_in;
    auto term = std::make_shared<CountingSession>();
    auto vnc = std::make_shared<CountingSession>();
    state::register_session(*app, state::SessionKind::terminal, "s-new", term);
    state::register_session(*app, state::SessionKind::vnc, "s-new", vnc);
    // A bystander under a different id, to show that the guard removes only the id it was given.
    state::register_session(*app, state::SessionKind::rdp, "s-other", std::make_shared<CountingSession>());
    auto r = guard_account_unchanged(*app, "user-a", "s-new", "srv-1");
    EXPECT_EQ(r.error(), "The account changed while connecting; the connection was closed.");
    // One id can be present under several kinds, and the guard closes it in both.
    EXPECT_EQ(term->closed + vnc->closed, 2);
    EXPECT_EQ(state::find_session(*app, state::SessionKind::terminal, "s-new"), nullptr);
    EXPECT_EQ(state::find_session(*app, state::SessionKind::vnc, "s-new"), nullptr);
    EXPECT_NE(state::find_session(*app, state::SessionKind::rdp, "s-other"), nullptr);
    EXPECT_FALSE(app->session_owners.lock()->contains("s-new"));
  }
}

TEST_F(Sessions, SwitchClosesEverythingAndForgetsTheRememberedSignIn) {
  sign_in("user-a");
  auto open = open_sessions("user-a");
  // Taken before the switch, which must raise it.
  auto generation = sftp::file_workspace_generation(*app);
  // Not a valid record on purpose: the switch must remove the entry whatever it holds.
  remember_raw_entry("anything");
  ASSERT_TRUE(switch_signed_in_account(*app, "user-b"));
  EXPECT_EQ(open.closed(), 5);
  EXPECT_TRUE(registries_empty());
  EXPECT_GT(sftp::file_workspace_generation(*app), generation);
  EXPECT_FALSE(remembered());
  EXPECT_EQ(signed_in(), "user-b");

  // A failed forget stops the switch signed out.
  creds->fail_entry(platform::CredentialOp::kRemove, std::string(store::kSecretService),
                    std::string(kRememberedSessionEntry), platform::platform_failure("bus gone"));
  auto r = switch_signed_in_account(*app, "user-a");
  EXPECT_FALSE(r);
  // The slot held user-b before this call, so an empty slot shows that neither the old nor the new
  // account stays signed in.
  EXPECT_FALSE(signed_in());
}

TEST_F(Sessions, RememberThenResumeWithinThirtyDays) {
  EXPECT_EQ(call("remember_session"), "err sign in to continue");
  sign_in("user-b");
  ASSERT_EQ(call("remember_session"), "ok null");
  auto stored = json::from_text<model::SessionRecord>(remembered().value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->userId, "user-b");
  // With kStart at 1740830400, the expiry is 1740830400 + 2592000 = 1743422400.
  EXPECT_EQ(stored->expiresAt, seconds(kStart) + 30 * kDay);
  EXPECT_TRUE(remembered_session_valid(*stored, seconds(kStart)));

  *app->signed_in_user.lock() = std::nullopt;
  // The last second in which the record is still valid.
  g_clock = kStart + std::chrono::seconds(30 * kDay - 1);
  EXPECT_EQ(
      call("resume_session"),
      R"(ok {"id":"user-b","username":"bob","role":"member","addedAt":"","displayName":"","email":""})");
  EXPECT_EQ(signed_in(), "user-b");
  EXPECT_TRUE(remembered());  // resuming does not move the expiry

  // Now equal to expiresAt already counts as expired. The answer is null rather than an error, and
  // the entry is deleted.
  g_clock = kStart + std::chrono::seconds(30 * kDay);
  *app->signed_in_user.lock() = std::nullopt;
  EXPECT_EQ(call("resume_session"), "ok null");
  EXPECT_FALSE(remembered());
  EXPECT_FALSE(signed_in());

  // A second remember replaces the first.
  sign_in("user-b");
  ASSERT_EQ(call("remember_session"), "ok null");
  std::string first = *remembered();
  // Moves the expiry by ten seconds, which is enough to make the two stored texts differ.
  g_clock += std::chrono::seconds(10);
  ASSERT_EQ(call("remember_session"), "ok null");
  EXPECT_NE(*remembered(), first);
  EXPECT_EQ(json::from_text<model::SessionRecord>(*remembered())->expiresAt,
            seconds(g_clock) + 30 * kDay);
}

// Each row is raw stored text and whether it signs user-a in. Accepted rows cover both record
// forms, any key order, surrounding spaces, an unknown key, and a token with digits, "-" and "_".
// Refused rows cover an expiry equal to now, tokens of 42 or 44 characters or with "+" or "/",
// blank or unknown users, expiries that aren't plain unsigned integers, a missing field, trailing
// text, and text that isn't JSON.
TEST_F(Sessions, StoredRecordsThatDoNotResumeAreDeleted) {
  const std::uint64_t now = seconds(kStart);
  // Doubled braces are fmt escapes for single ones, so the result is one plain JSON object.
  auto rec = [&](std::string_view token, std::string_view user, std::uint64_t expires) {
    return fmt::format(R"({{"token":"{}","userId":"{}","expiresAt":{}}})", token, user, expires);
  };
  struct Case {
    std::string stored;
    bool resumes;
  } cases[] = {
      {rec(kToken, "user-a", now + 1), true},
      {fmt::format(R"( ["{}","user-a",{}] )", kToken, now + 1), true},
      {fmt::format(R"({{"userId":"user-a","x":null,"expiresAt":{},"token":"{}"}})", now + 9,
                   kToken),
       true},
      {rec("0123456789abcdefghijklmnopqrstuvwxyzABC-_89", "user-a", now + 1), true},
      {rec(kToken, "user-a", now), false},
      {rec(kToken.substr(1), "user-a", now + 1), false},
      {rec(std::string(kToken) + "A", "user-a", now + 1), false},
      {rec("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+", "user-a", now + 1), false},
      {rec("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/", "user-a", now + 1), false},
      {rec(kToken, " \t ", now + 1), false},
      {rec(kToken, " user-a ", now + 1), false},  // valid form, no such user
      {rec(kToken, "user-gone", now + 1), false},
      {fmt::format(R"({{"token":"{}","userId":"user-a","expiresAt":-1}})", kToken), false},
      {fmt::format(R"({{"token":"{}","userId":"user-a","expiresAt":1e12}})", kToken), false},
      {fmt::format(R"(["{}","user-a"])", kToken), false},
      {rec(kToken, "user-a", now + 1) + " {}", false},
      {"not json", false},
      {"", false},
  };
  // Every row starts signed out with its own entry, so no row depends on the one before.
  for (const auto& c : cases) {
    *app->signed_in_user.lock() = std::nullopt;
    remember_raw_entry(c.stored);
    std::string answer = call("resume_session");
    if (c.resumes) {
      EXPECT_TRUE(answer.starts_with(R"(ok {"id":"user-a")")) << c.stored << " -> " << answer;
      // Compared with the raw text, so a resume that rewrote the record in tidier form would fail
      // here.
      EXPECT_EQ(remembered(), c.stored);
      EXPECT_EQ(signed_in(), "user-a");
    } else {
      // A record that can't be used is answered like having none, not reported as an error.
      EXPECT_EQ(answer, "ok null") << c.stored;
      EXPECT_FALSE(remembered()) << c.stored;
      EXPECT_FALSE(signed_in());
    }
  }
}

TEST_F(Sessions, ResumeFailuresAndNothingStored) {
  EXPECT_EQ(call("resume_session"), "ok null");
  // Resuming with nothing stored must not create an entry either.
  EXPECT_TRUE(creds->contents(store::kSecretService).size() == 2);  // the two passwords only

  creds->fail_entry(platform::CredentialOp::kRead, std::string(store::kSecretService),
                    std::string(kRememberedSessionEntry),
                    platform::platform_failure("dbus timeout"));
  // Reads the same entry through the store while the fault is active, so the expected message
  // comes from the store and isn't repeated here. A failed read must surface as an error, unlike a
  // bad record, which gives null.
  auto direct = store::get_secret(kRememberedSessionEntry);
  ASSERT_FALSE(direct);
  EXPECT_EQ(call("resume_session"), "err " + direct.error());
  creds->clear_faults();

  // Five seconds before 1970. Nothing is stored at this point, so resume reports the clock even
  // with no record to check.
  g_clock = SysTime(std::chrono::seconds(-5));
  EXPECT_EQ(call("resume_session"), "err system clock is before the Unix epoch");
  sign_in("user-a");
  EXPECT_EQ(call("remember_session"), "err system clock is before the Unix epoch");
  EXPECT_FALSE(remembered());
}

// Runs without the fixture, so it installs its own in-memory credentials and resets them at the
// end. The arguments are the user id, the current time and the lifetime in seconds.
TEST(RememberedSession, CreationRefusesBlankUsersAndOverflow) {
  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  EXPECT_EQ(create_remembered_session(" \n", 1, 5).error(),
            "cannot remember a session without an authenticated user");
  // UINT64_MAX - 4 + 5 passes the largest value by one and is refused; UINT64_MAX - 5 + 5 lands
  // exactly on it and is accepted.
  EXPECT_EQ(create_remembered_session("u", UINT64_MAX - 4, 5).error(),
            "session expiry is out of range");
  ASSERT_TRUE(create_remembered_session("u", UINT64_MAX - 5, 5));
  ASSERT_TRUE(create_remembered_session(" u ", 100, 0));  // a lifetime of 0 means 1
  auto r = load_valid_remembered_session(100);
  ASSERT_TRUE(r && *r);
  // Only an id that is blank throughout is refused; spaces around a real one are stored untouched.
  EXPECT_EQ((*r)->userId, " u ");
  // 100 plus the minimum lifetime of 1, so the record is still valid at 100.
  EXPECT_EQ((*r)->expiresAt, 101u);
  EXPECT_TRUE(forget_remembered_session());
  EXPECT_TRUE(forget_remembered_session());  // nothing to delete is fine
  platform::reset_credentials();
}

// A resume that changes the account must clean up like a switch, yet keep the record it resumed
// from, which the second resume below needs.
TEST_F(Sessions, ResumingAnotherAccountClosesWhatTheFirstHadOpen) {
  remember_raw_entry(fmt::format(R"({{"token":"{}","userId":"user-a","expiresAt":{}}})", kToken,
                                 seconds(kStart) + 60));
  sign_in("user-b");
  auto open = open_sessions("user-b");
  ASSERT_TRUE(call("resume_session").starts_with("ok {"));
  EXPECT_EQ(open.closed(), 5);
  EXPECT_TRUE(registries_empty());
  EXPECT_EQ(signed_in(), "user-a");

  // The same account resumed keeps its sessions.
  auto again = open_sessions("user-a");
  // The slot already holds user-a, so the same call must leave all five sessions open.
  ASSERT_TRUE(call("resume_session").starts_with("ok {"));
  EXPECT_EQ(again.closed(), 0);
  EXPECT_FALSE(registries_empty());
}

}  // namespace
}  // namespace morvane::accounts::testing
