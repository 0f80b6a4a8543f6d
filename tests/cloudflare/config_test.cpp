// Zone configuration commands through the command road, against the stand-in:
// settings, purge, analytics, access rules, WAF rulesets, certificates and
// batch operations with Cloudflare's rate limit.
#include "cloudflare_fixture.hpp"
#include "cloudflare/state.hpp"

namespace morvane::cloudflare {
namespace {

using testing::CloudflareTest;
using testing::zone_object;

class CloudflareConfigTest : public CloudflareTest {
 protected:
  void two_zones() {
    add_token();
    setup("{\"zones\":[" + zone_object("z1", "one.example") + "," + zone_object("z2", "two.example") + "]}");
  }
  // A snapshot taken at the moment of the call, so it has to come after the command whose effect
  // is checked.
  json::Value fake_state() { return control("state"); }
  std::string body_of(std::size_t index) { return requests().at(index).find("body")->as_string(); }
  // The body is compared as raw text, so key order, spacing and the difference between 7200 and
  // "7200" all count.
  std::string last_body() { return requests().back().find("body")->as_string(); }
};

// The table pins the order of checks. Arguments are decoded first: the unknown scope kind and the
// negative hours in the last two rows are reported although no token is set. Rule contents come
// after the token, as the row with mode "Block" and an empty value shows. An empty zone list beats
// the token for a purge but not for a batch.
TEST_F(CloudflareConfigTest, WithoutATokenNothingIsSent) {
  const std::string no_token = "err No Cloudflare token configured — add one under Authentications";
  struct C {
    std::string command, args, expect;
  } cases[] = {
      {"set_ssl_mode", R"({"zoneId":"z","mode":"strict"})", no_token},
      {"list_zone_settings", R"({"zoneId":"z"})", no_token},
      // The token comes before the setting check.
      {"set_zone_setting", R"({"zoneId":"z","settingId":"nope","value":"on"})", no_token},
      {"purge_cache", R"({"zoneIds":["z"],"scope":{"kind":"everything"}})", no_token},
      // ... and an empty zone list before the token.
      {"purge_cache", R"({"zoneIds":[],"scope":{"kind":"everything"}})", "err select at least one zone to purge"},
      {"zone_analytics", R"({"zoneId":"z","sinceHours":24})", no_token},
      {"list_access_rules", "{}", no_token},
      {"add_access_rule", R"({"input":{"mode":"Block","value":""}})", no_token},
      {"remove_access_rule", R"({"id":"r"})", no_token},
      {"list_waf_rulesets", R"({"zoneId":"z"})", no_token},
      {"list_certificates", R"({"zoneId":"z"})", no_token},
      {"batch_operation", R"({"op":"ssl-full","zoneIds":[]})", no_token},
      {"purge_cache", R"({"zoneIds":["z"],"scope":{"kind":"files","values":[]}})",
       "err invalid args `scope` for command `purge_cache`: unknown variant `files`, expected one of "
       "`everything`, `urls`, `prefixes`, `tags`"},
      {"zone_analytics", R"({"zoneId":"z","sinceHours":-1})",
       "err invalid args `sinceHours` for command `zone_analytics`: invalid value: integer `-1`, expected u32"},
  };
  // Some commands appear in several rows, so the arguments are printed as well to tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expect) << c.command << " " << c.args;
  // Checked once after the loop, so it covers the rows that fail while decoding as well as those
  // that stop at the token.
  EXPECT_TRUE(requests().empty());
}

TEST_F(CloudflareConfigTest, SslModeAndZoneSettings) {
  two_zones();
  EXPECT_EQ(call("set_ssl_mode", R"({"zoneId":"z1","mode":"strict"})"), "ok null");
  EXPECT_EQ(request_lines().back(), "PATCH /client/v4/zones/z1/settings/ssl");
  EXPECT_EQ(last_body(), R"({"value":"strict"})");
  // The lookup may find no event. ASSERT ends the test there, before the result is dereferenced.
  auto ssl = event_titled("SSL mode changed");
  ASSERT_TRUE(ssl);
  EXPECT_EQ(ssl->body, "zone z1 → strict");

  // The stand-in's default settings, in catalogue order; "ssl" and "waf" are not managed.
  auto listed = ok(call("list_zone_settings", R"({"zoneId":"z1"})"));
  // Joining the ids lets one comparison check both which settings are listed and their order. A
  // space follows each id, hence the one at the end of the expected text.
  std::string ids;
  for (const auto& s : listed.as_array()) ids += s.find("id")->as_string() + " ";
  EXPECT_EQ(ids, "development_mode always_use_https min_tls_version brotli security_level browser_cache_ttl always_online ");

  // The padded " 7200 " is trimmed, sent to the API as a number and returned as the string "7200",
  // in the same form as the entries in options.
  EXPECT_EQ(call("set_zone_setting", R"({"zoneId":"z1","settingId":"browser_cache_ttl","value":" 7200 "})"),
            R"(ok {"id":"browser_cache_ttl","label":"Browser Cache TTL","value":"7200","editable":true,"kind":"select","options":)"
            R"(["0","30","60","120","300","1200","1800","3600","7200","10800","14400","18000","28800","43200","57600",)"
            R"("72000","86400","172800","259200","345600","432000","691200","1382400","2073600","2419200","4838400","31536000"]})");
  EXPECT_EQ(last_body(), R"({"value":7200})");
  // The event shows the setting's label, not its id.
  auto changed = event_titled("Zone setting changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->body, "Browser Cache TTL → 7200");

  // Clears the record so that the check below sees only what the refused call sends.
  forget_requests();
  // Ids are matched case-sensitively: "brotli" is in the list above, "Brotli" is refused before
  // any request goes out.
  EXPECT_EQ(call("set_zone_setting", R"({"zoneId":"z1","settingId":"Brotli","value":"on"})"),
            "err \"Brotli\" is not one of the zone settings Morvane manages");
  EXPECT_TRUE(new_request_lines().empty());

  // Failures: the setting change names the zone (its id when the name cannot
  // be had), the SSL mode does not.
  EXPECT_EQ(call("set_zone_setting", R"({"zoneId":"z1","settingId":"always_online","value":"on"})"),
            "err one.example: cloudflare error [1007]: always_online is not editable on this zone");
  EXPECT_EQ(call("list_zone_settings", R"({"zoneId":"gone"})"),
            "err gone: cloudflare error [7003]: Could not route to /zones/gone, perhaps your object identifier is invalid?");
  route("PATCH", api("/zones/z1/settings/ssl"),
        R"([{"status":400,"body":{"success":false,"errors":[{"code":1007,"message":"Invalid value for zone setting ssl"}]}}])");
  EXPECT_EQ(call("set_ssl_mode", R"({"zoneId":"z1","mode":"sideways"})"),
            "err cloudflare error [1007]: Invalid value for zone setting ssl");
}

// A purge answers with one row per requested id, in the order given. A zone that fails fills its
// own row and does not turn the whole reply into an error.
TEST_F(CloudflareConfigTest, PurgeGoesZoneByZone) {
  two_zones();
  // With a third zone the failing one sits in the middle, so the row for z3 proves that the loop
  // goes on after a failure.
  setup("{\"zones\":[" + zone_object("z1", "one.example") + "," + zone_object("z2", "two.example") + "," +
        zone_object("z3", "three.example") + "]}");
  route("POST", api("/zones/z2/purge_cache"),
        R"([{"status":403,"body":{"success":false,"errors":[{"code":10000,"message":"Authentication error"}]}}])");
  // The expected text contains a closing parenthesis followed by a quote, as in "1 prefix(es)",
  // which would end a plain raw string. The delimiter j keeps it open.
  EXPECT_EQ(call("purge_cache", R"({"zoneIds":["z1","z2","z3"],"scope":{"kind":"prefixes","values":["a.example/x"]}})"),
            R"j(ok [{"zoneId":"z1","zoneName":"one.example","ok":true,"message":"Purged 1 prefix(es)"},)j"
            R"({"zoneId":"z2","zoneName":"two.example","ok":false,"message":"two.example: insufficient token scope )"
            R"((needs the relevant Edit permission) [10000]: Authentication error"},)"
            R"j({"zoneId":"z3","zoneName":"three.example","ok":true,"message":"Purged 1 prefix(es)"}])j");
  auto purged = event_titled("Cache purged");
  ASSERT_TRUE(purged);
  // One failed zone out of three is enough to raise the severity to warn.
  EXPECT_EQ(purged->severity, "warn");
  EXPECT_EQ(purged->body, "1 prefix(es): 2/3 zone(s) succeeded");

  // The purge list compared below must hold this part's purge alone, so what the first part left
  // behind has to go.
  control("reset");
  two_zones();
  // The message counts the values as given, while the body carries them trimmed and without
  // blanks: "u1", " " and "u2 " are reported as 3 and sent as u1 and u2.
  EXPECT_EQ(call("purge_cache", R"({"zoneIds":["z1","gone"],"scope":{"kind":"urls","values":["u1"," ","u2 "]}})"),
            R"j(ok [{"zoneId":"z1","zoneName":"one.example","ok":true,"message":"Purged 3 URL(s)"},)j"
            R"({"zoneId":"gone","zoneName":"gone","ok":false,"message":"gone: cloudflare error [7003]: Could not route )"
            R"(to /zones/gone, perhaps your object identifier is invalid?"}])");
  EXPECT_EQ(json::write(*fake_state().find("purges")), R"([{"body":{"files":["u1","u2"]},"zone":"z1"}])");

  // Nothing but blanks: the names are still looked up, nothing is purged.
  control("reset");
  two_zones();
  // Repeated ids are not merged: z1 given twice yields two rows.
  EXPECT_EQ(call("purge_cache", R"({"zoneIds":["z1","z1"],"scope":{"kind":"tags","values":["  "]}})"),
            R"(ok [{"zoneId":"z1","zoneName":"one.example","ok":false,"message":"no cache-tags given — add at least one, or purge everything"},)"
            R"({"zoneId":"z1","zoneName":"one.example","ok":false,"message":"no cache-tags given — add at least one, or purge everything"}])");
  // Two lookups for the same zone show that its name is not remembered from one row to the next,
  // and the absence of a POST shows that nothing was purged.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /client/v4/zones/z1", "GET /client/v4/zones/z1"}));
}

TEST_F(CloudflareConfigTest, AnalyticsQueryTheGraphqlEndpoint) {
  two_zones();
  // The first day already holds the largest unsigned 64-bit value. Adding the second day's 5 must
  // leave the total at that maximum; wrapping round would give 4. The other fields add up
  // normally, such as 10 + 10 = 20 bytes.
  setup(R"({"analytics":{"z1":[)"
        R"({"dimensions":{"date":"2024-05-01"},"sum":{"requests":18446744073709551615,"bytes":10,"threats":1,"pageViews":2,"cachedRequests":3,"cachedBytes":4}},)"
        R"({"dimensions":{"date":"2024-05-02"},"sum":{"requests":5,"bytes":10,"threats":1,"pageViews":2,"cachedRequests":3,"cachedBytes":4}}]}})");
  // A range this long is queried by day, and each date is turned into a timestamp at midnight for
  // the series.
  EXPECT_EQ(call("zone_analytics", R"({"zoneId":"z1","sinceHours":5000})"),
            R"(ok {"zoneId":"z1","sinceHours":5000,"requests":18446744073709551615,"bytes":20,"threats":2,"pageViews":4,)"
            R"("cachedRequests":6,"cachedBytes":8,"series":[{"ts":"2024-05-01T00:00:00Z","requests":18446744073709551615,"threats":1},)"
            R"({"ts":"2024-05-02T00:00:00Z","requests":5,"threats":1}]})");
  auto sent = requests().back();
  EXPECT_EQ(sent.find("path")->as_string(), "/client/v4/graphql");
  auto query = json::parse(sent.find("body")->as_string()).value();
  EXPECT_EQ(query.find("variables")->find("since")->as_string().size(), 10u);  // the date alone
  EXPECT_EQ(morvane::testing::header_of(sent, "authorization"), std::optional<std::string>("Bearer cf-test-token"));

  // Asked for 0 hours: queried hourly for one, answered as asked.
  EXPECT_EQ(ok(call("zone_analytics", R"({"zoneId":"z1","sinceHours":0})")).find("sinceHours")->as_uint(), 0u);
  query = json::parse(requests().back().find("body")->as_string()).value();
  // The start is cut to a full hour, so minutes and seconds are zero.
  EXPECT_TRUE(query.find("variables")->find("since")->as_string().ends_with(":00:00Z"));

  // Here the query itself is refused, which gets its own wording. The id stands in front because
  // this zone has no name to look up.
  EXPECT_EQ(call("zone_analytics", R"({"zoneId":"z2x","sinceHours":24})"),
            "err z2x: analytics query rejected: zone 'z2x' does not exist");
  // The body is not JSON, so the reply reports the decoding error and the 502 status does not
  // appear in it.
  route("POST", api("/graphql"), R"([{"status":502,"body":"<html>bad gateway</html>"}])");
  EXPECT_EQ(call("zone_analytics", R"({"zoneId":"z1","sinceHours":24})"), "err one.example: error decoding response body");
}

TEST_F(CloudflareConfigTest, AccessRulesInAccountAndZoneScope) {
  two_zones();
  // No target is given; it is derived from the value. " as13335 " is trimmed, put in upper case
  // and recognised as an ASN.
  auto added = ok(call("add_access_rule", R"({"input":{"mode":"block","value":" as13335 ","notes":"bots"}})"));
  EXPECT_EQ(added.find("target")->as_string(), "asn");
  EXPECT_EQ(added.find("value")->as_string(), "AS13335");
  EXPECT_EQ(added.find("scope")->as_string(), "account");
  // Without a zoneId the account must be known first, since its id is part of the path of the
  // second request.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /client/v4/accounts?per_page=1",
                                                       "POST /client/v4/accounts/acc-1/firewall/access_rules/rules"}));
  auto logged = event_titled("Firewall access rule added");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->body, "block asn AS13335 (account)");

  // Zone scope: an array input; the account is not looked up again.
  ok(call("add_access_rule", R"({"input":["whitelist","de"],"zoneId":"z1"})"));
  // Only the zone's rule is listed, not the account's ASN rule. It also shows the country code
  // "de" stored as "DE".
  auto zone_rules = ok(call("list_access_rules", R"({"zoneId":"z1"})"));
  ASSERT_EQ(zone_rules.as_array().size(), 1u);
  EXPECT_EQ(zone_rules.as_array()[0].find("value")->as_string(), "DE");
  // An empty zoneId counts as none given.
  EXPECT_EQ(ok(call("list_access_rules", R"({"zoneId":""})")).as_array().size(), 1u);  // the account's
  // The five are the account lookup, the two additions and the two listings. A second account
  // lookup would make it six.
  EXPECT_EQ(request_lines().size(), 5u);

  // The id comes from the reply to the first addition, so the removal is aimed at the account's
  // rule.
  const std::string id = added.find("id")->as_string();
  EXPECT_EQ(call("remove_access_rule", R"({"id":")" + id + R"("})"), "ok null");
  EXPECT_EQ(request_lines().back(), "DELETE /client/v4/accounts/acc-1/firewall/access_rules/rules/" + id);
  EXPECT_EQ(ok(call("list_access_rules")).as_array().size(), 0u);

  // The rows rely on the rules added above: the duplicate error needs the zone's DE rule to be
  // still there. The two "Block" rows show that a blank value is reported before a bad mode.
  struct C {
    std::string command, args, expect;
  } failures[] = {
      {"add_access_rule", R"({"input":{"mode":"Block","value":"1.2.3.4"},"zoneId":"z1"})",
       "err \"Block\" is not a valid firewall mode (expected one of: block, challenge, whitelist, js_challenge, "
       "managed_challenge)"},
      {"add_access_rule", R"({"input":{"mode":"Block","value":" "}})",
       "err a firewall rule needs a value (IP, IP range, ASN or country code)"},
      {"remove_access_rule", R"({"id":"nope"})",
       "err account firewall: cloudflare error [10001]: firewallaccessrules.api.not_found"},
      {"remove_access_rule", R"({"id":"nope","zoneId":"z2"})",
       "err two.example: cloudflare error [10001]: firewallaccessrules.api.not_found"},
      {"add_access_rule", R"({"input":{"mode":"whitelist","value":"DE"},"zoneId":"z1"})",
       "err one.example: cloudflare error [10009]: firewallaccessrules.api.duplicate_of_existing"},
      {"add_access_rule", R"({"input":{"mode":"block"}})",
       "err invalid args `input` for command `add_access_rule`: missing field `value`"},
  };
  for (const auto& c : failures) EXPECT_EQ(call(c.command, c.args), c.expect) << c.args;

  // An account the token cannot see.
  *cloudflare::state_of(*app).account.lock() = std::nullopt;
  // The remembered account has just been cleared, so the next call has to look it up again and
  // meets the empty list. With the account still remembered, this answer would not be asked for.
  setup(R"({"accounts":[]})");
  EXPECT_EQ(call("list_access_rules"), "err this Cloudflare token can't see any account");
}

// Listing rulesets needs a further request per ruleset to count its rules, and the failure of one
// such request must not spoil the list.
TEST_F(CloudflareConfigTest, WafRulesetsAndCertificates) {
  two_zones();
  setup(R"({"rulesets":{"z1":[{"id":"rs1","name":"Managed","phase":"http_request_firewall_managed","kind":"managed",)"
        R"("last_updated":"2024-05-01T00:00:00Z","rules":[{},{},{}]},{"id":"rs2","name":"Custom","kind":"zone"}]},)"
        R"("cert_packs":{"z1":[{"id":"p1","type":"universal","hosts":["one.example"],"status":"active",)"
        R"("certificates":[{"id":"c1","issuer":"LE","expires_on":"2030-01-01T00:00:00Z"}]}]}})");
  // The detail request for rs2 fails, so its row stays in the reply with 0 rules, while rs1 counts
  // its three. Fields that rs2 lacks, phase and last_updated, come back as empty strings.
  route("GET", api("/zones/z1/rulesets/rs2"), R"([{"status":500,"body":"oops"}])");
  EXPECT_EQ(call("list_waf_rulesets", R"({"zoneId":"z1"})"),
            R"(ok [{"id":"rs1","name":"Managed","phase":"http_request_firewall_managed","kind":"managed","rules":3,"lastUpdated":"2024-05-01T00:00:00Z"},)"
            R"({"id":"rs2","name":"Custom","phase":"","kind":"zone","rules":0,"lastUpdated":""}])");
  // A row joins two levels: id, issuer and expiry come from the certificate, while hosts, status
  // and type come from the pack around it. The id is therefore c1 and not p1.
  EXPECT_EQ(call("list_certificates", R"({"zoneId":"z1"})"),
            R"(ok [{"id":"c1","hosts":["one.example"],"issuer":"LE","status":"active","expiresOn":"2030-01-01T00:00:00Z","type":"universal"}])");
  EXPECT_EQ(request_lines().back(), "GET /client/v4/zones/z1/ssl/certificate_packs?per_page=50");
  EXPECT_EQ(call("list_waf_rulesets", R"({"zoneId":"z2"})"), "ok []");
  // The route is given without a query string yet answers the request that carries per_page, so
  // routes match on the path alone.
  route("GET", api("/zones/z2/ssl/certificate_packs"),
        R"([{"status":403,"body":{"success":false,"errors":[{"code":9109,"message":"Unauthorized to access requested resource"}]}}])");
  EXPECT_EQ(call("list_certificates", R"({"zoneId":"z2"})"),
            "err two.example: insufficient token scope (needs the relevant Edit permission) [9109]: Unauthorized to "
            "access requested resource");
}

TEST_F(CloudflareConfigTest, BatchRowsSkipsAndUnknownOperations) {
  two_zones();
  // A 403 for missing permission marks the row as skipped. The unknown zone below fails too, but
  // with skipped false.
  route("PATCH", api("/zones/z2/settings/waf"),
        R"([{"status":403,"body":{"success":false,"errors":[{"code":9109,"message":"Unauthorized"}]}}])");
  EXPECT_EQ(call("batch_operation", R"({"op":"waf-on","zoneIds":["z1","z2","gone"]})"),
            R"(ok [{"zoneId":"z1","zoneName":"one.example","ok":true,"skipped":false,"message":"WAF enabled"},)"
            R"({"zoneId":"z2","zoneName":"two.example","ok":false,"skipped":true,"message":"insufficient token scope )"
            R"((needs the relevant Edit permission) [9109]: Unauthorized"},)"
            R"({"zoneId":"gone","zoneName":"gone","ok":false,"skipped":false,"message":"cloudflare error [7003]: )"
            R"(Could not route to /zones/gone, perhaps your object identifier is invalid?"}])");
  auto ran = event_titled("Cloudflare batch \"waf-on\" ran");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->severity, "warn");
  // A skipped zone does not count as succeeded, so only z1 is in the 1.
  EXPECT_EQ(ran->body, "1/3 zone(s) succeeded");

  forget_requests();
  // Operation names are case-sensitive. An unknown one is reported in the zone's row and not as an
  // error of the command, and the zone's name is still looked up for that row.
  EXPECT_EQ(call("batch_operation", R"({"op":"SSL-FULL","zoneIds":["z1"]})"),
            R"(ok [{"zoneId":"z1","zoneName":"one.example","ok":false,"skipped":false,"message":"unknown batch op: SSL-FULL"}])");
  EXPECT_EQ(new_request_lines(), std::vector<std::string>{"GET /client/v4/zones/z1"});
  EXPECT_EQ(call("batch_operation", R"({"op":"ssl-strict","zoneIds":[]})"), "ok []");
  auto empty = event_titled("Cloudflare batch \"ssl-strict\" ran");
  ASSERT_TRUE(empty);
  // With no zones there is no failure either, so 0/0 is logged as info and not as warn.
  EXPECT_EQ(empty->severity, "info");
  EXPECT_EQ(empty->body, "0/0 zone(s) succeeded");

  // The path column holds only the part after the zone, which the loop puts behind z1's address.
  struct C {
    std::string op, method, path, body, message;
  } ops[] = {
      {"always-https-on", "PATCH", "/settings/always_use_https", R"({"value":"on"})", "Always Use HTTPS on"},
      {"ssl-full", "PATCH", "/settings/ssl", R"({"value":"full"})", "SSL set to Full"},
      {"ssl-strict", "PATCH", "/settings/ssl", R"({"value":"strict"})", "SSL set to Full (strict)"},
      {"cache-purge", "POST", "/purge_cache", R"({"purge_everything":true})", "Cache purged"},
  };
  for (const auto& c : ops) {
    // The name is spliced into the JSON text unescaped, so names in the table must not contain
    // quotes or backslashes.
    auto rows = ok(call("batch_operation", R"({"op":")" + c.op + R"(","zoneIds":["z1"]})"));
    EXPECT_EQ(rows.as_array().at(0).find("message")->as_string(), c.message);
    // The name lookup comes before the change, which makes the change the last request.
    EXPECT_EQ(request_lines().back(), c.method + " /client/v4/zones/z1" + c.path);
    EXPECT_EQ(last_body(), c.body);
  }
}

// Each zone costs a lookup and a PATCH. With three requests allowed, z1's pair and z2's lookup
// pass and z2's PATCH is refused, so the wait shows up in the second row only.
TEST_F(CloudflareConfigTest, BatchWaitsOutTheRateLimitAndGoesOn) {
  two_zones();
  // Three requests a second: the four of two zones cannot all pass at once.
  setup(R"({"rate_limit":{"limit":3,"window":1}})");
  auto rows = ok(call("batch_operation", R"({"op":"ssl-full","zoneIds":["z1","z2"]})"));
  ASSERT_EQ(rows.as_array().size(), 2u);
  for (const auto& r : rows.as_array()) EXPECT_TRUE(r.find("ok")->as_bool()) << json::write(r);
  const std::string waited = rows.as_array()[1].find("message")->as_string();
  // Only the start and the end are compared, which leaves the number of seconds open because it
  // depends on timing.
  EXPECT_TRUE(waited.starts_with("SSL set to Full (waited ")) << waited;
  EXPECT_TRUE(waited.ends_with(" s for Cloudflare's rate limit)")) << waited;
  EXPECT_EQ(rows.as_array()[0].find("message")->as_string(), "SSL set to Full");

  // Each 429 is followed by the same request once the wait is over.
  auto lines = request_lines();
  auto seen = requests();
  // Counts the requests for z2, refused or not.
  int limited = 0;
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i].find("path")->as_string() == "/client/v4/zones/z2/settings/ssl" ||
        seen[i].find("path")->as_string() == "/client/v4/zones/z2")
      ++limited;
  // Lookup, refused PATCH and repeated PATCH make three. More are accepted, since a repeat may be
  // refused again.
  EXPECT_GE(limited, 3) << ::testing::PrintToString(lines);

  // A limit that never frees fails the zone after a bounded number of waits
  // (routes answer 429 with a wait of one second).
  control("reset");
  two_zones();
  // A single scripted answer is given again for every further PATCH, so waiting never helps here.
  route("PATCH", api("/zones/z1/settings/ssl"),
        R"([{"status":429,"headers":{"Content-Type":"application/json","Retry-After":"1"},)"
        R"("body":{"success":false,"errors":[{"code":971,"message":"Please wait and consider throttling your request speed"}]}}])");
  rows = ok(call("batch_operation", R"({"op":"ssl-full","zoneIds":["z1","z2"]})"));
  // Five waits of one second pass before the zone is given up, and the last error is kept with the
  // time waited. Written back from the parsed value, the keys come out in alphabetical order,
  // unlike in the raw replies compared elsewhere.
  EXPECT_EQ(json::write(rows.as_array()[0]),
            R"({"message":"cloudflare error [971]: Please wait and consider throttling your request speed (waited 5 s )"
            R"j(for Cloudflare's rate limit)","ok":false,"skipped":false,"zoneId":"z1","zoneName":"one.example"})j");
  // Giving up on z1 does not end the batch; z2 still gets its turn.
  EXPECT_TRUE(rows.as_array()[1].find("ok")->as_bool());
}

TEST_F(CloudflareConfigTest, PurgeWaitsOutTheRateLimitToo) {
  two_zones();
  route("POST", api("/zones/z1/purge_cache"),
        R"([{"status":429,"headers":{"Content-Type":"application/json","Retry-After":"1"},"body":{"success":false,"errors":[{"code":971,"message":"slow down"}]}},)"
        R"({"pass":true}])");
  EXPECT_EQ(call("purge_cache", R"({"zoneIds":["z1"],"scope":{"kind":"everything"}})"),
            R"j(ok [{"zoneId":"z1","zoneName":"one.example","ok":true,"message":"Purged everything (waited 1 s for Cloudflare's rate limit)"}])j");
  // A single entry shows that the refused attempt left no purge behind and that the repeat carried
  // the full body.
  EXPECT_EQ(json::write(*fake_state().find("purges")), R"([{"body":{"purge_everything":true},"zone":"z1"}])");
}

}  // namespace
}  // namespace morvane::cloudflare
