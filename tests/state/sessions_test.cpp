// The live-session registry: every kind ends on an account switch, a resumed
// other account and a store replace; closing by owner leaves the others.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <vector>

#include "accounts/accounts.hpp"
#include "app/driver.hpp"
#include "app/reset.hpp"
#include "core/time.hpp"
#include "platform/memory_credentials.hpp"
#include "state/app_state.hpp"
#include "state/sessions.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace morvane::state::testing {
namespace {

using K = SessionKind;
// The tests walk this list, so a kind left out of it would go unchecked. Its seven entries are
// where the expected counts below come from.
constexpr K kAllKinds[] = {K::terminal,        K::container_terminal, K::vnc,  K::rdp,
                           K::support_session, K::support_listener,   K::sftp};
// Four of the seven kinds. For these `open_all` also writes a `session_owners` entry, and
// `close_session` is expected to erase it; for the other three an entry under the same id must be
// left alone.
bool gate_owned(K k) { return k == K::terminal || k == K::container_terminal || k == K::vnc || k == K::rdp; }

// Counts closes instead of setting a flag, so a session closed twice shows as 2 and fails the
// checks for 1.
struct Probe : LiveSession {
  std::atomic<int> closed{0};
  void close() override { ++closed; }
};

// `keep` lets a test read `closed` after the registry has dropped the session; `held` then tells,
// once `keep` is reset, whether some other owner is left.
struct Opened {
  K kind;
  std::string id;
  std::weak_ptr<Probe> held;
  Probe* probe;  // valid while `keep` holds it
  std::shared_ptr<Probe> keep;
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    creds = std::make_shared<platform::MemoryCredentials>();
    platform::set_credentials(creds);
    app = std::make_unique<AppState>(dir.path(), store::load_store(dir.path()), 2);
    // Both accounts must exist in the store, since the tests switch to user-b and resume sessions
    // for either one.
    for (const char* id : {"user-a", "user-b"})
      app->store.lock()->users.push_back(model::User{.id = id, .username = id, .role = "admin"});
  }
  void TearDown() override {
    app.reset();
    platform::reset_credentials();
  }

  // One session of every kind owned by `user`, the way a subsystem opens it:
  // registered, then (for the kinds the gate checks) its owner recorded.
  std::vector<Opened> open_all(const std::string& user, bool keep_alive = true) {
    std::vector<Opened> out;
    for (K k : kAllKinds) {
      auto p = std::make_shared<Probe>();
      // `session_owners` is keyed by id alone, so the id carries both the user and the kind's
      // number to keep the entries apart.
      std::string id = fmt::format("{}-{}", user, static_cast<int>(k));
      register_session(*app, k, id, p, SessionOwner{user, "srv-1"});
      if (gate_owned(k)) (*app->session_owners.lock())[id] = SessionOwner{user, "srv-1"};
      out.push_back({k, id, p, p.get(), keep_alive ? p : nullptr});
    }
    // A file window is not among the kinds above, so it needs its own call. The server id is made
    // from the user, as in "srv-user-a", which gives each user a separate window to look for
    // later.
    EXPECT_TRUE(file_window_token(*app, "srv-" + user, user));
    return out;
  }
  // Covers the registry and the owner records, but not file windows; tests check those through
  // `take_file_window`.
  bool all_empty() {
    for (K k : kAllKinds)
      if (session_count(*app, k) != 0) return false;
    return app->session_owners.lock()->empty();
  }

  morvane::testing::TempDir dir;
  std::shared_ptr<platform::MemoryCredentials> creds;
  std::unique_ptr<AppState> app;
};

TEST_F(Registry, EveryKindEndsOnEveryOccasion) {
  struct Case {
    const char* name;
    bool tells_all_to_close;  // otherwise only the support kinds are cancelled
    std::function<void(AppState&)> run;
  } cases[] = {
      {"account switch", true,
       [](AppState& a) { ASSERT_TRUE(accounts::switch_signed_in_account(a, "user-b")); }},
      {"sign-out", true,
       [](AppState& a) { ASSERT_TRUE(accounts::switch_signed_in_account(a, std::nullopt)); }},
      {"resume of another account", true,
       [this](AppState& a) {
         // user-a is signed in when this runs, so a remembered session for user-b makes the resume
         // a change of account. The expiry lies 600 seconds ahead so that the session has not run
         // out.
         creds->put(store::kSecretService, accounts::kRememberedSessionEntry,
                    fmt::format(R"({{"token":"{}","userId":"user-b","expiresAt":{}}})",
                                std::string(43, 'A'), *accounts::epoch_seconds(now()) + 600));
         auto answer = app::invoke_text(a, "resume_session", "{}");
         ASSERT_TRUE(answer.ok) << answer.json;
       }},
      {"store replace", false, [](AppState& a) { app::reset_after_store_replace(a); }},
  };
  for (const auto& c : cases) {
    // Set again in each round, because the case before may have left user-b or nobody signed in.
    SCOPED_TRACE(c.name);
    *app->signed_in_user.lock() = "user-a";
    auto opened = open_all("user-a");
    auto generation = file_workspace_generation(*app);
    c.run(*app);
    EXPECT_TRUE(all_empty());
    EXPECT_GT(file_workspace_generation(*app), generation);
    EXPECT_FALSE(take_file_window(*app, "srv-user-a"));
    for (auto& o : opened) {
      bool cancelled = o.kind == K::support_session || o.kind == K::support_listener;
      // After a store replace the two support kinds read 1 and the other five read 0: those are
      // dropped from the registry without being closed.
      EXPECT_EQ(o.probe->closed.load(), (c.tells_all_to_close || cancelled) ? 1 : 0)
          << static_cast<int>(o.kind);
      // The test's last strong reference goes here, so `probe` must not be read after this line.
      o.keep.reset();
      EXPECT_TRUE(o.held.expired()) << "the registry still holds kind " << static_cast<int>(o.kind);
    }
  }
}

TEST_F(Registry, ResumingTheSameAccountKeepsItsSessions) {
  *app->signed_in_user.lock() = "user-a";
  auto opened = open_all("user-a");
  creds->put(store::kSecretService, accounts::kRememberedSessionEntry,
             fmt::format(R"({{"token":"{}","userId":"user-a","expiresAt":{}}})", std::string(43, 'A'),
                         *accounts::epoch_seconds(now()) + 600));
  ASSERT_TRUE(app::invoke_text(*app, "resume_session", "{}").ok);
  for (const auto& o : opened) {
    EXPECT_EQ(o.probe->closed.load(), 0);
    EXPECT_EQ(find_session(*app, o.kind, o.id).get(), o.probe);
  }
}

TEST_F(Registry, ClosingByOwnerLeavesOtherUsersSessions) {
  auto a = open_all("user-a");
  auto b = open_all("user-b");
  // A session the gate knows only through the account guard's record.
  auto guarded = std::make_shared<Probe>();
  // Registered without a `SessionOwner`, so only the `session_owners` entry below ties it to
  // user-a; closing by owner has to consult both records.
  register_session(*app, K::rdp, "rdp-guarded", guarded);
  (*app->session_owners.lock())["rdp-guarded"] = SessionOwner{"user-a", "srv-2"};

  // Seven sessions, the guarded one and the file window make 9.
  EXPECT_EQ(close_sessions_of(*app, "user-a"), a.size() + 2);  // and one file window
  EXPECT_EQ(guarded->closed.load(), 1);
  for (const auto& o : a) {
    EXPECT_EQ(o.probe->closed.load(), 1);
    EXPECT_FALSE(find_session(*app, o.kind, o.id));
  }
  for (const auto& o : b) {
    EXPECT_EQ(o.probe->closed.load(), 0);
    EXPECT_EQ(find_session(*app, o.kind, o.id).get(), o.probe);
    EXPECT_EQ(session_owner(*app, o.kind, o.id)->user_id, "user-b");
  }
  // A copy, so the lock is released at the end of this statement and is not held during the loop.
  auto owners = *app->session_owners.lock();
  for (const auto& [id, owner] : owners) EXPECT_EQ(owner.user_id, "user-b") << id;
  // One record for each of user-b's four gate-owned kinds; user-a's four and "rdp-guarded" are
  // gone.
  EXPECT_EQ(owners.size(), 4u);
  EXPECT_FALSE(take_file_window(*app, "srv-user-a"));
  EXPECT_TRUE(take_file_window(*app, "srv-user-b"));
  EXPECT_EQ(close_sessions_of(*app, "nobody"), 0u);
}

// File windows are each app's: closing every window of one (its account
// changed) leaves another app's windows and generation alone.
TEST_F(Registry, TwoAppsKeepFileWindowsOfTheirOwn) {
  morvane::testing::TempDir other_dir;
  AppState other(other_dir.path(), store::load_store(other_dir.path()), 1);
  auto token = file_window_token(*app, "srv-1", "user-a");
  ASSERT_TRUE(token);
  const auto generation = file_workspace_generation(*app);
  // `other` never opened a window, yet closing them all still has to move its generation above 0.
  close_all_file_windows(other);
  EXPECT_GT(file_workspace_generation(other), 0u);
  EXPECT_EQ(file_workspace_generation(*app), generation);
  EXPECT_FALSE(take_file_window(other, "srv-1"));
  auto kept = take_file_window(*app, "srv-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, *token);
}

TEST_F(Registry, OneSessionTakenOrClosedWithItsOwnerRecord) {
  for (K k : kAllKinds) {
    SCOPED_TRACE(static_cast<int>(k));
    auto first = std::make_shared<Probe>();
    auto second = std::make_shared<Probe>();
    register_session(*app, k, "s", first, SessionOwner{"user-a", "srv-1"});
    register_session(*app, k, "s", second, SessionOwner{"user-b", "srv-2"});  // replaces, drops
    // A count of 1 leaves only the local `first`, so the registry gave up the replaced session.
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(session_owner(*app, k, "s")->server_id, "srv-2");
    (*app->session_owners.lock())["s"] = SessionOwner{"user-b", "srv-2"};
    EXPECT_TRUE(close_session(*app, k, "s"));
    EXPECT_EQ(second->closed.load(), 1);
    EXPECT_FALSE(close_session(*app, k, "s"));
    EXPECT_FALSE(find_session(*app, k, "s"));
    EXPECT_FALSE(session_owner(*app, k, "s"));
    // Only the kinds the permission check reads own a `session_owners` entry.
    EXPECT_EQ(app->session_owners.lock()->contains("s"), !gate_owned(k));
    // For the kinds outside the gate the entry is still here and would leak into the next round.
    app->session_owners.lock()->clear();
    EXPECT_FALSE(take_session(*app, k, "missing"));
  }
}

TEST_F(Registry, NothingOpenClosesWithoutEffect) {
  close_all_sessions(*app, CloseOccasion::account_switch);
  close_all_sessions(*app, CloseOccasion::store_replaced);
  EXPECT_TRUE(all_empty());
  EXPECT_EQ(close_sessions_of(*app, "user-a"), 0u);
}

}  // namespace
}  // namespace morvane::state::testing
