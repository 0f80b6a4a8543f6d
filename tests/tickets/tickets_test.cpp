// Filing, retrying and listing support tickets, with the maker's web service
// played by the HTTPS stand-in: 201 with an id, 500, slow, and down.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "accounts/accounts_fixture.hpp"
#include "core/json/record.hpp"
#include "store/store.hpp"
#include "support/https_fake.hpp"
#include "tickets/tickets.hpp"

namespace morvane::tickets {
namespace {

using accounts::testing::AccountsTest;
using morvane::testing::header_of;
using morvane::testing::HttpsFake;
using morvane::testing::ScopedEnv;

// Each test signs in an administrator, because the ticket commands refuse members, and points the
// service address at the fake for its lifetime. Commands go through call(), which answers "ok
// <json>" or "err <text>". A test then compares up to four views of one ticket: that answer, the
// store in memory, the store file read afresh, and the requests the fake recorded.
class TicketsTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("user-admin", "admin", "admin");
    sign_in("user-admin");
    // The name goes out as "org" in each request body, so the tests can tell when it is read.
    app->store.lock()->org.name = "Acme Hosting";
  }
  // The reset comes first, so requests() afterwards counts only what was sent since the latest
  // answer(). The argument is a JSON array of scripted answers.
  void answer(const std::string& answers) {
    fake.control("reset");
    fake.route("POST", "/api/tickets", answers);
  }
  std::string submit(const std::string& subject, const std::string& body, const std::string& category = "problem") {
    // Each value is turned into JSON text by itself, so line breaks, quotes and multi-byte
    // characters survive; the doubled braces are literal ones to fmt.
    return call("submit_ticket", fmt::format(R"({{"subject":{},"body":{},"category":{}}})",
                                             json::to_text(json::Value(subject)), json::to_text(json::Value(body)),
                                             json::to_text(json::Value(category))));
  }
  // The ticket of a successful answer.
  model::Ticket ticket_of(const std::string& answer) {
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. On failure the caller goes on with an empty ticket and its own checks fail too.
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    auto t = json::from_text<model::Ticket>(answer.substr(3));
    EXPECT_TRUE(t) << answer;
    return t ? *t : model::Ticket{};
  }
  std::vector<model::Ticket> stored() { return app->store.lock()->support.tickets; }
  // Loads the file again, so it shows what was really saved and not what the running app holds.
  std::vector<model::Ticket> on_disk() { return store::load_store(dir.path()).support.tickets; }

  morvane::testing::FakeTrust trust;
  HttpsFake fake;
  // Must stay below fake, whose address it takes while being built. Members go in reverse order,
  // so the variable is let go before the server is.
  ScopedEnv service{"MORVANE_SERVICE_URL", fake.base()};
};

// Both limits are inclusive: 120 and 4000 pass, 121 and 4001 fail. Emptiness is judged before
// length, which is why a subject of 200 characters with a blank body is told that something is
// missing, not that it is too long.
TEST_F(TicketsTest, LimitsCountCodePointsAfterTrimming) {
  answer(R"([{"status":201,"body":{"id":"A-1"}}])");
  const std::string astral = "\xF0\x9F\x98\x80";  // one code point, four bytes, two UTF-16 units
  std::string astral120;
  // 120 of these make 480 bytes and 240 UTF-16 units but 120 code points, so the case passes only
  // when code points are counted.
  for (int i = 0; i < 120; ++i) astral120 += astral;
  struct C {
    std::string subject, body, expect;  // expect: the stored subject, or "err <text>"
  } cases[] = {
      {std::string(120, 's'), "b", std::string(120, 's')},
      {"  " + std::string(120, 's') + "\n\t", "b", std::string(120, 's')},
      {std::string(121, 's'), "b", "err Keep the subject under 120 characters."},
      {astral120, "b", astral120},
      {astral120 + astral, "b", "err Keep the subject under 120 characters."},
      {"s", std::string(4000, 'b'), "s"},
      {"s", std::string(4001, 'b'), "err Keep the description under 4000 characters."},
      {"s", " \n\r\n ", "err A ticket needs a subject and a description."},
      {"", "b", "err A ticket needs a subject and a description."},
      {std::string(200, 's'), "  ", "err A ticket needs a subject and a description."},
      // Unicode blanks count as white space: ideographic and no-break spaces.
      {"\xE3\x80\x80\xC2\xA0", "b", "err A ticket needs a subject and a description."},
      {"\xE3\x80\x80 Help \xC2\xA0", "b", "Help"},
  };
  // Counts the accepted cases. Comparing it with the store after each case shows that a refused
  // ticket leaves nothing behind.
  std::size_t kept = 0;
  for (const auto& c : cases) {
    std::string r = submit(c.subject, c.body);
    if (c.expect.starts_with("err ")) {
      EXPECT_EQ(r, c.expect);
    } else {
      ++kept;
      // A failed delivery would also answer "ok", so this checks acceptance and trimming, not
      // sending.
      EXPECT_EQ(ticket_of(r).subject, c.expect);
    }
    EXPECT_EQ(stored().size(), kept);
  }
}

TEST_F(TicketsTest, AnAcceptedTicket) {
  answer(R"([{"status":201,"body":{"id":"A-17"}}])");
  // Subject and body lose their outer white space, while the line break inside the body and the
  // blanks around the category stay.
  auto t = ticket_of(submit("  Disk full ", "The disk\nis full.\n", "  odd category "));
  EXPECT_TRUE(t.id.starts_with("tkt-"));
  // Four characters of prefix leave 36, the length of a UUID in text form.
  EXPECT_EQ(t.id.size(), 40u);
  EXPECT_EQ(t.subject, "Disk full");
  EXPECT_EQ(t.body, "The disk\nis full.");
  EXPECT_EQ(t.category, "  odd category ");
  EXPECT_EQ(t.status, "sent");
  EXPECT_EQ(t.remoteId, "A-17");
  EXPECT_EQ(t.lastError, std::nullopt);
  EXPECT_TRUE(parse_rfc3339(t.addedAt));

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].find("method")->as_string(), "POST");
  EXPECT_EQ(seen[0].find("path")->as_string(), "/api/tickets");
  EXPECT_EQ(header_of(seen[0], "Content-Type"), "application/json");
  // The request carries no credentials of the app or of the signed-in user.
  EXPECT_EQ(header_of(seen[0], "Authorization"), std::nullopt);
  EXPECT_EQ(header_of(seen[0], "Cookie"), std::nullopt);
  // Compared as text, so the order of the keys, which is alphabetical, is fixed as well. The
  // client id is the ticket's own id, and the body is the trimmed one with its line break escaped.
  EXPECT_EQ(seen[0].find("body")->as_string(),
            fmt::format(R"({{"addedAt":"{}","app":"morvane/1.1.34","body":"The disk\nis full.","category":"  odd category ",)"
                        R"("clientId":"{}","org":"Acme Hosting","subject":"Disk full"}})",
                        t.addedAt, t.id));
  ASSERT_EQ(on_disk().size(), 1u);
  // The ticket is saved while still queued and again after the answer; equality with the returned
  // ticket shows that the second save happened.
  EXPECT_EQ(on_disk()[0], t);
  // The first and the last place of the key coincide, so it is not written twice.
  EXPECT_EQ(json::to_text(t).find("\"reply\":null"), json::to_text(t).rfind("\"reply\":null"));
}

TEST_F(TicketsTest, AnswersWithoutAnIdentifier) {
  // A 200 or 202 counts as delivered whatever the body holds. No body, broken JSON, a numeric id
  // and an array each cost only the remote id.
  for (std::string a : {R"({"status":200})", R"({"status":200,"body":"not json"})",
                        R"({"status":200,"body":{"id":17}})", R"({"status":202,"body":["A-1"]})",
                        R"({"status":200,"body":{"id":"x"},"body_delay":3})"}) {
    answer("[" + a + "]");
    model::Ticket t;
    if (a.find("body_delay") != std::string::npos) {
      // A body that does not arrive in time only loses the identifier.
      auto made = validate_ticket_input(*app->store.lock(), "s", "b", "");
      ASSERT_TRUE(made);
      // Called directly because it takes a time limit: 1.5 seconds against a body that comes after
      // 3. The status has arrived by then, and that decides delivery.
      Outcome o = send_ticket("org", *made, std::chrono::milliseconds(1500));
      EXPECT_TRUE(o.delivered) << o.error;
      EXPECT_EQ(o.remote_id, std::nullopt);
      continue;
    }
    t = ticket_of(submit("s", "b"));
    EXPECT_EQ(t.status, "sent") << a;
    EXPECT_EQ(t.remoteId, std::nullopt) << a;
  }
}

// A delivery that fails is no failure of the command: it answers "ok" with a queued ticket, and
// the reason sits in lastError.
TEST_F(TicketsTest, UndeliveredTicketsStayQueuedWithTheReason) {
  answer(R"([{"status":500,"body":"boom"}])");
  auto t = ticket_of(submit("s", "b"));
  EXPECT_EQ(t.status, "queued");
  EXPECT_EQ(t.remoteId, std::nullopt);
  EXPECT_EQ(t.lastError, "support returned HTTP 500 Internal Server Error");

  // A status without a registered name still gives a complete message.
  answer(R"([{"status":599}])");
  EXPECT_EQ(ticket_of(submit("s", "b")).lastError, "support returned HTTP 599 <unknown status code>");
  // The redirect is not followed. If it were, the reason would be a failed connection to port 9
  // and not the 302 itself.
  answer(R"([{"status":302,"location":"https://127.0.0.1:9/"}])");
  EXPECT_EQ(ticket_of(submit("s", "b")).lastError, "support returned HTTP 302 Found");

  {
    // Replaces the fixture's address for this block only.
    ScopedEnv down("MORVANE_SERVICE_URL", "https://127.0.0.1:9");
    auto d = ticket_of(submit("down", "b"));
    EXPECT_EQ(d.status, "queued");
    ASSERT_TRUE(d.lastError);
    EXPECT_TRUE(d.lastError->starts_with("could not reach support: ")) << *d.lastError;
  }
  {
    // No value removes the variable, which gives a reason of its own, distinct from a service that
    // cannot be reached.
    ScopedEnv unset("MORVANE_SERVICE_URL", std::nullopt);
    auto u = ticket_of(submit("unset", "b"));
    EXPECT_EQ(u.status, "queued");
    EXPECT_EQ(u.lastError, std::string(kServiceNotConfigured));
  }
  auto slow = validate_ticket_input(*app->store.lock(), "slow", "b", "");
  answer(R"([{"status":201,"delay":3}])");
  // Here the status itself is late, 3 seconds against a limit of 1, so the ticket counts as
  // undelivered, unlike one whose body alone is late.
  Outcome o = send_ticket("", *slow, std::chrono::milliseconds(1000));
  EXPECT_FALSE(o.delivered);
  EXPECT_TRUE(o.error.starts_with("could not reach support: ")) << o.error;

  auto disk = on_disk();
  ASSERT_EQ(disk.size(), 6u);
  // Tickets are kept in filing order: index 3 follows those that met 500, 599 and 302.
  EXPECT_EQ(disk[3].subject, "down");
  EXPECT_TRUE(disk[3].lastError->starts_with("could not reach support: "));
}

// One ticket is sent three times. A failed retry replaces the old reason with the new one, and a
// successful one clears it.
TEST_F(TicketsTest, Retrying) {
  answer(R"([{"status":503}])");
  auto t = ticket_of(submit("s", "b"));
  EXPECT_EQ(t.lastError, "support returned HTTP 503 Service Unavailable");
  answer(R"([{"status":500}])");
  auto again = ticket_of(call("retry_ticket", R"({"ticketId":")" + t.id + "\"}"));
  EXPECT_EQ(again.status, "queued");
  EXPECT_EQ(again.lastError, "support returned HTTP 500 Internal Server Error");

  // Renamed between two sends to show which parts of the request are fixed at filing, the id and
  // the time, and which are read at each send, the organisation.
  app->store.lock()->org.name = "Renamed Ltd";
  answer(R"([{"status":201,"body":{"id":"R-2"}}])");
  auto sent = ticket_of(call("retry_ticket", R"({"ticketId":")" + t.id + "\"}"));
  EXPECT_EQ(sent.status, "sent");
  EXPECT_EQ(sent.remoteId, "R-2");
  EXPECT_EQ(sent.lastError, std::nullopt);
  auto seen = fake.requests();
  // One and not three, because answer() cleared the earlier requests.
  ASSERT_EQ(seen.size(), 1u);
  auto body = json::parse(seen[0].find("body")->as_string());
  EXPECT_EQ(body->find("clientId")->as_string(), t.id);
  EXPECT_EQ(body->find("addedAt")->as_string(), t.addedAt);
  EXPECT_EQ(body->find("org")->as_string(), "Renamed Ltd");

  // Sent, or any status but "queued": returned as it is, nothing sent.
  fake.control("reset");
  // Compares the whole ticket, so a retry of a sent one may not touch any field.
  EXPECT_EQ(ticket_of(call("retry_ticket", R"({"ticketId":")" + t.id + "\"}")), sent);
  // Put straight into the store, since the commands used here do not lead to this status.
  app->store.lock()->support.tickets.push_back(
      {.id = "tkt-answered", .subject = "q", .body = "b", .status = "answered", .reply = "Yes.", .lastError = "old"});
  EXPECT_EQ(ticket_of(call("retry_ticket", R"({"ticketId":"tkt-answered"})")).reply, "Yes.");
  EXPECT_TRUE(fake.requests().empty());

  // An unknown id is found out by the lookup; a missing key is refused earlier, when the arguments
  // are read.
  EXPECT_EQ(call("retry_ticket", R"({"ticketId":"tkt-none"})"), "err No such ticket.");
  EXPECT_EQ(call("retry_ticket", "{}"),
            "err invalid args `ticketId` for command `retry_ticket`: command retry_ticket missing required key ticketId");
}

TEST_F(TicketsTest, TheStoreIsFreeWhileTheServiceIsAsked) {
  // The service holds its answer until the test lets it go.
  answer(R"([{"status":201,"body":{"id":"S-1"},"hold":"slow"}])");
  // On its own thread, because the command returns only after the service has answered, and that
  // waits for the release below.
  std::thread slow([&] { EXPECT_EQ(ticket_of(submit("slow", "b")).status, "sent"); });
  // The ticket is stored before the request goes out, and other commands
  // answer while the service has not.
  ASSERT_TRUE(morvane::testing::wait_until([&] { return !fake.requests().empty(); }))
      << "the ticket never reached the service";
  EXPECT_EQ(stored().size(), 1u);
  // Run asynchronously so that a summary stuck on the store's lock shows up as a time-out here and
  // does not hang the test.
  auto summary = std::async(std::launch::async, [&] { return call("support_summary"); });
  // Only noted for now. The held answer must be released and the thread joined before a fatal
  // assertion may leave the test, since destroying a joinable std::thread ends the program.
  const bool answered = summary.wait_for(morvane::testing::kBackstop) == std::future_status::ready;
  fake.control("release", R"({"name":"slow"})");
  slow.join();
  ASSERT_TRUE(answered) << "support_summary waited for the ticket service";
  // The summary was made while the answer was held, so it shows the ticket as first stored.
  EXPECT_NE(summary.get().find("\"status\":\"queued\""), std::string::npos);
  // The outcome of a ticket that vanished meanwhile (a replaced store) is dropped.
  store::Store s;
  EXPECT_EQ(apply_ticket_outcome(s, "tkt-x", Outcome{.delivered = true}).error(), "No such ticket.");
}

// The save comes before the request. When it fails, the ticket is taken out of memory again and
// the service hears nothing, so no ticket exists there that is unknown here.
TEST_F(TicketsTest, AFailedFirstSaveTakesTheTicketBack) {
  answer(R"([{"status":201}])");
  break_saves();
  std::string r = submit("s", "b");
  EXPECT_TRUE(r.starts_with("err ")) << r;
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TicketsTest, TheSummaryListsNewestFirst) {
  {
    // The inner block frees the lock before support_summary is called, which reads the same store.
    auto s = app->store.lock();
    s->support.tickets = {{.id = "a", .addedAt = "2026-01-02T00:00:00+00:00", .status = "sent"},
                          {.id = "b", .addedAt = "", .status = "sent"},
                          {.id = "c", .addedAt = "2026-03-01T00:00:00+00:00", .status = "queued"},
                          {.id = "d", .addedAt = "2026-01-02T00:00:00+00:00", .status = "sent"}};
  }
  auto summary = json::from_text<model::SupportSummary>(call("support_summary").substr(3));
  ASSERT_TRUE(summary);
  std::string order;
  for (const auto& t : summary->tickets) order += t.id;
  // March comes first, then the two January tickets with equal times in filing order, a before d,
  // and last b, whose time is empty.
  EXPECT_EQ(order, "cadb");
  EXPECT_EQ(stored()[0].id, "a");  // the stored list keeps its filing order
  EXPECT_EQ(call("support_summary").substr(0, 14), "ok {\"tickets\":");
}

// The ticket id "x" does not exist, yet the answer is about permission: the role is checked before
// any lookup.
TEST_F(TicketsTest, OnlyAdministrators) {
  add_user("user-m", "member", "member");
  sign_in("user-m");
  for (auto [name, args] : std::initializer_list<std::pair<std::string, std::string>>{
           {"submit_ticket", R"({"subject":"s","body":"b","category":"c"})"},
           {"retry_ticket", R"({"ticketId":"x"})"},
           {"support_summary", "{}"}})
    EXPECT_EQ(call(name, args), "err administrator permission required") << name;
}

// Writing gives all nine fields in a fixed order, with null for the absent ones. Reading is more
// lenient: a missing time becomes empty and an unknown key such as "z" is skipped.
TEST(TicketRecord, JsonForm) {
  model::Ticket t{.id = "tkt-1", .subject = "s", .body = "b", .category = "", .addedAt = "t", .status = "queued"};
  EXPECT_EQ(json::to_text(t), R"({"id":"tkt-1","subject":"s","body":"b","category":"","addedAt":"t",)"
                              R"("status":"queued","remoteId":null,"reply":null,"lastError":null})");
  auto no_time = json::from_text<model::Ticket>(R"({"id":"x","subject":"s","body":"b","category":"c","status":"sent","z":1})");
  ASSERT_TRUE(no_time);
  EXPECT_EQ(no_time->addedAt, "");
  // A ticket may also be an array in field order. Six elements are enough because the last three
  // are optional; five stop short of the status, which is not.
  auto six = json::from_text<model::Ticket>(R"(["x","s","b","c","t","sent"])");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->status, "sent");
  // A repeated key is an error and not a case of the last one winning. Only the start of each
  // message is compared.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {R"({"id":"x","subject":"s","body":"b","category":"c"})", "missing field `status`"},
      {R"({"id":"x","id":"y","subject":"s","body":"b","category":"c","status":"q"})", "duplicate field `id`"},
      {R"(["x","s","b","c","t"])", "invalid length 5, expected struct Ticket with 9 elements"},
  };
  for (const auto& b : bad) {
    auto r = json::from_text<model::Ticket>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().text.starts_with(b.error)) << r.error();
  }
  // A store whose ticket has no status is unreadable as a whole.
  auto store = store::deserialize_store(R"({"support":{"tickets":[{"id":"x","subject":"s","body":"b","category":"c"}]}})");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text.find("missing field `status`"), std::string::npos) << store.error();
}

}  // namespace
}  // namespace morvane::tickets
