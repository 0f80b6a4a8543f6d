// The zone configuration readers and request bodies, without a network.
#include <gtest/gtest.h>

#include "cloudflare/views.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/time.hpp"
#include "replies.hpp"

namespace morvane::cloudflare {
namespace {

using testing::parse;

// Works for a Result of any type the JSON writers handle. The choice between write and to_text is
// made at compile time, so only the matching one is instantiated for T.
template <class T>
std::string outcome(const Result<T>& r) {
  // The error check comes first because the branches below dereference r, which needs a value.
  if (!r) return "err " + r.error();
  if constexpr (std::is_same_v<T, json::Value>)
    return "ok " + json::write(*r);
  else
    return "ok " + json::to_text(*r);
}

// The listing is driven by the catalogue and not by the reply: a setting the reply lacks is left
// out, and one the catalogue lacks, such as "ssl", is dropped. With two brotli items the first
// wins, so its true gives "on" and the later "off" is ignored.
TEST(CloudflareZoneSettings, ListingKeepsTheCatalogueAndItsOrder) {
  // Pins the catalogue's size, so adding or removing a setting has to be matched here.
  EXPECT_EQ(zone_setting_catalog().size(), 14u);
  struct C {
    // Values of every JSON type end up as text: true becomes "on", a missing value becomes "", and
    // an object becomes its JSON text. editable is true only for the boolean, not for "yes".
    // Options appear for the select kind only, and an empty value adds no option of its own.
    std::string reply, expect;
  } cases[] = {
      // Catalogue order, "ssl" dropped, the first of two items used.
      {R"([{"id":"ssl","value":"full"},{"id":"ipv6","value":"on","editable":true},)"
       R"({"id":"brotli","value":true,"editable":"yes"},{"id":"brotli","value":"off"}])",
       R"([{"id":"brotli","label":"Brotli Compression","value":"on","editable":false,"kind":"toggle"},)"
       R"({"id":"ipv6","label":"IPv6 Compatibility","value":"on","editable":true,"kind":"toggle"}])"},
      {R"([{"id":"security_level","value":""}])",
       R"([{"id":"security_level","label":"Security Level","value":"","editable":false,"kind":"select",)"
       R"("options":["off","essentially_off","low","medium","high","under_attack"]}])"},
      {R"([{"id":"min_tls_version","value":"1.4"},{"id":"development_mode"},{"id":"0rtt","value":{"a":[1]}}])",
       R"([{"id":"development_mode","label":"Development Mode","value":"","editable":false,"kind":"toggle"},)"
       R"({"id":"min_tls_version","label":"Minimum TLS Version","value":"1.4","editable":false,"kind":"select",)"
       R"("options":["1.0","1.1","1.2","1.3","1.4"]},)"
       R"({"id":"0rtt","label":"0-RTT Connection Resumption","value":"{\"a\":[1]}","editable":false,"kind":"toggle"}])"},
      {"null", "[]"},
      {R"({"id":"brotli"})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(read_zone_settings(parse(c.reply))), c.expect) << c.reply;

  const ZoneSettingDef* ttl = find_zone_setting("browser_cache_ttl");
  // The lambda below dereferences ttl, so a failed lookup has to stop the test here.
  ASSERT_TRUE(ttl);
  // Returns the list by value, so it outlives the temporary option that it is taken from.
  auto with = [&](const char* v) { return *read_setting_option(*ttl, parse(v)).options; };
  EXPECT_EQ(with(R"({"value":14400})").size(), 27u);
  // A current value outside the offered choices goes to the end of the list, so it can still be
  // shown as selected.
  EXPECT_EQ(with(R"({"value":5})").back(), "5");
  // Lookup is by exact id, case included, and yields null for an unknown one; callers must check
  // before dereferencing.
  EXPECT_EQ(find_zone_setting("Brotli"), nullptr);
  EXPECT_EQ(find_zone_setting("ssl"), nullptr);
}

// The text becomes a JSON number only for browser_cache_ttl, and only if it is a whole integer
// with at most one sign once trimmed: " 7200 " gives 7200 and "+30" gives 30. Anything else is
// sent as the string that was typed, including a twenty-digit number too large for 64 bits. "1.2"
// for min_tls_version stays a string although it looks numeric, and " on" keeps its blank.
TEST(CloudflareZoneSettings, ValuesSentAsNumbersOnlyForTheCacheTtl) {
  struct C {
    std::string setting, value, sent;
  } cases[] = {
      {"browser_cache_ttl", " 7200 ", "7200"}, {"browser_cache_ttl", "+30", "30"},
      {"browser_cache_ttl", "-5", "-5"},       {"browser_cache_ttl", "-", "\"-\""},
      {"browser_cache_ttl", "2h", "\"2h\""},   {"browser_cache_ttl", "+-3", "\"+-3\""},
      {"browser_cache_ttl", "99999999999999999999", "\"99999999999999999999\""},
      {"min_tls_version", "1.2", "\"1.2\""},   {"brotli", " on", "\" on\""},
  };
  // The lookup is dereferenced unchecked, so each row must name a setting that is in the
  // catalogue.
  for (const auto& c : cases)
    EXPECT_EQ(json::write(setting_value_json(*find_zone_setting(c.setting), c.value)), c.sent) << c.value;
}

// The body is built from trimmed entries with the blank ones dropped, and it is an error if none
// remain. The two texts count the list as it was given: "u1", " " and "u2 " send two files but
// read "3 URL(s)".
TEST(CloudflarePurge, BodiesMessagesAndScopeTexts) {
  using namespace model;
  struct C {
    PurgeScope scope;
    std::string body, message, scope_text;
  } cases[] = {
      {PurgeEverything{}, R"(ok {"purge_everything":true})", "Purged everything", "everything"},
      {PurgeUrls{{"u1", " ", "u2 "}}, R"(ok {"files":["u1","u2"]})", "Purged 3 URL(s)", "3 URL(s)"},
      {PurgePrefixes{{"a/b"}}, R"(ok {"prefixes":["a/b"]})", "Purged 1 prefix(es)", "1 prefix(es)"},
      {PurgeTags{{"  ", "\t"}}, "err no cache-tags given — add at least one, or purge everything",
       "Purged 2 cache-tag(s)", "2 cache-tag(s)"},
      {PurgeUrls{{}}, "err no URLs given — add at least one, or purge everything", "Purged 0 URL(s)", "0 URL(s)"},
      {PurgePrefixes{{""}}, "err no prefixes given — add at least one, or purge everything",
       "Purged 1 prefix(es)", "1 prefix(es)"},
  };
  // The texts are compared for refused scopes as well, so they must not depend on a body having
  // been built.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(build_purge_body(c.scope)), c.body);
    EXPECT_EQ(purge_result_message(c.scope), c.message);
    EXPECT_EQ(describe_purge_scope(c.scope), c.scope_text);
  }
}

// Hours are held between 1 and 2160, which is 90 days, and up to 72 hours are grouped by the hour,
// longer spans by the day. The rows at 72 and 73 fix that border; the largest 32-bit value guards
// the upper limit.
TEST(CloudflareAnalytics, QueryShapeAndBounds) {
  struct C {
    std::uint32_t asked, bounded;
    Granularity g;
  } cases[] = {{0, 1, Granularity::hourly},      {24, 24, Granularity::hourly},
               {72, 72, Granularity::hourly},    {73, 73, Granularity::daily},
               {5000, 2160, Granularity::daily}, {4294967295u, 2160, Granularity::daily}};
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_hours(c.asked), c.bounded) << c.asked;
    EXPECT_EQ(granularity_for(bounded_hours(c.asked)), c.g) << c.asked;
  }
  auto at = *parse_rfc3339("2024-05-02T13:47:10Z");
  // 24 hours back is 1 May 13:47:10, cut down to the full hour so that the first group is a whole
  // one.
  EXPECT_EQ(analytics_since(at, 24, Granularity::hourly), "2024-05-01T13:00:00Z");
  // 73 hours are three days and one hour, which gives 29 April 12:47:10; daily queries keep only
  // the date.
  EXPECT_EQ(analytics_since(at, 73, Granularity::daily), "2024-04-29");
  // The zone id and the start travel as variables and are not pasted into the query text. The
  // declared type of $since has to suit the filter field, here Date! with date_geq.
  EXPECT_EQ(json::write(analytics_query("z1", Granularity::daily, "2024-04-29")),
            R"({"query":"query MvZoneAnalytics($zoneTag: string!, $since: Date!) { viewer { zones(filter: )"
            R"({zoneTag: $zoneTag}) { httpRequests1dGroups(limit: 1000, filter: {date_geq: $since}, orderBy: )"
            R"([date_ASC]) { dimensions { date } sum { requests bytes threats pageViews cachedRequests cachedBytes } } } } }",)"
            R"("variables":{"since":"2024-04-29","zoneTag":"z1"}})");
  // For hourly data the group name, the filter, the order and the dimension all change together; a
  // mix of the two sets would not form a valid query.
  EXPECT_NE(json::write(analytics_query("z1", Granularity::hourly, "s"))
                .find("httpRequests1hGroups(limit: 1000, filter: {datetime_geq: $since}, orderBy: [datetime_ASC]) "
                      "{ dimensions { datetime }"),
            std::string::npos);
}

// Totals are summed over the groups of the first zone only, so the 99 requests of the second zone
// do not count. In the first row 12.5 and -3 read as 0, giving 10 requests, 100 bytes and 1 + 2 =
// 3 threats. A plain date becomes midnight UTC in the series, while an empty one stays empty.
TEST(CloudflareAnalytics, RepliesTotalsAndSeries) {
  struct C {
    Granularity g;
    // An empty errors list is not a rejection. Otherwise the messages are joined with "; ", and an
    // entry without a message gets a stock text, whereas an empty message is kept as it is.
    std::string reply, expect;
  } cases[] = {
      {Granularity::daily,
       R"({"errors":[],"data":{"viewer":{"zones":[{"httpRequests1dGroups":[)"
       R"({"dimensions":{"date":"2024-05-01"},"sum":{"requests":10,"bytes":100,"threats":1,"pageViews":4,"cachedRequests":3,"cachedBytes":50}},)"
       R"({"dimensions":{"date":""},"sum":{"requests":12.5,"bytes":-3,"threats":2}}]},{"httpRequests1dGroups":[{"sum":{"requests":99}}]}]}}})",
       R"(ok {"zoneId":"z","sinceHours":7,"requests":10,"bytes":100,"threats":3,"pageViews":4,"cachedRequests":3,"cachedBytes":50,)"
       R"("series":[{"ts":"2024-05-01T00:00:00Z","requests":10,"threats":1},{"ts":"","requests":0,"threats":2}]})"},
      {Granularity::hourly,
       R"({"data":{"viewer":{"zones":[{"httpRequests1hGroups":[{"dimensions":{"datetime":"2024-05-01T13:00:00Z"},"sum":{}}]}]}}})",
       R"(ok {"zoneId":"z","sinceHours":7,"requests":0,"bytes":0,"threats":0,"pageViews":0,"cachedRequests":0,"cachedBytes":0,)"
       R"("series":[{"ts":"2024-05-01T13:00:00Z","requests":0,"threats":0}]})"},
      // The daily field is not read for an hourly query.
      {Granularity::hourly, R"({"data":{"viewer":{"zones":[{"httpRequests1dGroups":[{"sum":{"requests":1}}]}]}}})",
       R"(ok {"zoneId":"z","sinceHours":7,"requests":0,"bytes":0,"threats":0,"pageViews":0,"cachedRequests":0,"cachedBytes":0,"series":[]})"},
      {Granularity::hourly, R"({"data":{"viewer":{"zones":[]}}})",
       R"(ok {"zoneId":"z","sinceHours":7,"requests":0,"bytes":0,"threats":0,"pageViews":0,"cachedRequests":0,"cachedBytes":0,"series":[]})"},
      {Granularity::hourly, R"({"data":null,"errors":[{"message":"zone not authorized"},{}]})",
       "err analytics query rejected: zone not authorized; unknown GraphQL error"},
      {Granularity::hourly, R"({"errors":[{"message":""}]})", "err analytics query rejected: "},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_analytics("z", 7, c.g, parse(c.reply))), c.expect) << c.reply;
}

// The requests already start at the 64-bit maximum, where adding 2 would wrap to 1. The bytes
// start 615 below it, so adding 1000 crosses the limit midway and would wrap to 384.
TEST(CloudflareAnalytics, TotalsSaturateInsteadOfWrapping) {
  auto r = read_analytics("z", 24, Granularity::hourly,
                          parse(R"({"data":{"viewer":{"zones":[{"httpRequests1hGroups":[)"
                                R"({"sum":{"requests":18446744073709551615,"bytes":18446744073709551000}},)"
                                R"({"sum":{"requests":2,"bytes":1000}}]}]}}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requests, 18446744073709551615u);
  EXPECT_EQ(r->bytes, 18446744073709551615u);
  // The series keeps each group's own figure, unaffected by the capped total.
  EXPECT_EQ(r->series[1].requests, 2u);
}

// The target follows from the shape of the trimmed value. A slash means ip_range, even with colons
// present; a colon alone means ip6; digits, bare or after "AS" or "as", mean asn; two letters mean
// country. What fits none of these is sent as ip, as with "As13335" and "a1". "AS" without digits
// is therefore a country code. ASN prefixes and country codes are written in upper case.
TEST(CloudflareAccessRules, ValuesAreClassifiedAndNormalised) {
  struct C {
    // Modes are matched with their case. The value is checked before the mode, so "Block" with a
    // blank value reports the missing value.
    std::string mode, value, expect;
  } cases[] = {
      {"block", " 203.0.113.7 ", R"({"configuration":{"target":"ip","value":"203.0.113.7"},"mode":"block","notes":""})"},
      {"block", "198.51.100.0/24", R"({"configuration":{"target":"ip_range","value":"198.51.100.0/24"},"mode":"block","notes":""})"},
      {"block", "2001:db8::/32", R"({"configuration":{"target":"ip_range","value":"2001:db8::/32"},"mode":"block","notes":""})"},
      {"challenge", "2001:db8::1", R"({"configuration":{"target":"ip6","value":"2001:db8::1"},"mode":"challenge","notes":""})"},
      {"block", "AS13335", R"({"configuration":{"target":"asn","value":"AS13335"},"mode":"block","notes":""})"},
      {"block", "as13335", R"({"configuration":{"target":"asn","value":"AS13335"},"mode":"block","notes":""})"},
      {"block", "13335", R"({"configuration":{"target":"asn","value":"AS13335"},"mode":"block","notes":""})"},
      {"block", "7", R"({"configuration":{"target":"asn","value":"AS7"},"mode":"block","notes":""})"},
      {"block", "As13335", R"({"configuration":{"target":"ip","value":"As13335"},"mode":"block","notes":""})"},
      {"whitelist", "de", R"({"configuration":{"target":"country","value":"DE"},"mode":"whitelist","notes":""})"},
      {"block", "AS", R"({"configuration":{"target":"country","value":"AS"},"mode":"block","notes":""})"},
      {"block", "a1", R"({"configuration":{"target":"ip","value":"a1"},"mode":"block","notes":""})"},
      {"Block", " ", "err a firewall rule needs a value (IP, IP range, ASN or country code)"},
      {"Block", "1.2.3.4",
       "err \"Block\" is not a valid firewall mode (expected one of: block, challenge, whitelist, js_challenge, "
       "managed_challenge)"},
  };
  for (const auto& c : cases) {
    auto body = access_rule_body({c.mode, c.value, ""});
    EXPECT_EQ(body ? json::write(*body) : "err " + body.error(), c.expect) << c.value;
  }
  // Reading is lenient where writing is strict: a missing mode becomes "block" and a numeric note
  // becomes empty. The scope comes from the argument.
  EXPECT_EQ(json::to_text(read_access_rule(parse(R"({"id":"r","configuration":{"target":"ip"},"notes":3})"), "zone")),
            R"({"id":"r","mode":"block","target":"ip","value":"","notes":"","addedOn":"","scope":"zone"})");
}

// Each certificate in a pack becomes a row, and a pack without certificates becomes one row under
// its own id. Where c1 has empty hosts and no status it takes the pack's, while c2 keeps its own
// and loses the host that is not a string.
TEST(CloudflareCertificates, PacksFlattenIntoRows) {
  const std::string reply = R"([
    {"id":"p1","type":"advanced","hosts":["a.example","*.a.example"],"status":"active","certificate_authority":"lets_encrypt",
     "certificates":[{"id":"c1","hosts":[],"issuer":"LE","expires_on":"2030-01-01T00:00:00Z"},
                     {"id":"c2","hosts":["b.example",5],"status":"pending"}]},
    {"id":"p2","hosts":["c.example"],"certificate_authority":"google","certificates":[]},
    {"status":7}])";
  // The pack's authority serves as issuer only for a row made from the pack itself: p2 shows
  // "google", but c2, which has no issuer, stays empty. A missing type becomes "universal".
  EXPECT_EQ(json::to_text(read_certificate_packs(parse(reply))),
            R"([{"id":"c1","hosts":["a.example","*.a.example"],"issuer":"LE","status":"active","expiresOn":"2030-01-01T00:00:00Z","type":"advanced"},)"
            R"({"id":"c2","hosts":["b.example"],"issuer":"","status":"pending","expiresOn":"","type":"advanced"},)"
            R"({"id":"p2","hosts":["c.example"],"issuer":"google","status":"","expiresOn":"","type":"universal"},)"
            R"({"id":"","hosts":[],"issuer":"","status":"","expiresOn":"","type":"universal"}])");
  EXPECT_EQ(json::to_text(read_certificate_packs(parse("null"))), "[]");
}

TEST(CloudflareRateLimit, RetryAfterSecondsOrDate) {
  // The current time is passed in, so the date cases do not depend on the clock of the machine
  // running them.
  auto now = *parse_rfc3339("2024-05-02T13:47:10Z");
  std::string secs = " 12 ", date = "Thu, 02 May 2024 13:47:40 GMT", past = "Thu, 02 May 2024 13:00:00 GMT",
              junk = "soon", huge = "99999999999999999999999";
  EXPECT_EQ(read_retry_after(&secs, now), std::chrono::seconds(12));
  // The date lies 30 seconds after now. One in the past gives 0, not a negative wait.
  EXPECT_EQ(read_retry_after(&date, now), std::chrono::seconds(30));
  EXPECT_EQ(read_retry_after(&past, now), std::chrono::seconds(0));
  EXPECT_EQ(read_retry_after(&junk, now), std::nullopt);
  EXPECT_EQ(read_retry_after(nullptr, now), std::nullopt);
  // A number too large to hold must still mean a long wait and not be treated as junk. The test
  // sets only a lower bound, leaving the exact cap open.
  EXPECT_GT(read_retry_after(&huge, now).value(), std::chrono::seconds(300));
}

}  // namespace
}  // namespace morvane::cloudflare
