// The domain-expiry watch: checks over zones against the RDAP stand-ins,
// thresholds and notifications, pruning, the background tick and the commands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <sstream>

#include "accounts/accounts_fixture.hpp"
#include "core/json/record.hpp"
#include "rdap/rdap.hpp"
#include "rdap/state.hpp"
#include "store/store.hpp"
#include "support/rdap_fake.hpp"

namespace morvane::rdap {
namespace {

using accounts::testing::AccountsTest;

const Timing kQuick{std::chrono::milliseconds(0), std::chrono::milliseconds(50)};

// An expiry `days` whole days and one hour from now.
std::string in_days(int days) {
  // The extra hour points away from zero, so -3 gives 73 hours ago and still counts as -3 whole
  // days, and 0 gives an hour from now. It also absorbs the time that passes before the check and
  // the cut to whole seconds below.
  SysTime t = morvane::now() + std::chrono::hours(24 * days + (days < 0 ? -1 : 1));
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}
// Builds one answer without the list around it; callers add the brackets, which lets them join
// several answers to be served in turn.
std::string rdap_answer(int days, const std::string& registrar = "") {
  std::string r = registrar.empty() ? "" : ",\"registrar\":\"" + registrar + "\"";
  return fmt::format(R"({{"rdap":{{"expires":"{}"{}}}}})", in_days(days), r);
}

// Catches standard error for its lifetime.
class StderrCapture {
 public:
  // The swap returns the stream's former buffer, which is kept for the destructor. buf_ must stay
  // declared before old_, because members are built in declaration order and this initializer
  // already uses it.
  StderrCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  // This runs before buf_ is destroyed, so std::cerr is never left pointing at a dead buffer.
  ~StderrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::stringstream buf_;
  std::streambuf* old_;
};

// Runs the watch against the app from AccountsTest with the loopback fakes as RDAP peers. Tests
// edit zones and listing_error to steer what the account lists, then compare the stored records,
// the notifications and the pushed events.
class WatchTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("user-admin", "admin", "admin");
    sign_in("user-admin");
    // The source reads the fixture's members at each call, so a test can change the zones between
    // two refreshes. A set listing_error wins over the zones.
    rdap::set_zone_source(*app, [this](state::AppState&) -> Result<std::vector<std::pair<std::string, std::string>>> {
      if (listing_error) return fail(*listing_error);
      return zones;
    });
    // Events can arrive on another thread, as when OneCheckAtATime runs a refresh on its own, so
    // emitted is touched only under the mutex.
    handle = app->events.subscribe([this](const std::string& name, std::string_view payload) {
      std::lock_guard<std::mutex> g(mutex);
      if (name == "domain://expiry") emitted.push_back(*json::from_text<model::DomainExpiry>(payload));
    });
  }
  void TearDown() override {
    // The handler holds a pointer to this fixture, so it is removed before the base class tears
    // down.
    app->events.unsubscribe(handle);
    AccountsTest::TearDown();
  }
  Zones zone_list() {
    Zones out;
    for (auto& [id, name] : zones) out.push_back({id, name});
    return out;
  }
  // Goes straight to the check with a given zone list, without asking the zone source as a refresh
  // does.
  void check(const Zones& z) { check_domain_expiry(*app, z, kQuick); }
  void check() { check(zone_list()); }
  // Returns a copy, so the result can be compared later without holding the store's lock.
  std::vector<model::DomainExpiry> stored() { return app->store.lock()->domain_expiry; }
  std::vector<model::Notification> notes() { return app->store.lock()->notifications; }
  std::vector<model::DomainExpiry> events() {
    std::lock_guard<std::mutex> g(mutex);
    return emitted;
  }
  // The store file as the next start would read it.
  store::Store reloaded() { return store::load_store(dir.path()); }

  morvane::testing::RdapFakes fakes;
  std::vector<std::pair<std::string, std::string>> zones{{"z1", "example.com"}};
  std::optional<std::string> listing_error;
  std::mutex mutex;
  std::vector<model::DomainExpiry> emitted;
  int handle = 0;
};

// The steps build on each other, since each check sees the threshold stored by the one before.
// Notices come at 30 days or less and again at 7 or less, once each, and more than 30 days clears
// the threshold. In the last step 1 day goes straight to 7 and raises a single notice, not one for
// each threshold.
TEST_F(WatchTest, ThresholdsNotifyOncePerStep) {
  struct Step {
    int days;
    std::optional<std::uint32_t> threshold;
    std::string title, severity;  // empty: no notice
  } steps[] = {
      {20, 30, "Domain \"example.com\" expires in 20 days", "warn"},
      {19, 30, "", ""},
      {7, 7, "Domain \"example.com\" expires in 7 days", "error"},
      {6, 7, "", ""},
      {0, 7, "", ""},
      {-3, 7, "", ""},
      {20, 7, "", ""},  // renewed by less than 31 days: stays at 7
      {365, std::nullopt, "", ""},
      {30, 30, "Domain \"example.com\" expires in 30 days", "warn"},
      {31, std::nullopt, "", ""},
      {1, 7, "Domain \"example.com\" expires in 1 days", "error"},
  };
  // Notifications pile up over the steps, so the silent steps are checked by the total staying the
  // same.
  std::size_t expected_notes = 0;
  for (const auto& s : steps) {
    fakes.registry.script("example.com", "[" + rdap_answer(s.days, "Example Registrar") + "]");
    check();
    auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].daysLeft, s.days);
    EXPECT_EQ(records[0].notifiedThreshold, s.threshold) << s.days;
    auto n = notes();
    if (!s.title.empty()) ++expected_notes;
    ASSERT_EQ(n.size(), expected_notes) << s.days;
    if (!s.title.empty()) {
      // The newest notification is at the front.
      EXPECT_EQ(n[0].title, s.title);
      EXPECT_EQ(n[0].severity, s.severity);
      EXPECT_EQ(n[0].kind, "cloudflare");
      EXPECT_EQ(n[0].readAt, std::nullopt);
      EXPECT_TRUE(n[0].id.starts_with("notif-"));
      // The first ten characters of expiresOn are its date, without the time.
      EXPECT_EQ(n[0].body, "Registration ends " + records[0].expiresOn->substr(0, 10) +
                               " — renew it at Example Registrar.");
    }
  }
  // The steps reach 20 days twice, but the second time the stored threshold is 7 and nothing is
  // raised, so the log holds one entry.
  auto logged = events_titled("Domain \"example.com\" expires in 20 days");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].category, "cloudflare");
  EXPECT_EQ(logged[0].severity, "warn");
  ASSERT_TRUE(logged[0].meta);
  EXPECT_EQ(logged[0].meta->at("zone").as_string(), "z1");
  EXPECT_EQ(logged[0].meta->at("domain").as_string(), "example.com");
  EXPECT_EQ(logged[0].meta->at("daysLeft").as_uint(), 20u);
  EXPECT_TRUE(logged[0].meta->at("expiresOn").is_string());
  // Compares the text as well, because the order of the keys in meta matters and the lookups above
  // do not show it.
  EXPECT_TRUE(json::to_text(*logged[0].meta)
                  .starts_with(R"({"zone":"z1","domain":"example.com","daysLeft":20,"expiresOn":")"))
      << json::to_text(*logged[0].meta);
  // Every check was pushed to the interface, and the file holds the last.
  EXPECT_EQ(events().size(), std::size(steps));
  // Loads the file again to show that the records on disk equal those in memory.
  EXPECT_EQ(reloaded().domain_expiry, stored());
}

TEST_F(WatchTest, NoticeTexts) {
  struct C {
    int days;
    std::string registrar, title, body_start;
  } cases[] = {
      {-3, "", "Domain \"example.com\" has expired", "Registration ends "},
      {0, "R", "Domain \"example.com\" expires today", "Registration ends "},
  };
  for (const auto& c : cases) {
    // Clearing the records forgets the stored threshold. Without it the first case would leave 7
    // behind, and the second, at 0 days, would raise no notice.
    app->store.lock()->domain_expiry.clear();
    app->store.lock()->notifications.clear();
    fakes.registry.script("example.com", "[" + rdap_answer(c.days, c.registrar) + "]");
    check();
    auto n = notes();
    ASSERT_EQ(n.size(), 1u) << c.days;
    EXPECT_EQ(n[0].title, c.title);
    EXPECT_EQ(n[0].severity, "error");
    EXPECT_TRUE(n[0].body.ends_with(c.registrar.empty() ? " — renew it with your registrar."
                                                        : " — renew it at R."))
        << n[0].body;
  }
  // A registrar's name that ends in a period ends the sentence with it.
  for (const auto& [registrar, body_end] : {std::pair<std::string, std::string>{"Example Registrar, Inc.", "renew it at Example Registrar, Inc."},
                                            {"Example Registrar", "renew it at Example Registrar."}}) {
    // These calls reach the text function directly, with no lookup or store involved.
    model::DomainExpiry named{.domain = "d.com", .registrar = registrar};
    EXPECT_TRUE(expiry_notice_text(named, 30).body.ends_with(" — " + body_end)) << registrar;
  }
  // With neither a day count nor a date, the title reads as if zero days were left and the body
  // says the date is unknown. The severity for threshold 30 is still a warning.
  model::DomainExpiry none{.domain = "d.com"};
  auto text = expiry_notice_text(none, 30);
  EXPECT_EQ(text.title, "Domain \"d.com\" expires today");
  EXPECT_EQ(text.body, "Registration ends an unknown date — renew it with your registrar.");
  EXPECT_EQ(text.severity, model::Severity::warn);
}

TEST_F(WatchTest, FailedLookupsKeepTheThresholdAndRaiseNothing) {
  // The two answers are served in turn: 5 days left, then a body that is not an object.
  fakes.registry.script("example.com", "[" + rdap_answer(5) + R"(,{"status":200,"body":"[]"}])");
  check();
  ASSERT_EQ(notes().size(), 1u);
  check();
  auto r = stored();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, "unexpected RDAP response shape");
  EXPECT_EQ(r[0].daysLeft, std::nullopt);
  // The failed check wipes the day count but carries the threshold over, so a later good answer
  // inside the same 7 days does not notify again.
  EXPECT_EQ(r[0].notifiedThreshold, 7u);
  EXPECT_EQ(notes().size(), 1u);
  EXPECT_EQ(events().back().error, "unexpected RDAP response shape");
}

// Shows when the parent is asked. shop.example.com has no record of its own and takes the data of
// example.com, but the stored record keeps the zone's own name and id.
TEST_F(WatchTest, SubdomainZonesFallBackToTheirParent) {
  zones = {{"z1", "shop.example.com"}, {"z2", "a.co.uk"}, {"z3", "www.gone.org"}};
  fakes.registry.script("example.com", "[" + rdap_answer(100, "Parent Registrar") + "]");
  check();
  auto r = stored();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].domain, "shop.example.com");
  EXPECT_EQ(r[0].zoneId, "z1");
  EXPECT_EQ(r[0].daysLeft, 100);
  EXPECT_EQ(r[0].registrar, "Parent Registrar");
  // Itself registrable: no second lookup.
  EXPECT_EQ(r[1].error, "no RDAP record for this domain");
  // The parent fails too: the first text stays.
  EXPECT_EQ(r[2].error, "no RDAP record for this domain");
  // Five requests for three zones: two with a parent, one without. A missing record is therefore
  // not looked up a second time under the same name.
  EXPECT_EQ(fakes.registry.paths(),
            (std::vector<std::string>{"/domain/shop.example.com", "/domain/example.com", "/domain/a.co.uk",
                                      "/domain/www.gone.org", "/domain/gone.org"}));
}

TEST_F(WatchTest, OtherFailuresAreRetriedOnce) {
  zones = {{"z1", "flaky.com"}, {"z2", "down.com"}};
  fakes.registry.script("flaky.com", R"([{"status":503},)" + rdap_answer(50) + "]");
  fakes.registry.script("down.com", R"([{"status":503},{"status":502}])");
  check();
  auto r = stored();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].daysLeft, 50);
  EXPECT_EQ(r[0].error, std::nullopt);
  EXPECT_EQ(r[1].error, "RDAP lookup failed (HTTP 502)");
  EXPECT_EQ(fakes.registry.paths().size(), 4u);
}

TEST_F(WatchTest, RecordsKeepTheirPlaceAndDisappearWithTheirZone) {
  zones = {{"z1", "a.com"}, {"z2", "b.com"}, {"z3", "c.com"}};
  for (auto n : {"a.com", "b.com", "c.com"}) fakes.registry.script(n, "[" + rdap_answer(200) + "]");
  // Without a zone id the refresh covers each zone the source lists.
  auto refreshed = refresh_domain_expiry(*app, std::nullopt, kQuick);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->size(), 3u);
  // One zone again: it stays in place.
  ASSERT_TRUE(refresh_domain_expiry(*app, "z2", kQuick));
  auto r = stored();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].zoneId, "z2");

  // The listing now lacks z2 and has the other two in reverse. Refreshing z3 alone still removes
  // the record of z2, and the remaining records keep their stored order, z1 before z3, whatever
  // order the listing has.
  zones = {{"z3", "c.com"}, {"z1", "a.com"}};
  ASSERT_TRUE(refresh_domain_expiry(*app, "z3", kQuick));
  r = stored();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].zoneId, "z1");
  EXPECT_EQ(r[1].zoneId, "z3");
  EXPECT_EQ(reloaded().domain_expiry.size(), 2u);

  auto missing = refresh_domain_expiry(*app, "z9", kQuick);
  EXPECT_EQ(missing ? "ok" : missing.error().text, "zone not found in this Cloudflare account");
  // An unknown zone id is refused without touching the stored records.
  EXPECT_EQ(stored(), r);

  listing_error = "No Cloudflare token configured — add one under Authentications";
  auto refused = refresh_domain_expiry(*app, std::nullopt, kQuick);
  EXPECT_EQ(refused ? "ok" : refused.error().text, *listing_error);
  // The flag has to come down on the failure path too, or later checks would be refused as already
  // running.
  EXPECT_FALSE(rdap::state_of(*app).expiry_check_running.load());
}

TEST_F(WatchTest, OneCheckAtATime) {
  // Raised by hand to stand for a check in progress. The refresh and the command report it, while
  // the tick returns without a word; none of them sends a lookup.
  rdap::state_of(*app).expiry_check_running = true;
  auto busy = refresh_domain_expiry(*app, std::nullopt, kQuick);
  EXPECT_EQ(busy ? "ok" : busy.error().text, "a domain-expiry check is already running — try again in a moment");
  domain_expiry_tick(*app, kQuick);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(fakes.redirector.paths().empty());
  EXPECT_EQ(call("refresh_domain_expiry"), "err a domain-expiry check is already running — try again in a moment");

  // A refresh that is under way holds the flag against the next one.
  rdap::state_of(*app).expiry_check_running = false;
  // The delayed answer keeps the first refresh busy long enough for the second call to meet the
  // raised flag.
  fakes.registry.script("example.com", R"([{"rdap":{},"delay":1.5}])");
  std::thread first([&] { EXPECT_TRUE(refresh_domain_expiry(*app, std::nullopt, kQuick)); });
  while (!rdap::state_of(*app).expiry_check_running.load()) std::this_thread::yield();
  auto second = refresh_domain_expiry(*app, std::nullopt, kQuick);
  // Joining first means the first refresh has finished, so the flag read below shows its final
  // state.
  first.join();
  EXPECT_FALSE(second);
  EXPECT_FALSE(rdap::state_of(*app).expiry_check_running.load());
}

TEST_F(WatchTest, TheTickChecksZonesNotSeenForADay) {
  zones = {{"z1", "fresh.com"}, {"z2", "stale.com"}, {"z3", "odd.com"}, {"z4", "new.com"}};
  {
    // The lock lives only inside this block, so it is released before the tick needs the store.
    auto s = app->store.lock();
    auto old = format_rfc3339(morvane::now() - std::chrono::seconds(86400));
    auto recent = format_rfc3339(morvane::now() - std::chrono::seconds(86000));
    // A record 86400 seconds old is due and one 86000 seconds old is not. An unreadable time such
    // as "last week" counts as due, as does a zone with no record (new.com). The record of z0 is
    // recent, but its zone is no longer listed, so the tick drops it.
    s->domain_expiry = {{.domain = "fresh.com", .zoneId = "z1", .checkedAt = recent},
                        {.domain = "stale.com", .zoneId = "z2", .checkedAt = old},
                        {.domain = "odd.com", .zoneId = "z3", .checkedAt = "last week"},
                        {.domain = "gone.com", .zoneId = "z0", .checkedAt = recent}};
  }
  domain_expiry_tick(*app, kQuick);
  EXPECT_EQ(fakes.redirector.paths(),
            (std::vector<std::string>{"/domain/stale.com", "/domain/odd.com", "/domain/new.com"}));
  auto r = stored();
  ASSERT_EQ(r.size(), 4u);
  // The fresh record is still first and the new zone comes at the end.
  EXPECT_EQ(r[0].zoneId, "z1");
  EXPECT_EQ(r[3].zoneId, "z4");
  EXPECT_FALSE(rdap::state_of(*app).expiry_check_running.load());
}

TEST_F(WatchTest, AFailedListingLeavesTheRecords) {
  rdap::set_zone_source(*app, nullptr);  // the token check alone
  app->store.lock()->domain_expiry = {{.domain = "a.com", .zoneId = "z1", .checkedAt = "x"}};
  StderrCapture err;
  domain_expiry_tick(*app, kQuick);
  EXPECT_EQ(err.text(), "rdap: zone listing skipped (No Cloudflare token configured — add one under Authentications)\n");
  // A failed listing is not taken for an empty account, so the record is not pruned.
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_FALSE(rdap::state_of(*app).expiry_check_running.load());
  // A null zoneId is accepted as no zone, so the call gets as far as the listing and returns its
  // error.
  EXPECT_EQ(call("refresh_domain_expiry", R"({"zoneId":null})"),
            "err No Cloudflare token configured — add one under Authentications");
}

// The records are kept in memory even when the file cannot be written, and the second zone is
// checked after the first save has failed. Neither name is scripted, so only the number of records
// is of interest.
TEST_F(WatchTest, AFailedSaveIsWrittenToStandardErrorAndTheRunGoesOn) {
  zones = {{"z1", "a.com"}, {"z2", "b.com"}};
  break_saves();
  StderrCapture err;
  check();
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_NE(err.text().find("rdap: store save failed: "), std::string::npos) << err.text();
}

TEST_F(WatchTest, ListingCountsDaysFromNow) {
  // An expiry 25 hours ago is one whole day and an hour past, which truncates to -1.
  auto expires = format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(
      morvane::now() - std::chrono::hours(25)));
  // The stored day counts are deliberately out of step with the dates. Only a.com can be counted
  // afresh; b.com has no date and c.com an unreadable one, so both keep their stored 9 and 4.
  app->store.lock()->domain_expiry = {
      {.domain = "a.com", .zoneId = "z1", .checkedAt = "c", .expiresOn = expires, .daysLeft = 3},
      {.domain = "b.com", .zoneId = "z2", .checkedAt = "c", .daysLeft = 9},
      {.domain = "c.com", .zoneId = "z3", .checkedAt = "c", .expiresOn = "soon", .daysLeft = 4}};
  // Command answers start with "ok " or "err ", and the three characters of the first are cut off
  // before parsing.
  auto listed = json::from_text<std::vector<model::DomainExpiry>>(call("list_domain_expiry").substr(3));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].daysLeft, -1);
  EXPECT_EQ((*listed)[1].daysLeft, 9);
  EXPECT_EQ((*listed)[2].daysLeft, 4);
  EXPECT_EQ(stored()[0].daysLeft, 3);  // the store is not changed
}

// Two zones are listed but only z1 is checked, so the answer holds a single record.
TEST_F(WatchTest, TheRefreshCommand) {
  zones = {{"z1", "a.com"}, {"z2", "b.com"}};
  fakes.registry.script("a.com", "[" + rdap_answer(12) + "]");
  std::string answer = call("refresh_domain_expiry", R"({"zoneId":"z1"})");
  ASSERT_TRUE(answer.starts_with("ok [")) << answer;
  auto listed = json::from_text<std::vector<model::DomainExpiry>>(answer.substr(3));
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].daysLeft, 12);
  // A zone id that is not listed fails in the refresh itself, while the number 5 in the next call
  // is refused as an argument of the wrong type.
  EXPECT_EQ(call("refresh_domain_expiry", R"({"zoneId":"nope"})"), "err zone not found in this Cloudflare account");
  EXPECT_EQ(call("refresh_domain_expiry", R"({"zoneId":5})"),
            "err invalid args `zoneId` for command `refresh_domain_expiry`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace morvane::rdap
