/*
 * Exercises the alert mail rules through the app's named commands, then calls the matching and
 * throttle functions directly. The fixture signs in an admin, points the stored mail integration
 * at a loopback SMTP peer and adds rules as JSON, so a test can follow a command or a logged event
 * through to the message the peer received. Event mails are written in the background, so tests
 * wait for the messages before reading them. The throttle checks pass their own time points, so no
 * window has to run out in real time.
 */
#include <thread>

#include "app/app_fixture.hpp"
#include "core/json/record.hpp"
#include "logs/alerts.hpp"
#include "logs/logs.hpp"
#include "model/integrations.hpp"
#include "store/store.hpp"
#include "support/wait.hpp"
#include "support/smtp_peer.hpp"

namespace morvane::app::testing {
namespace {

using namespace std::chrono;

class MailRules : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    sign_in_admin();
  }
  // Edits the stored integration in place, with the store lock held until return. The config is
  // replaced whole and has no user, so no password comes into play. An empty `to` leaves the
  // integration without a default recipient.
  void connect_mail(std::uint16_t port, const std::string& to = "ops@example.com") {
    auto s = app->store.lock();
    for (auto& i : s->integrations)
      if (i.kind == "mail") {
        i.status = "connected";
        i.config = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"security", "none"},
                    {"from", "Morvane <morvane@test.local>"}, {"to", to}};
      }
  }
  // Splices `input` into the command unchanged, so it must be valid JSON. A refused rule gives
  // back the full "err ..." reply in place of the id, which then shows up in the caller's own
  // checks.
  std::string add_rule(const std::string& input) {
    auto r = call("add_mail_rule", R"({"input":)" + input + "}");
    return r.substr(0, 3) == "ok " ? json::parse(r.substr(3))->find("id")->as_string() : r;
  }
  // Waits for the background writers until `n` messages arrived (or time runs out).
  std::vector<json::Value> wait_messages(morvane::testing::SmtpPeer& peer, std::size_t n) {
    // The wait's result is dropped: after a timeout the caller gets whatever has arrived, so it
    // must assert the size before indexing.
    morvane::testing::wait_until([&] { return peer.messages().size() >= n; });
    return peer.messages();
  }
};

TEST_F(MailRules, AddUpdateRemove) {
  EXPECT_EQ(call("add_mail_rule", R"({"input":{"name":"n","enabled":true,"minSeverity":"info","recipients":[]}})"),
            "err at least one recipient is required");
  std::string a = add_rule(R"({"name":"","enabled":true,"minSeverity":"warn","recipients":["a@x"]})");
  // A rule may also come as an array, with its values in the order name, enabled, categories,
  // minSeverity, recipients. It gives no throttle, which reads back as 15 below.
  std::string b = add_rule(R"(["second",false,["server"],"error",["b@y"]])");
  ASSERT_EQ(a.size(), 42u);
  auto list = json::parse(call("list_mail_rules").substr(3));
  ASSERT_EQ(list->as_array().size(), 2u);
  EXPECT_EQ(list->as_array()[0].find("id")->as_string(), a);
  EXPECT_EQ(list->as_array()[1].find("throttleMin")->as_uint(), 15u);

  // The id in the patch must not replace the rule's own, which callers use to address it, and the
  // unknown key must not come back in the reply.
  auto patched = call("update_mail_rule", R"({"id":")" + a + R"(","patch":{"id":"x","addedAt":"y","name":"renamed","extra":1}})");
  auto rule = json::parse(patched.substr(3));
  EXPECT_EQ(rule->find("id")->as_string(), a);
  EXPECT_EQ(rule->find("name")->as_string(), "renamed");
  EXPECT_FALSE(rule->find("extra"));
  EXPECT_EQ(call("update_mail_rule", R"({"id":")" + a + R"(","patch":{"recipients":[]}})"),
            "err at least one recipient is required");
  EXPECT_EQ(call("update_mail_rule", R"({"id":")" + a + R"(","patch":{"enabled":"no"}})"),
            "err invalid type: string \"no\", expected a boolean");
  // A patch that is not an object changes nothing. Getting the earlier reply back byte for byte
  // also shows that the two refused patches left no trace.
  EXPECT_EQ(call("update_mail_rule", R"({"id":")" + a + R"(","patch":[1]})"), patched);
  EXPECT_EQ(call("update_mail_rule", R"({"id":"mrule-none","patch":{}})"), "err mail rule not found");
  // Unlike an update, removing an unknown id succeeds.
  EXPECT_EQ(call("remove_mail_rule", R"({"id":"mrule-none"})"), "ok null");
  EXPECT_EQ(call("remove_mail_rule", R"({"id":")" + b + "\"}"), "ok null");
  // Reads the store afresh from disk: two rules added and one removed must leave one there, not
  // just in memory.
  EXPECT_EQ(store::load_store(app->data_dir).mail_rules.size(), 1u);
}

TEST_F(MailRules, TestMailsGoOutAndAreLogged) {
  EXPECT_EQ(call("send_test_mail"), "err Mail integration is not connected — connect it under Integrations");
  morvane::testing::SmtpPeer peer;
  connect_mail(peer.port(), "");
  EXPECT_EQ(call("send_test_mail", R"({"to":"  "})"),
            "err no recipients — set a default recipient on the integration or pass one");
  EXPECT_EQ(call("send_test_mail", R"({"to":" one@example.com "})"), "ok \"sent to one@example.com\"");
  std::string id = add_rule(R"({"name":"ops","enabled":false,"minSeverity":"error","recipients":["a@x.test","b@y.test"]})");
  // The rule is disabled, yet its test mail goes out to both of its recipients.
  EXPECT_EQ(call("test_mail_rule", R"({"id":")" + id + "\"}"), "ok \"sent to a@x.test, b@y.test\"");
  auto messages = wait_messages(peer, 2);
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_TRUE(messages[1].find("rcpt_tos"));
  EXPECT_EQ(json::write(*messages[1].find("rcpt_tos")), R"(["a@x.test","b@y.test"])");
  EXPECT_EQ(messages[1].find("subject")->as_string(), "[Morvane] Test mail");
}

TEST_F(MailRules, AlertsFollowRulesAndThrottle) {
  morvane::testing::SmtpPeer peer;
  connect_mail(peer.port());
  add_rule(R"({"name":"errors","enabled":true,"categories":["server"],"minSeverity":"error","recipients":["ops@x.test"]})");
  logs::log_event(*app, "server", model::Severity::error, "Disk full", "on web-1", model::EventMeta{{"serverId", json::Value("srv-1")}});
  // The rule covers only "server", so this error must neither be mailed nor be counted as held
  // back.
  logs::log_event(*app, "team", model::Severity::error, "Other category", "");
  auto messages = wait_messages(peer, 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].find("subject")->as_string(), "[Morvane] error: Disk full");
  EXPECT_NE(messages[0].find("body")->as_string().find("\"serverId\": \"srv-1\""), std::string::npos);
  // Within the 15-minute window the next alert is held back.
  logs::log_event(*app, "server", model::Severity::error, "Disk still full", "");
  // Lines are applied in order on the log's own queue: once the held-back
  // alert is counted, its mail would have been on its way.
  EXPECT_TRUE(morvane::testing::wait_until([&] {
    // The lock is taken anew for each poll and released in between, so the log's queue can update
    // the table.
    auto throttle = logs::alert_state_of(*app).throttle.lock();
    return !throttle->empty() && throttle->begin()->second.suppressed == 1u;
  }));
  EXPECT_EQ(peer.messages().size(), 1u);
}

TEST(MailRuleLogic, MatchingAndThrottle) {
  auto rule = [](std::vector<std::string> cats, std::string min) {
    return model::MailRule{"r", "n", true, std::move(cats), std::move(min), {"a"}, 15, ""};
  };
  auto event = [](std::string cat, std::string sev) {
    return model::AppEvent{"e", "t", std::move(cat), std::move(sev), "t", "b", std::nullopt};
  };
  EXPECT_TRUE(logs::mail_rule_matches(rule({}, "info"), event("server", "info")));
  // An empty category list takes in other categories but not "mail", even at error level, so
  // events about mailing start no further mails through such a rule.
  EXPECT_FALSE(logs::mail_rule_matches(rule({}, "info"), event("mail", "error")));
  EXPECT_TRUE(logs::mail_rule_matches(rule({}, "warn"), event("x", "error")));
  EXPECT_FALSE(logs::mail_rule_matches(rule({}, "error"), event("x", "warn")));
  // An unknown minimum severity lets even "info" through instead of silencing the rule.
  EXPECT_TRUE(logs::mail_rule_matches(rule({}, "bogus"), event("x", "info")));
  EXPECT_FALSE(logs::mail_rule_matches(rule({"cloudflare"}, "info"), event("server", "error")));

  std::unordered_map<std::string, logs::AlertThrottle> table;
  auto t0 = MonotonicClock::now();
  // The first call for a rule goes out and opens its window at t0. Fifteen minutes are 900 s, so
  // the call at 899 s is held back and the one at exactly 900 s goes out, reporting the one alert
  // held back in between.
  EXPECT_FALSE(logs::throttle_mail_rule(table, "r", 15, t0).suppressed);
  auto second = logs::throttle_mail_rule(table, "r", 15, t0 + 899s);
  EXPECT_TRUE(second.suppressed);
  auto third = logs::throttle_mail_rule(table, "r", 15, t0 + 900s);
  EXPECT_FALSE(third.suppressed);
  EXPECT_EQ(third.count, 1u);
  // A throttle of 0 turns the limit off: two calls at the same instant both go out.
  EXPECT_FALSE(logs::throttle_mail_rule(table, "z", 0, t0).suppressed);
  EXPECT_FALSE(logs::throttle_mail_rule(table, "z", 0, t0).suppressed);
  // The longest stored throttle holds for years instead of wrapping around.
  for (std::uint32_t minutes : {3'000'000u * 60, 4294967295u}) {
    // 180,000,000 minutes are about 342 years and 4,294,967,295 about 8,166, while a signed 64-bit
    // count of nanoseconds ends near 292. A separate id gives each length its own window.
    const std::string id = "long-" + std::to_string(minutes);
    EXPECT_FALSE(logs::throttle_mail_rule(table, id, minutes, t0).suppressed);
    EXPECT_TRUE(logs::throttle_mail_rule(table, id, minutes, t0 + hours(24 * 365 * 5)).suppressed);
  }
}

}  // namespace
}  // namespace morvane::app::testing
