// The account commands through the gate, as the interface calls them.
#include <gtest/gtest.h>

#include <future>

#include "accounts/accounts.hpp"
#include "accounts/commands.hpp"
#include "accounts_fixture.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"

namespace morvane::accounts::testing {
namespace {

// Answers are compared as text, so the key order here has to match the command's output exactly.
// The three empty fields hold only for accounts that were added without further details. Nothing
// is escaped, so the arguments must not contain quotes or backslashes.
std::string user_json(std::string_view id, std::string_view name, std::string_view role) {
  return fmt::format(
      R"({{"id":"{}","username":"{}","role":"{}","addedAt":"","displayName":"","email":""}})", id,
      name, role);
}

class Commands : public AccountsTest {};

// ---- sign-in, sign-out, auth_state -----------------------------------------

TEST_F(Commands, LoginMatchesNamesIgnoringAsciiCaseOnly) {
  // Both names match "ADMIN" once ASCII case is ignored and neither matches exactly, so the test
  // also fixes the tie: the account added first, user-1, is the one signed in.
  add_user("user-1", "admin", "admin");
  add_user("user-2", "Admin", "member");
  // An entry is put in place first, so that finding it gone after the login shows that a plain
  // login clears a remembered session.
  remember_raw_entry();
  EXPECT_EQ(call("login", R"({"username":"ADMIN","password":"password"})"),
            "ok " + user_json("user-1", "admin", "admin"));
  EXPECT_EQ(signed_in(), "user-1");
  EXPECT_FALSE(creds->peek(store::kSecretService, kRememberedSessionEntry));
  auto ok = event_titled("Login succeeded");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "admin");
  // The event body carries the stored spelling of the name, "admin", not the typed "ADMIN"; the id
  // travels separately in the metadata.
  EXPECT_EQ(json::to_text(*ok->meta), R"({"userId":"user-1"})");
}

TEST_F(Commands, FailedLoginsLookAlikeAndChangeNothing) {
  add_user("user-1", "admin", "admin");
  add_user("user-2", "mallory", "member");
  // This account has a stored value that cannot be verified. The fourth attempt below offers that
  // very text as the password, so a login that fell back to comparing strings would let it in.
  creds->put(store::kSecretService, "user:user-2", "mvpw1$65536$3$1$broken");
  sign_in("user-1");
  // A signed-in user with an open terminal is the state that the failures must leave untouched; a
  // successful login attempt would show up in either of the two checks after the loop.
  auto terminal = std::make_shared<CountingSession>();
  state::register_session(*app, state::SessionKind::terminal, "t", terminal);
  // Concurrent attempts each wait their own second, so these run together.
  const char* attempts[] = {R"({"username":"admin","password":"wrong"})",
                            R"({"username":"admin ","password":"password"})",
                            R"({"username":"nobody","password":"password"})",
                            R"({"username":"mallory","password":"mvpw1$65536$3$1$broken"})"};
  // The futures are collected first and read in a second loop. Calling get() inside the launching
  // loop would wait for each attempt before starting the next.
  std::vector<std::future<std::string>> answers;
  // The launch policy has to be async, because a deferred task would only run inside get(), one
  // after another. The pointer is captured by value since the loop variable changes while the
  // tasks run.
  for (const char* a : attempts)
    answers.push_back(std::async(std::launch::async, [this, a] { return call("login", a); }));
  for (auto& f : answers) EXPECT_EQ(f.get(), "err invalid username or password");
  EXPECT_EQ(signed_in(), "user-1");
  EXPECT_EQ(terminal->closed, 0);
  auto failed = event_titled("Login failed");
  ASSERT_TRUE(failed);
  // A failure is logged as a warning without metadata, so the event does not tell whether the name
  // matched an account.
  EXPECT_EQ(failed->severity, "warn");
  EXPECT_EQ(failed->category, "team");
  EXPECT_FALSE(failed->meta);
  // A missing key is reported as an argument error, distinct from the uniform refusal above,
  // because the arguments are decoded before any name or password is looked at.
  EXPECT_EQ(call("login", R"({"username":"admin"})"),
            "err invalid args `password` for command `login`: command login missing required key "
            "password");
}

TEST_F(Commands, LogoutEndsTheSessionAndLogsOnce) {
  add_user("user-1", "alice", "admin");
  sign_in("user-1");
  remember_raw_entry();
  auto terminal = std::make_shared<CountingSession>();
  state::register_session(*app, state::SessionKind::terminal, "t", terminal);
  EXPECT_EQ(call("logout"), "ok null");
  // Signing out has three effects that are checked separately: the session user is cleared, the
  // registered terminal is closed once, and the remembered entry is deleted.
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(terminal->closed, 1);
  EXPECT_FALSE(creds->peek(store::kSecretService, kRememberedSessionEntry));
  auto e = event_titled("Logout");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, "alice");
  // Signing out with nobody signed in succeeds. It must not log anything, which the last check of
  // this test proves: the second "Logout" event found there is the one for user-gone.
  EXPECT_EQ(call("logout"), "ok null");

  // A removed account is logged by its id; a failed forget is reported, but
  // the sign-out stands.
  sign_in("user-gone");
  // Only the removal of this one entry is made to fail, so the error in the next answer can be
  // traced to forgetting the remembered session.
  creds->fail_entry(platform::CredentialOp::kRemove, std::string(store::kSecretService),
                    std::string(kRememberedSessionEntry), platform::platform_failure("no bus"));
  EXPECT_TRUE(call("logout").starts_with("err "));
  EXPECT_FALSE(signed_in());
  auto logouts = events_titled("Logout", 2);
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[1].body, "user-gone");
}

TEST_F(Commands, AuthStateReportsUsersSessionAndOrganization) {
  // The path is turned into a JSON string, quotes included, so that backslashes or other
  // characters needing escapes in the directory name match the command's output.
  std::string data = json::to_text(dir.path().string());
  EXPECT_EQ(call("auth_state"),
            R"(ok {"hasUsers":false,"currentUser":null,"dataDir":)" + data + "}");
  add_user("user-1", "alice", "admin");
  // A name of nothing but whitespace counts as no name: the answer below has no orgName key at
  // all, just as with the empty name before it.
  app->store.lock()->org.name = " \t ";
  sign_in("user-1");
  EXPECT_EQ(call("auth_state"), R"(ok {"hasUsers":true,"currentUser":)" +
                                    user_json("user-1", "alice", "admin") + R"(,"dataDir":)" +
                                    data + "}");
  // The stored name keeps its spaces, while the answer shows the trimmed "Acme". The session now
  // points to an id without an account, which gives a null currentUser rather than an error.
  app->store.lock()->org.name = "  Acme ";
  sign_in("user-gone");
  EXPECT_EQ(call("auth_state"),
            R"(ok {"hasUsers":true,"currentUser":null,"orgName":"Acme","dataDir":)" + data + "}");
  // A recovery reason replaces the whole answer, although users and an organization are present.
  app->store.lock()->recovery_reason = "The store file is newer than this release.";
  EXPECT_EQ(call("auth_state"), "err The store file is newer than this release.");
}

// ---- registration ----------------------------------------------------------

std::string register_args(std::string_view input) {
  // The doubled braces are literal braces to the formatter, so the input {"a":1} becomes
  // {"input":{"a":1}}. The input is inserted as raw JSON and must already be valid.
  return fmt::format(R"({{"input":{}}})", input);
}

TEST_F(Commands, RegistrationRefusals) {
  // A valid organization is shared by the rows that test something else, so that only the
  // username, the password or the Apple identity can cause their refusal.
  const std::string org = R"("org":{"name":"Acme"})";
  struct Case {
    std::string input;
    const char* answer;
  } cases[] = {
      {R"({"username":" \u3000 ","password":"12345678",)" + org + "}", "err username is required"},
      {R"({"username":"a","password":"12345678","appleUserId":"",)" + org + "}",
       "err Register with a local password; Apple identity cannot be supplied by the interface."},
      {R"({"username":"a",)" + org + "}", "err password must be at least 8 characters"},
      {R"({"username":"a","password":"1234567",)" + org + "}",
       "err password must be at least 8 characters"},
      {R"({"username":"a","password":"1234567","org":{"name":" "}})",
       "err password must be at least 8 characters"},
      {R"({"username":"a","password":"12345678","org":{"name":"\u00a0"}})",
       "err organization name is required"},
      {R"({"username":"a","password":"12345678"})",
       "err invalid args `input` for command `register`: missing field `org`"},
      {R"({"username":"a","password":"12345678","org":null})",
       "err invalid args `input` for command `register`: invalid type: null, expected struct "
       "RegisterOrgInput"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("register", register_args(c.input)), c.answer) << c.input;
  // None of the refusals may have stored an account or a password; this is checked once after all
  // rows, because what any row left behind would still be there.
  EXPECT_TRUE(app->store.lock()->users.empty());
  EXPECT_TRUE(creds->contents(store::kSecretService).empty());

  // A blocked store answers its reason first, even with users present.
  add_user("user-1", "alice", "admin");
  // This input breaks no rule of its own, so the two answers that follow depend on the state of
  // the store alone.
  const std::string valid = R"({"username":"b","password":"12345678",)" + org + "}";
  EXPECT_EQ(call("register", register_args(valid)),
            "err registration is closed — ask your admin for an account");
  {
    // The inner block ends the guard's life before the command is called, so the test does not
    // hold the store while the command needs it.
    auto s = app->store.lock();
    s->writes_blocked = true;
    s->recovery_reason = "blocked for recovery";
  }
  EXPECT_EQ(call("register", register_args(valid)), "err blocked for recovery");
}

TEST_F(Commands, RegistrationCreatesTheSignedInAdministrator) {
  remember_raw_entry();
  // The password has four characters but eight bytes in UTF-8, so it passes the minimum of 8: the
  // length is counted in bytes. The organization is given as an array, whose values are taken in
  // field order: name, contact email, website, phone, address. A null appleUserId counts as
  // absent, unlike the empty string refused earlier.
  std::string answer = call(
      "register",
      register_args(
          R"({"username":"  root ","password":"äöüß","displayName":" Root ","email":"  ÄDMIN@Example.COM ",)"
          R"("appleUserId":null,"org":[" Acme ","c@acme.test","w","p","line1\nline2"]})"));
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  // The first three characters of a successful answer are "ok ", and the rest is the JSON of the
  // result.
  auto user = *json::from_text<model::User>(answer.substr(3));
  EXPECT_TRUE(user.id.starts_with("user-"));
  // The prefix "user-" takes 5 characters, which leaves 36 for the generated part.
  EXPECT_EQ(user.id.size(), 41u);
  // The name is stored as typed, with its leading spaces; trimming serves only to detect a blank
  // one. The display name is kept as given too.
  EXPECT_EQ(user.username, "  root ");
  EXPECT_EQ(user.role, "admin");
  EXPECT_EQ(user.displayName, " Root ");
  // The email is trimmed and lowercased, including the non-ASCII letter: "Ä" becomes "ä". Name
  // matching, by contrast, folds ASCII letters only.
  EXPECT_EQ(user.email, "ädmin@example.com");
  EXPECT_FALSE(user.appleUserId);
  EXPECT_TRUE(parse_rfc3339(user.addedAt));
  EXPECT_EQ(signed_in(), user.id);
  EXPECT_FALSE(creds->peek(store::kSecretService, kRememberedSessionEntry));
  // If no secret was stored, value_or hands an empty string to the check, which turns a missing
  // entry into a failed expectation instead of access to an empty optional.
  EXPECT_TRUE(verify_password(secret("user:" + user.id).value_or(""), "äöüß"));

  auto org = app->store.lock()->org;
  EXPECT_EQ(org.name, " Acme ");
  EXPECT_EQ(org.address, "line1\nline2");
  EXPECT_TRUE(parse_rfc3339(org.addedAt));
  // Reading the directory again shows that the account reached the disk with the same field
  // values, not just the store in memory.
  auto reloaded = store::load_store(dir.path());
  ASSERT_EQ(reloaded.users.size(), 1u);
  EXPECT_EQ(reloaded.users[0], user);
  auto e = event_titled("Account registered");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body, "  root ");
  EXPECT_EQ(call("list_users"), "ok [" + json::to_text(user) + "]");
  // Registration is open only while there are no users; even the administrator just created, who
  // is signed in here, cannot use it a second time.
  EXPECT_EQ(call("register",
                 register_args(R"({"username":"x","password":"12345678","org":{"name":"A"}})")),
            "err registration is closed — ask your admin for an account");
}

TEST_F(Commands, FailedCreationsLeaveNothingBehind) {
  break_saves();
  std::string args =
      register_args(R"({"username":"root","password":"12345678","org":{"name":"Acme"}})");
  std::string answer = call("register", args);
  EXPECT_TRUE(answer.starts_with("err ")) << answer;
  // Registration touches the user list, the organization, the credentials and the session. A
  // failed save has to leave all four as they were, or a later attempt would find registration
  // closed or a password without an account.
  EXPECT_TRUE(app->store.lock()->users.empty());
  EXPECT_EQ(app->store.lock()->org.name, "");
  EXPECT_TRUE(creds->contents(store::kSecretService).empty());
  EXPECT_FALSE(signed_in());

  add_user("user-1", "alice", "admin");
  sign_in("user-1");
  answer = call("add_user", R"({"input":{"username":"bob","password":"12345678"}})");
  EXPECT_TRUE(answer.starts_with("err ")) << answer;
  EXPECT_EQ(app->store.lock()->users.size(), 1u);
  // The one remaining secret is alice's own. A second one would be bob's password outliving the
  // account that could not be saved.
  EXPECT_EQ(creds->contents(store::kSecretService).size(), 1u);

  // A credential write that fails adds no user either.
  creds->fail_nth(platform::CredentialOp::kWrite, 1, platform::platform_failure("locked"));
  answer = call("add_user", R"({"input":{"username":"bob","password":"12345678"}})");
  EXPECT_TRUE(answer.starts_with("err ")) << answer;
  EXPECT_EQ(app->store.lock()->users.size(), 1u);
}

// ---- own account -----------------------------------------------------------

TEST_F(Commands, ProfilePatchesAndCurrentUser) {
  EXPECT_EQ(call("get_current_user"), "err sign in to continue");
  add_user("user-1", "alice", "member").displayName = "Alice";
  sign_in("user-1");
  // The rows build on each other. A missing or null field keeps its value, an empty string clears
  // it, unknown keys are ignored, and an array fills the fields in order, display name first. So
  // the third row changes only the name and still expects the email from the first. The email is
  // stored here without trimming or a format check.
  struct Case {
    const char* patch;
    const char* display;
    const char* email;
  } cases[] = {
      {R"({"email":"not an address"})", "Alice", "not an address"},
      {R"({"displayName":null,"fax":1})", "Alice", "not an address"},
      {R"(["A. Liddell"])", "A. Liddell", "not an address"},
      {R"({"displayName":"","email":" x "})", "", " x "},
  };
  for (const auto& c : cases) {
    std::string answer =
        call("update_user_profile", fmt::format(R"({{"id":"user-1","patch":{}}})", c.patch));
    auto u = json::from_text<model::User>(std::string_view(answer).substr(3));
    ASSERT_TRUE(u) << answer;
    EXPECT_EQ(u->displayName, c.display) << c.patch;
    EXPECT_EQ(u->email, c.email) << c.patch;
    // The answer to the update must be the same text as a fresh read, so it has to reflect the
    // account as stored.
    EXPECT_EQ(call("get_current_user"), answer);
  }
  EXPECT_EQ(call("update_user_profile", R"({"id":"user-1","patch":{"email":1}})"),
            "err invalid args `patch` for command `update_user_profile`: invalid type: integer "
            "`1`, expected a string");
  // There is no user-2 in the store, yet the answer is about ownership: the id is compared with
  // the signed-in user before any lookup, so a member cannot find out which ids exist.
  EXPECT_EQ(call("update_user_profile", R"({"id":"user-2","patch":{}})"),
            "err you may change only your own account");
}

TEST_F(Commands, PasswordChange) {
  add_user("user-1", "alice", "member");
  sign_in("user-1");
  auto change = [&](const char* old_pw, const char* new_pw) {
    return call(
        "change_user_password",
        fmt::format(R"({{"id":"user-1","oldPassword":"{}","newPassword":"{}"}})", old_pw, new_pw));
  };
  remember_raw_entry();
  // Both passwords are unacceptable here, and the current one is judged first, so the length rule
  // is reported only to someone who knows the old password.
  EXPECT_EQ(change("wrong", "short"), "err current password is incorrect");
  EXPECT_EQ(change("password", "1234567"), "err password must be at least 8 characters");
  // The two refused attempts must leave the remembered session alone; only the successful change
  // below removes it. The current session survives the change.
  EXPECT_TRUE(creds->peek(store::kSecretService, kRememberedSessionEntry));
  EXPECT_EQ(change("password", "äöüß"), "ok null");
  EXPECT_FALSE(creds->peek(store::kSecretService, kRememberedSessionEntry));
  EXPECT_FALSE(verify_user_password("user-1", "password"));
  EXPECT_TRUE(verify_user_password("user-1", "äöüß"));
  EXPECT_EQ(signed_in(), "user-1");
}

TEST_F(Commands, MembershipLoginAlwaysRefuses) {
  add_user("user-1", "alice", "admin");
  add_user("user-2", "bob", "member");
  sign_in("user-1");
  EXPECT_EQ(call("membership_login", R"({"email":"a@example.com","password":"anything"})"),
            "err Cloud accounts are disabled. Register locally or import an encrypted team file.");
  // Arguments are still checked although the command refuses even complete ones, so a missing
  // password gives the usual argument error.
  EXPECT_EQ(call("membership_login", R"({"email":"a@example.com"})"),
            "err invalid args `password` for command `membership_login`: command "
            "membership_login missing required key password");
  // A member with complete arguments is stopped by the permission check and does not get the
  // refusal that an administrator sees.
  sign_in("user-2");
  EXPECT_EQ(call("membership_login", R"({"email":"a","password":"b"})"),
            "err administrator permission required");
}

// Between the gate and the body the account may go; the bodies then say so.
TEST_F(Commands, BodiesWhoseUserIsGone) {
  // The bodies are called directly because nobody is signed in and the store is empty, a state in
  // which the gate would not let these calls through.
  auto& ctx = *app;
  EXPECT_EQ(accounts_cmd_update_user_profile(ctx, "user-1", {}).error(), "user not found");
  EXPECT_EQ(accounts_cmd_change_user_password(ctx, "user-1", "a", "b").error(),
            "user not found");
  // The first account of an installation is its administrator, whatever was asked.
  auto made = accounts_cmd_add_user(ctx, {"first", "12345678", "member"});
  ASSERT_TRUE(made);
  EXPECT_EQ(json::from_text<model::User>(*made)->role, "admin");
}

// ---- user management -------------------------------------------------------

class Users : public Commands {
 protected:
  // The base set-up has to run first, since the accounts are added to the state it prepares. alice
  // is the only administrator, which the last-admin rules rely on, and "Bob" and "Böb" differ in
  // one non-ASCII letter for the name comparison.
  void SetUp() override {
    Commands::SetUp();
    add_user("user-a", "alice", "admin");
    add_user("user-b", "Bob", "member");
    add_user("user-c", "Böb", "member");
    sign_in("user-a");
  }
  std::string add(std::string_view input) {
    return call("add_user", fmt::format(R"({{"input":{}}})", input));
  }
};

TEST_F(Users, AddUserRules) {
  // The second row has a taken name and a short password, and the name is reported. "bÖb" is free
  // although "Böb" exists, because only ASCII case is ignored, and "Bob " is free because spaces
  // count. A missing or null role means member, and "owner" is accepted as given. The array form
  // lists username, password and role.
  struct Case {
    const char* input;
    const char* answer;  // the error, or the role of the new user
  } cases[] = {
      {R"({"username":"BOB","password":"12345678"})", "err username 'BOB' is already taken"},
      {R"({"username":"BOB","password":"1"})", "err username 'BOB' is already taken"},
      {R"({"username":"carol","password":"1234567"})",
       "err password must be at least 8 characters"},
      {R"({"username":"bÖb","password":"äöüß"})", "member"},
      {R"({"username":"Bob ","password":"12345678","role":null})", "member"},
      {R"({"username":"dave","password":"12345678","role":"admin"})", "admin"},
      {R"(["erin","12345678","owner"])", "owner"},
      {R"({"username":"x"})",
       "err invalid args `input` for command `add_user`: missing field `password`"},
  };
  for (const auto& c : cases) {
    std::string answer = add(c.input);
    // The answer column has two meanings: with an "err " prefix it is the complete expected
    // answer, otherwise it is just the role to find in the returned user.
    if (std::string_view(c.answer).starts_with("err ")) {
      EXPECT_EQ(answer, c.answer) << c.input;
      continue;
    }
    auto u = json::from_text<model::User>(std::string_view(answer).substr(3));
    ASSERT_TRUE(u) << answer;
    EXPECT_EQ(u->role, c.answer) << c.input;
    EXPECT_TRUE(secret("user:" + u->id)) << c.input;
  }
  // Three accounts come from the set-up and four rows succeed (bÖb, "Bob ", dave and erin), which
  // makes 7 in memory as well as on disk.
  EXPECT_EQ(app->store.lock()->users.size(), 7u);
  EXPECT_EQ(store::load_store(dir.path()).users.size(), 7u);
}

TEST_F(Users, RemoveUserKeepsAnAdministrator) {
  EXPECT_EQ(call("remove_user", R"({"id":"user-a"})"), "err cannot remove the last admin");
  EXPECT_EQ(call("remove_user", R"({"id":"nobody"})"), "err user not found");
  {
    auto s = app->store.lock();
    // The grant is placed directly in the store, so that user-b has one to leave behind when the
    // account is removed.
    s->user_access.push_back({"user-b", {}, "read", {}});
  }
  EXPECT_EQ(call("remove_user", R"({"id":"user-b"})"), "ok null");
  EXPECT_FALSE(secret("user:user-b"));
  EXPECT_EQ(app->store.lock()->user_access.size(), 1u);  // the grant stays
  EXPECT_EQ(signed_in(), "user-a");

  // One of two administrators may go, the signed-in one included.
  add_user("user-d", "dora", "admin");
  remember_raw_entry();
  auto terminal = std::make_shared<CountingSession>();
  state::register_session(*app, state::SessionKind::terminal, "t", terminal);
  EXPECT_EQ(call("remove_user", R"({"id":"user-a"})"), "ok null");
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(terminal->closed, 1);
  EXPECT_FALSE(creds->peek(store::kSecretService, kRememberedSessionEntry));
  EXPECT_FALSE(secret("user:user-a"));
}

TEST_F(Users, RemoveUserKeepsThePasswordWhenTheSaveFails) {
  break_saves();
  EXPECT_TRUE(call("remove_user", R"({"id":"user-b"})").starts_with("err "));
  // The account stays when the save fails, so its password must still be there. Deleting the
  // secret before a successful save would leave a user who can no longer sign in.
  EXPECT_TRUE(secret("user:user-b"));
}

TEST_F(Users, RoleChanges) {
  // The rows run on one store and their order matters. The role is checked before the user, and
  // case counts: "Admin" is invalid even for an unknown id. Setting the last administrator to
  // admin again is allowed, demoting it is not. Once user-b is promoted for the second time,
  // user-a can be demoted.
  struct Case {
    const char* id;
    const char* role;
    const char* answer;  // the error, or the new role
  } cases[] = {
      {"nobody", "Admin", "err invalid user role"},
      {"user-a", "", "err invalid user role"},
      {"nobody", "admin", "err user not found"},
      {"user-a", "admin", "admin"},
      {"user-a", "member", "err cannot demote the last admin"},
      {"user-b", "admin", "admin"},
      {"user-b", "member", "member"},
      {"user-b", "admin", "admin"},
      {"user-a", "member", "member"},
  };
  for (const auto& c : cases) {
    std::string answer =
        call("update_user_role", fmt::format(R"({{"id":"{}","role":"{}"}})", c.id, c.role));
    if (std::string_view(c.answer).starts_with("err "))
      EXPECT_EQ(answer, c.answer) << c.id << " " << c.role;
    else
      EXPECT_EQ(json::from_text<model::User>(std::string_view(answer).substr(3))->role, c.answer)
          << c.id << " " << c.role << " " << answer;
  }
  // user-a demoted itself: still signed in, but as a member.
  EXPECT_EQ(signed_in(), "user-a");
  // The session was opened as administrator, so this refusal shows that the role is taken from the
  // current account at each call, not remembered from sign-in.
  EXPECT_EQ(call("list_users"), "err administrator permission required");
}

TEST_F(Users, RoleChangeOfTheSignedInUserClosesItsSessions) {
  add_user("user-d", "dora", "admin");
  remember_raw_entry();
  auto terminal = std::make_shared<CountingSession>();
  state::register_session(*app, state::SessionKind::terminal, "t", terminal);
  ASSERT_TRUE(call("update_user_role", R"({"id":"user-d","role":"member"})").starts_with("ok "));
  // Changing another account's role leaves the open terminal alone, as it belongs to the signed-in
  // user's session.
  EXPECT_EQ(terminal->closed, 0);
  // user-a already is an administrator, so nothing about the role changes, and still the terminal
  // is closed: there is no shortcut for an unchanged role. The user stays signed in and
  // remembered.
  ASSERT_TRUE(call("update_user_role", R"({"id":"user-a","role":"admin"})").starts_with("ok "));
  EXPECT_EQ(terminal->closed, 1);
  EXPECT_EQ(signed_in(), "user-a");
  EXPECT_TRUE(creds->peek(store::kSecretService, kRememberedSessionEntry));
}

TEST_F(Users, AccessGrants) {
  add_server("srv-1");
  add_server("srv-2");
  // The server and feature lists are inserted as raw JSON arrays, while the user and level are put
  // between quotes.
  auto set = [&](const char* user, const char* servers, const char* level, const char* features) {
    return call("set_user_access",
                fmt::format(R"({{"userId":"{}","serverIds":{},"level":"{}","features":{}}})", user,
                            servers, level, features));
  };
  const char* kReadOnly =
      "err terminal, remote commands, and patch scans need Read + write access; Files remains "
      "available as a host-proxied read-only feature";
  // The feature rule comes before the user lookup, so even an unknown user gets this answer. Only
  // the exact text "write" grants write access: "Write" and the empty level both count as read.
  EXPECT_EQ(set("nobody", "[]", "read", R"(["terminal"])"), kReadOnly);
  EXPECT_EQ(set("user-b", "[]", "Write", R"(["files","patch"])"), kReadOnly);
  EXPECT_EQ(set("user-b", "[]", "", R"(["commands"])"), kReadOnly);
  EXPECT_EQ(set("nobody", "[]", "write", R"(["terminal"])"), "err no such user");
  // "WRITE" is stored as "read", which is enough for files and logs. The unknown server "gone" is
  // dropped, while repeated servers and features are kept in the order given.
  EXPECT_EQ(
      set("user-b", R"(["srv-2","gone","srv-2"])", "WRITE", R"(["files","logs","files"])"),
      R"(ok [{"userId":"user-b","serverIds":["srv-2","srv-2"],"level":"read","features":["files","logs","files"]}])");
  // Each answer lists the grants of all users, not just the changed one. An empty feature list is
  // left out of the JSON, whereas an empty server list is written as [].
  EXPECT_EQ(
      set("user-c", R"(["srv-1"])", "write", "[]"),
      R"(ok [{"userId":"user-b","serverIds":["srv-2","srv-2"],"level":"read","features":["files","logs","files"]},)"
      R"({"userId":"user-c","serverIds":["srv-1"],"level":"write"}])");
  // Setting access again replaces the user's grant where it stands: user-b stays first and there
  // is no second entry for it.
  EXPECT_EQ(set("user-b", "[]", "write", R"(["terminal"])"),
            R"(ok [{"userId":"user-b","serverIds":[],"level":"write","features":["terminal"]},)"
            R"({"userId":"user-c","serverIds":["srv-1"],"level":"write"}])");
  EXPECT_EQ(store::load_store(dir.path()).user_access, app->store.lock()->user_access);
}

// ---- organization profile --------------------------------------------------

TEST_F(Commands, OrganizationProfilePatches) {
  add_user("user-1", "alice", "admin");
  sign_in("user-1");
  // The time is read from the store rather than assumed, and every later answer must repeat it,
  // which shows that patches cannot change it.
  const std::string added = app->store.lock()->org.addedAt;
  EXPECT_EQ(call("get_org_profile"),
            R"(ok {"name":"","contactEmail":"","website":"","phone":"","address":"","addedAt":")" +
                added + R"("})");
  auto org = [&](const char* name, const char* phone) {
    return fmt::format(
        R"(ok {{"name":"{}","contactEmail":"","website":"","phone":"{}","address":"","addedAt":"{}"}})",
        name, phone, added);
  };
  // The rows build on each other, and an error must change nothing: the phone "x" sent with a
  // wrong name is gone in the next row, which still expects "+1 555". A null name is an error
  // here, unlike in the user profile. Patches that are not objects change nothing, and addedAt and
  // unknown keys are ignored.
  struct Case {
    const char* patch;
    std::string answer;
  } cases[] = {
      {R"({"phone":"+1 555"})", org("", "+1 555")},
      {R"({"name":" Acme ","addedAt":"1999-01-01T00:00:00+00:00","fax":"0"})",
       org(" Acme ", "+1 555")},
      {R"({"name":null})", "err invalid type: null, expected a string"},
      {R"({"name":5,"phone":"x"})", "err invalid type: integer `5`, expected a string"},
      {R"([])", org(" Acme ", "+1 555")},
      {R"("Acme")", org(" Acme ", "+1 555")},
      {R"(null)", org(" Acme ", "+1 555")},
      {R"({"name":""})", org("", "+1 555")},
  };
  for (const auto& c : cases)
    for (bool as_text : {false, true}) {
      // Each patch is sent twice, once per form of call, with the same expected answer, so
      // applying a patch again must make no difference.
      EXPECT_EQ(call("update_org_profile", fmt::format(R"({{"patch":{}}})", c.patch), as_text), c.answer)
          << c.patch << (as_text ? " as text" : "");
      if (c.answer.starts_with("ok ")) {
        EXPECT_EQ(call("get_org_profile"), c.answer);
      }
    }
  EXPECT_EQ(call("update_org_profile", "{}"),
            "err invalid args `patch` for command `update_org_profile`: command update_org_profile "
            "missing required key patch");
  EXPECT_EQ(store::load_store(dir.path()).org, app->store.lock()->org);

  // Blocked writes: the patch stays in memory for this run.
  {
    auto s = app->store.lock();
    // No recovery reason is set this time, so the command falls back to its general message about
    // blocked writes.
    s->writes_blocked = true;
  }
  EXPECT_EQ(call("update_org_profile", R"({"patch":{"name":"Later"}})"),
            "err store writes are blocked for recovery");
  EXPECT_EQ(call("get_org_profile"), org("Later", "+1 555"));

  // The session holds only an id, so it can be set before the account exists; the account just has
  // to be there when the command looks it up.
  sign_in("user-m");
  add_user("user-m", "m", "member");
  EXPECT_EQ(call("get_org_profile"), "err administrator permission required");
}

}  // namespace
}  // namespace morvane::accounts::testing
