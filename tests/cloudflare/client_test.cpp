// The Cloudflare client against the stand-in: what goes on the wire, how
// replies are judged, paging, zone labels and the account lookup.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloudflare_fixture.hpp"
#include "../support/ports.hpp"
#include "model/credentials.hpp"
#include "replies.hpp"
#include "store/store.hpp"

namespace morvane::cloudflare {
namespace {

using testing::CloudflareTest;
using testing::kToken;
using testing::zone_object;

using testing::outcome;

TEST_F(CloudflareTest, RequestsCarryTheTokenAndNothingElseOfOurs) {
  setup("{\"zones\":[" + zone_object("z1", "one.example") + "]}");
  auto c = client();
  EXPECT_EQ(outcome(cf_get(c, "/zones/z1")).substr(0, 12), "ok {\"id\":\"z1");
  json::Value body = json::Value::object();
  body.set("type", "A");
  body.set("name", "a.one.example");
  ASSERT_TRUE(cf_post(c, "/zones/z1/dns_records", body));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(morvane::testing::header_of(r, "Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(morvane::testing::header_of(r, "User-Agent"), std::nullopt);
  }
  EXPECT_EQ(seen[0].find("path")->as_string(), "/client/v4/zones/z1");
  EXPECT_EQ(morvane::testing::header_of(seen[0], "Content-Type"), std::nullopt);
  EXPECT_EQ(morvane::testing::header_of(seen[1], "Content-Type"), "application/json");
  EXPECT_EQ(seen[1].find("body")->as_string(), R"({"name":"a.one.example","type":"A"})");
}

TEST_F(CloudflareTest, RepliesAreJudgedByTheirBodyAlone) {
  const std::string path = "/zones/zx";
  struct C {
    std::string answer, expect;
  } cases[] = {
      {R"({"status":403,"body":{"success":true,"result":{"name":"fine"}}})", R"(ok {"name":"fine"})"},
      {R"({"status":403,"body":{"success":false,"errors":[{"code":9109,"message":"Unauthorized"}]}})",
       "err insufficient token scope (needs the relevant Edit permission) [9109]: Unauthorized"},
      {R"({"status":200,"body":{"success":false,"errors":[{"code":7,"message":"nope"}]}})",
       "err cloudflare error [7]: nope"},
      {R"({"status":200,"body":"<html>gateway</html>","headers":{"Content-Type":"text/html"}})",
       "err error decoding response body"},
      {R"({"status":502,"body":""})", "err error decoding response body"},
  };
  for (const auto& c : cases) {
    route("GET", api(path), "[" + c.answer + "]");
    EXPECT_EQ(outcome(cf_get(client(), path)), c.expect) << c.answer;
  }
  // The raw read hands the whole reply over, success or not.
  route("GET", api(path), R"([{"status":500,"body":{"success":false,"result_info":{"total_count":7}}}])");
  EXPECT_EQ(outcome(cf_get_raw(client(), path)), R"(ok {"result_info":{"total_count":7},"success":false})");
}

TEST_F(CloudflareTest, TransportFailuresNameTheUrl) {
  // A reply that does not come within the overall bound.
  route("GET", api("/zones/slow"), R"([{"status":200,"body":{"success":true},"delay":2}])");
  auto quick = client();
  quick.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(outcome(cf_get(quick, "/zones/slow")),
            "err error sending request for url (" + quick.base + "/zones/slow)");
  // The head in time, the body still coming when the bound passes.
  route("GET", api("/zones/drip"), R"([{"status":200,"body":{"success":true},"body_delay":2}])");
  EXPECT_EQ(outcome(cf_get(quick, "/zones/drip")),
            "err error sending request for url (" + quick.base + "/zones/drip)");

  morvane::testing::RefusedPort refused;
  morvane::testing::ScopedEnv elsewhere("MORVANE_CLOUDFLARE_URL",
                                        fmt::format("https://127.0.0.1:{}/client/v4", refused.port()));
  auto c = client();
  EXPECT_EQ(outcome(cf_get(c, "/zones/z")), "err error sending request for url (" + c.base + "/zones/z)");
}

TEST_F(CloudflareTest, OneClientKeepsItsConnectionsOpen) {
  setup("{\"zones\":[" + zone_object("z1", "one.example") + "]}");
  auto c = client();
  auto copy = c;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cf_get(i == 1 ? copy : c, "/zones/z1"));
  ASSERT_TRUE(cf_get(client(), "/zones/z1"));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  const auto peer = [&](int i) { return seen[i].find("peer")->as_uint(); };
  EXPECT_EQ(peer(0), peer(1));
  EXPECT_EQ(peer(0), peer(2));
  EXPECT_NE(peer(0), peer(3));  // another command's client has its own
}

TEST_F(CloudflareTest, RedirectsAreNotFollowed) {
  route("GET", api("/zones/moved"),
        R"([{"status":302,"headers":{"Location":"https://localhost:1/steal","Content-Type":"application/json"},)"
        R"("body":{"success":false,"errors":[{"code":1,"message":"moved"}]}}])");
  EXPECT_EQ(outcome(cf_get(client(), "/zones/moved")), "err cloudflare error [1]: moved");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(CloudflareTest, IdsCannotLeaveTheirPathSegment) {
  setup("{\"zones\":[" + zone_object("z1", "one.example") + "]}");
  auto c = client();
  EXPECT_EQ(cf_zone_label(c, "x/../.."), "x/../..");
  EXPECT_EQ(cf_delete_dns_record(c, "z1/dns_records/../..", "r").error(),
            "cloudflare error [7003]: Could not route to /zones/z1/dns_records/../.., perhaps your "
            "object identifier is invalid?");
  auto lines = request_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET /client/v4/zones/x%2F%2E%2E%2F%2E%2E");
  EXPECT_EQ(lines[1], "DELETE /client/v4/zones/z1%2Fdns_records%2F%2E%2E%2F%2E%2E/dns_records/r");
}

TEST_F(CloudflareTest, PagingStopsWhereItShould) {
  auto walk = [&](const std::string& prefix) {
    std::vector<std::string> items;
    auto done = cf_for_each_page(client(), prefix, [&](const json::Array& page) -> Status {
      for (const auto& i : page) items.push_back(json::write(i));
      return {};
    });
    if (!done) return "err " + done.error();
    std::string out = "ok";
    for (const auto& i : items) out += " " + i;
    return out;
  };
  // An empty first page ends the listing, whatever total_pages says.
  route("GET", api("/things"), R"([{"body":{"success":true,"result":[],"result_info":{"total_pages":9}}}])");
  EXPECT_EQ(walk("/things?per_page=2&page="), "ok");
  EXPECT_EQ(requests().size(), 1u);

  // No result_info: one page. A result that is not a list: no items.
  control("reset");
  route("GET", api("/things"), R"([{"body":{"success":true,"result":[1,2]}}])");
  EXPECT_EQ(walk("/things?per_page=2&page="), "ok 1 2");
  route("GET", api("/things"), R"([{"body":{"success":true,"result":{"a":1},"result_info":{"total_pages":3}}}])");
  EXPECT_EQ(walk("/things?per_page=2&page="), "ok");

  // Pages in order; the third fails and the first two are dropped.
  control("reset");
  route("GET", api("/things?per_page=2&page=1"),
        R"([{"body":{"success":true,"result":[1,2],"result_info":{"total_pages":4}}}])");
  route("GET", api("/things?per_page=2&page=2"),
        R"([{"body":{"success":true,"result":[3,4],"result_info":{"total_pages":4}}}])");
  route("GET", api("/things?per_page=2&page=3"),
        R"([{"body":{"success":false,"errors":[{"code":1000,"message":"page three"}]}}])");
  EXPECT_EQ(walk("/things?per_page=2&page="), "err cloudflare error [1000]: page three");
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"GET /client/v4/things?per_page=2&page=1",
                                      "GET /client/v4/things?per_page=2&page=2",
                                      "GET /client/v4/things?per_page=2&page=3"}));

  // total_pages read as a count: a negative or fractional one means one page.
  control("reset");
  route("GET", api("/things"), R"([{"body":{"success":true,"result":[1],"result_info":{"total_pages":-2}}}])");
  EXPECT_EQ(walk("/things?per_page=1&page="), "ok 1");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(CloudflareTest, ZoneLabelsAndZoneErrors) {
  setup("{\"zones\":[" + zone_object("z1", "one.example") + R"(,{"id":"z2"},{"id":"z3","name":""}]})");
  auto c = client();
  EXPECT_EQ(cf_zone_label(c, "z1"), "one.example");
  EXPECT_EQ(cf_zone_label(c, "z2"), "z2");
  EXPECT_EQ(cf_zone_label(c, "z3"), "z3");
  EXPECT_EQ(cf_zone_label(c, "nope"), "nope");
  EXPECT_EQ(cf_zone_name(c, "z2").value(), "");
  EXPECT_EQ(cf_zone_name(c, "nope").error(),
            "cloudflare error [7003]: Could not route to /zones/nope, perhaps your object identifier is invalid?");

  forget_requests();
  EXPECT_EQ(cf_zone_error(c, "z1", Result<int>(5)).value(), 5);
  EXPECT_TRUE(new_request_lines().empty());
  EXPECT_EQ(cf_zone_error(c, "z1", Result<int>(fail("boom"))).error(), "one.example: boom");
  EXPECT_EQ(cf_zone_error(c, "nope", Result<int>(fail("boom"))).error(), "nope: boom");

  forget_requests();
  FirewallScope account{FirewallScope::Kind::account, "acc"};
  EXPECT_EQ(cf_scope_error(c, account, Result<int>(fail("boom"))).error(), "account firewall: boom");
  EXPECT_TRUE(new_request_lines().empty());
  FirewallScope zone{FirewallScope::Kind::zone, "nope"};
  EXPECT_EQ(cf_scope_error(c, zone, Result<int>(fail("boom"))).error(), "nope: boom");
}

TEST_F(CloudflareTest, FirstAccountIsLookedUpOncePerCredential) {
  setup(R"({"accounts":[{"id":"acc-first"},{"id":"acc-second"}]})");
  auto c = client();
  auto scope = [&](const CloudflareClient& cl, std::optional<std::string> zone) {
    auto s = cf_first_account(*app, cl, zone);
    if (!s) return "err " + s.error();
    return std::string(s->kind == FirewallScope::Kind::zone ? "zone " : "account ") + s->id;
  };
  EXPECT_EQ(scope(c, "z9"), "zone z9");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(scope(c, ""), "account acc-first");
  EXPECT_EQ(scope(c, std::nullopt), "account acc-first");
  EXPECT_EQ(request_lines(), std::vector<std::string>{"GET /client/v4/accounts?per_page=1"});

  // Another token (or the same id with a new secret) looks its own account up.
  setup(R"({"token":"cf-other","accounts":[{"id":"acc-other"}]})");
  EXPECT_EQ(scope(client("cf-other", "auth-cf"), std::nullopt), "account acc-other");
  EXPECT_EQ(scope(client("cf-other", "auth-cf"), std::nullopt), "account acc-other");
  EXPECT_EQ(requests().size(), 2u);

  setup(R"({"accounts":[]})");
  EXPECT_EQ(scope(client("cf-other", "auth-2"), std::nullopt), "err this Cloudflare token can't see any account");
  setup(R"({"accounts":[{"id":""}]})");
  EXPECT_EQ(scope(client("cf-other", "auth-2"), std::nullopt), "err this Cloudflare token can't see any account");
  route("GET", api("/accounts"), R"([{"body":{"success":true,"result":{"id":"x"}}}])");
  EXPECT_EQ(scope(client("cf-other", "auth-2"), std::nullopt), "err this Cloudflare token can't see any account");
  EXPECT_EQ(scope(client("wrong", "auth-3"), std::nullopt).substr(0, 4), "err ");
}

TEST_F(CloudflareTest, TheVaultTokenMakesTheClient) {
  EXPECT_EQ(cloudflare_token(*app).error(), "No Cloudflare token configured — add one under Authentications");
  app->store.lock()->auths.push_back(model::Authentication{.id = "auth-pw", .kind = "password"});
  app->store.lock()->auths.push_back(model::Authentication{.id = "auth-cf1", .kind = "cf-token"});
  EXPECT_EQ(cloudflare_token(*app).error(), store::kNoSecretStored);
  add_token("auth-cf2", "second");
  ASSERT_TRUE(store::set_secret("auth-cf1", "first"));
  auto c = cloudflare_token(*app);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token, "first");
  EXPECT_EQ(c->base, fake.base() + "/client/v4");
  EXPECT_TRUE(c->credential_key.starts_with("auth-cf1:"));
  EXPECT_EQ(c->credential_key.find("first"), std::string::npos);
  EXPECT_NE(c->credential_key, client("second", "auth-cf1").credential_key);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace morvane::cloudflare
