// The organization report and Sign in with Apple against the HTTPS stand-in
// (tests/fakes/https_fake.py), which plays the maker's service, its Apple
// relay and Apple's identity service. The browser is tests/fakes/opener.py.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <regex>
#include <thread>

#include "accounts/accounts.hpp"
#include "accounts_fixture.hpp"
#include "core/http.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/https_fake.hpp"

namespace morvane::accounts::testing {
namespace {

using namespace std::chrono_literals;
using morvane::testing::FakeTrust;
using morvane::testing::header_of;
using morvane::testing::HttpsFake;

using ScopedVar = morvane::testing::ScopedEnv;

// One stand-in for the whole file: its keys take a moment to make.
class CloudTest : public AccountsTest {
 protected:
  static void SetUpTestSuite() { fake_ = new HttpsFake(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    AccountsTest::SetUp();
    fake_->control("reset");
  }
  void TearDown() override {
    // This needs the application, which the base TearDown destroys, so it has to come first. It
    // undoes the short timings that some tests set.
    set_apple_timing_for_testing(*app, 0ms, 0ms);
    AccountsTest::TearDown();
  }

  // Matches by prefix, so a path ending in a slash gathers the requests whose last part is a
  // random state. A longer path that merely starts the same way is counted too.
  std::vector<json::Value> requests_to(const std::string& path_prefix) {
    std::vector<json::Value> out;
    for (auto& r : fake_->requests())
      if (r.find("path")->as_string().starts_with(path_prefix)) out.push_back(r);
    return out;
  }
  // Waits for the n-th request to the path.
  std::vector<json::Value> wait_for_requests(const std::string& path, std::size_t n) {
    std::vector<json::Value> seen;
    // The list is stored inside the condition, so the caller gets the very list that was last
    // checked. It may hold more than n requests, or fewer if the wait ran out: callers assert the
    // size before they index it.
    morvane::testing::wait_until([&] { return (seen = requests_to(path)).size() >= n; });
    return seen;
  }

  FakeTrust trust_;
  ScopedVar service_{"MORVANE_SERVICE_URL", fake_->base()};
  ScopedVar apple_{"MORVANE_APPLE_URL", fake_->base()};
  // Unset on purpose, so that a value in the developer's own environment cannot redirect the key
  // fetch. The keys then come from /auth/keys under the Apple address, which is the path the tests
  // count.
  ScopedVar keys_{"MORVANE_APPLE_KEYS_URL", std::nullopt};
  static HttpsFake* fake_;
};
HttpsFake* CloudTest::fake_ = nullptr;

// ---- organization report ---------------------------------------------------

class OrgSync : public CloudTest {
 protected:
  void registered() {
    // add_user locks the store itself, so it has to be done before the lock is taken below.
    add_user("user-admin", "admin", "admin");
    auto s = app->store.lock();
    // The blanks around the name and the phone are deliberate: expected_body wants them sent
    // untouched. The address and the date are filled in although the report must not contain them.
    s->org = model::OrgProfile{.name = " Acme ", .contactEmail = "ops@acme.test",
                               .website = "https://acme.test", .phone = " +1 555 ",
                               .address = "1 Road\nTown", .addedAt = "2024-01-01T00:00:00+00:00"};
    s->servers.push_back(model::Server{.id = "srv-1"});
    s->servers.push_back(model::Server{.id = "srv-2"});
    s->auths.push_back(model::Authentication{.id = "auth-1"});
  }
  // The tests compare the whole text, so the order of the members matters as well as their values.
  // Both arguments are pasted in without JSON escaping and must not need any. The counts 2 and 1
  // match what registered() stores, and a report with another appVersion fails the comparison.
  std::string expected_body(const std::string& id, const std::string& phone) {
    return R"({"installId":")" + id +
           R"(","organization":{"name":" Acme ","contactEmail":"ops@acme.test",)"
           R"("website":"https://acme.test","phone":")" +
           phone +
           R"("},"usage":{"serverCount":2,"authenticationCount":1,"modules":["server",)"
           R"("cloudflare","integrations","patch","scheduler","logs","team"]},"appVersion":"1.1.34"})";
  }
};

TEST_F(OrgSync, FirstAndLaterTriggerSendTheSameIdentityAndKey) {
  registered();
  fake_->route("POST", "/api/organization", R"([{"status": 200, "body": "{}"}])");
  // Nothing here calls the sync directly: signing in triggers it, and the report may arrive after
  // the command has answered, hence the wait.
  ASSERT_EQ(call("login", R"({"username":"admin","password":"password"})").substr(0, 3), "ok ");
  auto seen = wait_for_requests("/api/organization", 1);
  ASSERT_EQ(seen.size(), 1u);

  std::string id = app->store.lock()->install_id;
  // The form of a random (version 4) UUID: the third group starts with the version digit 4, the
  // fourth with one of the variant digits 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(morvane::testing::read_file(dir / "quorvel-store.json").find("\"install_id\": \"" + id + "\""),
            std::string::npos);
  auto entries = creds->contents(store::kSecretService);
  // Checked before the lookup below, because operator[] would quietly add an empty entry for a
  // missing name.
  ASSERT_EQ(entries.count("organization-cloud." + id), 1u);
  std::string key = entries["organization-cloud." + id];
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]{43}"))) << key;

  const json::Value& first = seen[0];
  EXPECT_EQ(first.find("method")->as_string(), "POST");
  EXPECT_EQ(first.find("path")->as_string(), "/api/organization");
  EXPECT_EQ(header_of(first, "authorization"), "Bearer " + key);
  EXPECT_EQ(header_of(first, "content-type"), "application/json");
  EXPECT_EQ(first.find("body")->as_string(), expected_body(id, " +1 555 "));

  // A later trigger: the profile update. Same identifier, same key, new phone.
  ASSERT_EQ(call("update_org_profile", R"({"patch":{"phone":"+1 777"}})").substr(0, 3), "ok ");
  // The wait counts from the start of the test, so the second report is number 2 and sits at index
  // 1.
  seen = wait_for_requests("/api/organization", 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(header_of(seen[1], "authorization"), "Bearer " + key);
  EXPECT_EQ(seen[1].find("body")->as_string(), expected_body(id, "+1 777"));
  EXPECT_EQ(app->store.lock()->install_id, id);
  // Counts the keys under whatever identifier, so a second key made by the later trigger would
  // show up even under another name.
  std::size_t keys = 0;
  for (const auto& [name, value] : creds->contents(store::kSecretService))
    keys += name.starts_with("organization-cloud.");
  EXPECT_EQ(keys, 1u);
  EXPECT_TRUE(events_titled("Organization metadata sync deferred", 0).empty());
}

// Each case takes away one thing a report needs: the service address, the users or a usable
// organization name. A null outcome also stands for a delivered report, so the test checks as well
// that no request was sent and that neither an identifier nor a key was created.
TEST_F(OrgSync, NothingToReport) {
  struct Case {
    const char* name;
    bool service, users;
    const char* org_name;
  } cases[] = {
      {"service address unset", false, true, "Acme"},
      {"no users", true, false, "Acme"},
      {"blank organization name", true, true, " \t "},
      {"organization name of Unicode blanks", true, true, "\u00a0\u3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->control("reset");
    {
      auto s = app->store.lock();
      s->users.clear();
      if (c.users) s->users.push_back(model::User{.id = "u", .username = "u", .role = "admin"});
      s->org.name = c.org_name;
    }
    // Overrides the fixture's variable for this round only; the scope ends with the loop body.
    ScopedVar service("MORVANE_SERVICE_URL", c.service ? std::optional(fake_->base()) : std::nullopt);
    EXPECT_EQ(organization_sync_once(*app), std::nullopt);
    EXPECT_TRUE(requests_to("/api/organization").empty());
    EXPECT_EQ(app->store.lock()->install_id, "");
  }
  EXPECT_TRUE(events_titled("Organization metadata sync deferred", 0).empty());
  EXPECT_TRUE(creds->contents(store::kSecretService).empty());
}

TEST_F(OrgSync, UndeliveredReportsAreDeferredEvents) {
  registered();
  std::string dead;
  {
    HttpsFake gone;
    dead = gone.base();
  }
  struct Case {
    const char* name;
    const char* answer;  // null: the service is unreachable
    const char* logged;  // null: delivered, nothing logged
  } cases[] = {
      {"service unavailable", R"([{"status": 503}])", "organization sync returned HTTP 503 Service Unavailable"},
      {"unauthorized", R"([{"status": 401, "body": "no"}])", "organization sync returned HTTP 401 Unauthorized"},
      {"unknown status", R"([{"status": 599}])", "organization sync returned HTTP 599 <unknown status code>"},
      {"no content is success", R"([{"status": 204}])", nullptr},
      {"unreachable", nullptr, "could not reach organization sync: "},
  };
  // The event log keeps growing across the cases, so this is a running total: 1 after the 503, 2
  // after the 401, 3 after the 599, still 3 after the 204, and 4 once the service is unreachable.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled only for the unreachable case. It is declared outside the branch so that the override
    // lasts through the sync below.
    std::optional<ScopedVar> elsewhere;
    if (c.answer)
      fake_->route("POST", "/api/organization", c.answer);
    else
      elsewhere.emplace("MORVANE_SERVICE_URL", dead);
    auto outcome = organization_sync_once(*app);
    if (!c.logged) {
      EXPECT_EQ(outcome, std::nullopt);
      continue;
    }
    ASSERT_TRUE(outcome);
    // Only the start is compared, since the unreachable sentence goes on with a detail that the
    // table leaves out.
    EXPECT_TRUE(outcome->starts_with(c.logged)) << *outcome;
    auto events = events_titled("Organization metadata sync deferred", ++logged);
    ASSERT_EQ(events.size(), logged);
    EXPECT_EQ(events.back().category, "system");
    EXPECT_EQ(events.back().severity, "warn");
    EXPECT_EQ(events.back().body, *outcome);
  }
}

TEST_F(OrgSync, RacingSyncsAgreeOnOneKey) {
  // Rounds of eight callers released at once on a fresh identifier each.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Adding 10 keeps the suffix at two digits, from 10 in the first round to 49 in the last, so
    // the final group always has its twelve digits.
    const std::string id = "0b5e7f6a-1c2d-4e3f-8a9b-0c1d2e3f4a" + std::to_string(10 + round);
    // The count must equal the number of threads: with fewer arrivals, arrive_and_wait would block
    // for good.
    std::latch go(8);
    std::vector<std::thread> threads;
    std::vector<std::string> keys(8);
    for (std::size_t i = 0; i < keys.size(); ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        // The blanks test trimming: the key must be found below under the bare identifier.
        auto k = organization_sync_key(" " + id + " ");
        // Each thread writes only its own element and the vector is never resized, so no lock is
        // needed. If all eight failed with the same error the strings would still agree; the
        // comparison with the stored entry catches that.
        keys[i] = k ? *k : "error: " + k.error();
      });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) ASSERT_EQ(k, keys[0]);
    ASSERT_EQ(creds->peek(store::kSecretService, "organization-cloud." + id), keys[0]);
  }
  // One entry for each round: a key stored under an untrimmed name as well would raise the total.
  EXPECT_EQ(creds->contents(store::kSecretService).size(), 40u);
}

// ---- Sign in with Apple ----------------------------------------------------

class AppleSignIn : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    add_user("user-linked", "linked", "member");
    // users.back() is the user just added, so this has to come before the next add_user. This is
    // the only account with an Apple identity.
    app->store.lock()->users.back().appleUserId = "apple-sub";
    add_user("user-before", "before", "admin");
    // Somebody else is signed in beforehand, so a refused attempt can be shown to leave the
    // session as it was.
    sign_in("user-before");
  }
  void apple(const std::string& setup) { fake_->control("apple", setup); }

  morvane::testing::TempDir scratch_;
  // The order of these members matters: the path is built from scratch_, and opener_log_ below
  // copies it into the environment.
  std::string log_ = (scratch_ / "opened.txt").string();
  ScopedVar opener_{"MORVANE_OPENER", std::string(MORVANE_FAKE_OPENER)};
  ScopedVar opener_log_{"MORVANE_OPENER_LOG", log_};
};

// Runs with the default timings, unlike the other sign-in tests, and so takes about six seconds.
TEST_F(AppleSignIn, PollsUntilTheRelayHasTheTokenThenSignsIn) {
  auto session = std::make_shared<CountingSession>();
  state::register_session(*app, state::SessionKind::terminal, "term-1", session);
  remember_raw_entry();
  apple(R"({"pending": 2})");

  auto started = std::chrono::steady_clock::now();
  std::string answer = call("apple_sign_in");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
  EXPECT_EQ(json::parse(answer.substr(3))->find("id")->as_string(), "user-linked");
  EXPECT_EQ(signed_in(), "user-linked");
  EXPECT_EQ(session->closed, 1);
  EXPECT_EQ(secret("mv:remembered-session:v1"), std::nullopt);
  auto event = event_titled("Signed in with Apple");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->category, "team");
  EXPECT_EQ(event->severity, "info");
  EXPECT_EQ(event->body, "linked");

  // The address the browser was given, exactly.
  std::string opened = morvane::testing::read_file(log_);
  std::smatch m;
  const std::string redirect = http::percent_encode(fake_->base() + "/api/account/apple-return");
  // The whole file has to match, up to its single newline, so opening the browser twice would fail
  // here. The matches in m point into `opened`, which must stay unchanged while they are used.
  ASSERT_TRUE(std::regex_match(
      opened, m,
      std::regex(fake_->base() + "/auth/authorize\\?client_id=com\\.dravelin\\.morvane\\.web&redirect_uri=" +
                 redirect +
                 "&response_type=code%20id_token&scope=name%20email&response_mode=form_post"
                 "&state=([0-9a-f]{64})&nonce=([0-9a-f]{64})\n")))
      << opened;
  EXPECT_TRUE(redirect.ends_with("%2Fapi%2Faccount%2Fapple-return"));
  EXPECT_NE(redirect.find("https%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_NE(m[1].str(), m[2].str());

  // Two answers of 404, then the token: three polls, two seconds apart.
  auto polls = requests_to("/api/account/apple-session/");
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.find("method")->as_string(), "GET");
    // The state from the browser's address is also the name under which the relay is asked, which
    // ties the poll to this attempt.
    EXPECT_EQ(p.find("path")->as_string(), "/api/account/apple-session/" + m[1].str());
    EXPECT_EQ(header_of(p, "authorization"), std::nullopt);
    EXPECT_EQ(p.find("body")->as_string(), "");
  }
  // The first poll also comes after a pause: three pauses of two seconds make 6000 ms, less 100 ms
  // of slack. Polling at once would take only about four seconds.
  EXPECT_GE(took, 5900ms);
  EXPECT_EQ(requests_to("/auth/keys").size(), 1u);
}

// The table also fixes the order of the checks. A token without a key id fails before the key set
// is fetched, and one with both an empty subject and a wrong nonce is refused for the nonce. The
// expiry cases place the leeway between 30 and 120 seconds.
TEST_F(AppleSignIn, EveryOutcomeOfAnAttempt) {
  set_apple_timing_for_testing(*app, 20ms, 1500ms);
  struct Case {
    const char* name;
    const char* setup;
    const char* answer;  // exact, or a prefix when it ends in ": "
    // Cases that leave this out get true. It is false where the attempt ends before a signature
    // could be checked.
    bool keys_fetched = true;
  } cases[] = {
      {"signed with the second key of the set", R"({"token": {"key": "k2"}})", "ok"},
      {"expired within the leeway", R"({"token": {"exp_in": -30}})", "ok"},
      {"the relay reports an abandoned attempt", R"({"error": "user cancelled", "token": {}})", "null",
       false},
      {"no key id", R"({"token": {"kid": null}})", "Apple token names no key id", false},
      {"unknown key", R"({"token": {"key": "stranger", "kid": "k9"}})",
       "Apple's key set does not contain the token's key"},
      {"signature by a key not in the set", R"({"token": {"key": "stranger", "kid": "k1"}})",
       "Apple token failed verification: "},
      {"another algorithm", R"({"token": {"alg": "RS512"}})", "Apple token failed verification: "},
      {"wrong nonce", R"({"token": {"claims": {"nonce": "0123"}}})",
       "Apple token does not belong to this sign-in attempt"},
      {"no nonce", R"({"token": {"claims": {"nonce": null}}})",
       "Apple token does not belong to this sign-in attempt"},
      {"expired beyond the leeway", R"({"token": {"exp_in": -120}})",
       "Apple token failed verification: "},
      {"another audience", R"({"token": {"claims": {"aud": "com.example.other"}}})",
       "Apple token failed verification: "},
      {"another issuer", R"({"token": {"claims": {"iss": "https://appleid.apple.com"}}})",
       "Apple token failed verification: "},
      {"empty subject", R"({"token": {"claims": {"sub": ""}}})", "Apple token carries no user identifier"},
      {"empty subject and wrong nonce", R"({"token": {"claims": {"sub": "", "nonce": "x"}}})",
       "Apple token does not belong to this sign-in attempt"},
      {"unlinked subject", R"({"token": {"claims": {"sub": "apple-stranger"}}})",
       "No local account is linked to that Apple identity."},
      {"no token in the answer", R"({"token": null})", "that is not a signed Apple token: ", false},
      {"relay failure with a reason", R"({"status": 503, "error": "relay is down", "token": null})",
       "relay is down", false},
      {"relay failure without one", R"({"status": 502, "raw": "<html>"})",
       "membership service returned HTTP 502 Bad Gateway", false},
      {"a 2xx answer that is not JSON", R"({"status": 200, "raw": "<html>"})",
       "unexpected answer from the membership service: ", false},
      {"time-out", R"({"pending": 100000})", "Apple sign-in timed out.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts afresh: the key fetches are counted from zero, and a successful case
    // before this one has left user-linked signed in.
    fake_->control("reset");
    sign_in("user-before");
    apple(c.setup);
    std::string got = call("apple_sign_in");
    std::string want = c.answer;
    if (want == "ok") {
      EXPECT_EQ(got.substr(0, 3), "ok ") << got;
      EXPECT_EQ(signed_in(), "user-linked");
    } else if (want == "null") {
      // An abandoned attempt is no error: the command succeeds with null and the former user
      // stays.
      EXPECT_EQ(got, "ok null");
      EXPECT_EQ(signed_in(), "user-before");
    } else {
      if (want.ends_with(": "))
        EXPECT_TRUE(got.starts_with("err " + want)) << got;
      else
        EXPECT_EQ(got, "err " + want);
      EXPECT_EQ(signed_in(), "user-before");
    }
    EXPECT_EQ(requests_to("/auth/keys").size(), c.keys_fetched ? 1u : 0u);
  }
}

// Apple's keys may live apart from its sign-in page: they come from that
// address alone.
TEST_F(AppleSignIn, KeysComeFromTheirOwnAddress) {
  set_apple_timing_for_testing(*app, 20ms, 1500ms);
  // json::write turns the key set's text into a quoted JSON string, as the route's body is itself
  // a string inside JSON.
  fake_->route("GET", "/published/keys",
               R"([{"status": 200, "body": )" + json::write(fake_->control("keys")) + "}]");
  // This variable holds the complete address, path included, whereas MORVANE_APPLE_URL is a base
  // to which paths are added.
  ScopedVar keys("MORVANE_APPLE_KEYS_URL", fake_->base() + "/published/keys");
  apple("{}");
  std::string got = call("apple_sign_in");
  EXPECT_EQ(got.substr(0, 3), "ok ") << got;
  EXPECT_EQ(requests_to("/published/keys").size(), 1u);
  EXPECT_TRUE(requests_to("/auth/keys").empty());
}

TEST_F(AppleSignIn, RefusalsBeforeAnyPoll) {
  set_apple_timing_for_testing(*app, 20ms, 1500ms);
  // The answer is false with the service address set, as here, and also without it below, while
  // apple_sign_in itself gets further when it is set.
  EXPECT_EQ(call("apple_sign_in_available"), "ok false");
  {
    ScopedVar unset("MORVANE_SERVICE_URL", std::nullopt);
    EXPECT_EQ(call("apple_sign_in"), "err Sign in with Apple is not configured on this installation.");
    EXPECT_EQ(call("apple_sign_in_available"), "ok false");
  }
  {
    ScopedVar broken("MORVANE_OPENER_FAIL", "1");
    std::string got = call("apple_sign_in");
    EXPECT_TRUE(got.starts_with("err could not open your browser: ")) << got;
  }
  {
    std::string dead;
    {
      HttpsFake gone;
      dead = gone.base();
    }
    // Apple's page opens, the relay is gone: the first poll fails at once.
    ScopedVar relay("MORVANE_SERVICE_URL", dead);
    std::string got = call("apple_sign_in");
    EXPECT_TRUE(got.starts_with("err could not reach the membership service: ")) << got;
  }
  {
    // The key set's body is what gets reported here, not the status 500.
    fake_->route("GET", "/auth/keys", R"([{"status": 500, "body": "not json"}])");
    apple("{}");
    std::string got = call("apple_sign_in");
    EXPECT_TRUE(got.starts_with("err unexpected answer for Apple's signing keys: ")) << got;
  }
  {
    // A key set in its positional form with its one field left out.
    fake_->control("reset");
    fake_->route("GET", "/auth/keys", R"([{"status": 200, "body": "[]"}])");
    apple("{}");
    std::string got = call("apple_sign_in");
    EXPECT_TRUE(got.starts_with("err unexpected answer for Apple's signing keys: invalid length 0, "
                                "expected struct Jwks with 1 element at "))
        << got;
  }
  EXPECT_TRUE(requests_to("/api/account/apple-session/").size() <= 1u);
  EXPECT_EQ(signed_in(), "user-before");
  EXPECT_TRUE(events_titled("Signed in with Apple", 0).empty());
}

}  // namespace
}  // namespace morvane::accounts::testing
