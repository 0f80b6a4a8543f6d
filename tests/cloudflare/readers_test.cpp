// What the client makes of Cloudflare's replies and what it writes into its
// requests, without a network.
#include <gtest/gtest.h>

#include <set>

#include "cloudflare/readers.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "replies.hpp"

namespace morvane::cloudflare {
namespace {

using testing::outcome;
using testing::parse;

// Each row goes through parse and cf_read_envelope, and outcome() flattens the result to "ok
// <json>" or "err <text>", so one string comparison covers both branches. Only the JSON boolean
// true counts as success: the string "true" or an absent member takes the error path, while errors
// beside a true success are ignored. On failure the first entry of errors supplies code and
// message, and each falls back on its own, to 0 and to "unknown Cloudflare error".
TEST(CloudflareEnvelope, SuccessAndErrorTexts) {
  struct C {
    // A code must be a whole number that fits a signed integer: -42 is kept, while 1.5, "7" and
    // 18446744073709551615 read as 0. The scope wording depends on the first error alone, so
    // "permission" in a second error or "unauthorized" in messages does not trigger it. The
    // phrases match literally apart from case, which is why "access-denied" stays a plain error.
    std::string reply, expect;
  } cases[] = {
      {R"({"success":true,"result":{"id":"z"}})", R"(ok {"id":"z"})"},
      {R"({"success":true})", "ok null"},
      {R"({"success":true,"result":[1],"errors":[{"code":1,"message":"ignored"}]})", "ok [1]"},
      {R"({"success":false})", "err cloudflare error [0]: unknown Cloudflare error"},
      {R"({"success":"true","errors":[{"code":9,"message":"nope"}]})", "err cloudflare error [9]: nope"},
      {R"({"errors":[{"code":9,"message":"no success member"}]})",
       "err cloudflare error [9]: no success member"},
      {R"({"success":false,"errors":[{"code":1.5,"message":"half"}]})", "err cloudflare error [0]: half"},
      {R"({"success":false,"errors":[{"code":-42,"message":"neg"}]})", "err cloudflare error [-42]: neg"},
      {R"({"success":false,"errors":[{"code":18446744073709551615,"message":"big"}]})",
       "err cloudflare error [0]: big"},
      {R"({"success":false,"errors":[{"code":"7","message":"text code"}]})",
       "err cloudflare error [0]: text code"},
      {R"({"success":false,"errors":[{"code":5}]})", "err cloudflare error [5]: unknown Cloudflare error"},
      {R"({"success":false,"errors":[{"code":5,"message":7}]})",
       "err cloudflare error [5]: unknown Cloudflare error"},
      {R"({"success":false,"errors":[]})", "err cloudflare error [0]: unknown Cloudflare error"},
      {R"({"success":false,"errors":{"code":3,"message":"not a list"}})",
       "err cloudflare error [0]: unknown Cloudflare error"},
      {R"({"success":false,"errors":["text"]})", "err cloudflare error [0]: unknown Cloudflare error"},
      {R"([1,2])", "err cloudflare error [0]: unknown Cloudflare error"},
      {R"({"success":false,"errors":[{"code":1,"message":"first"},{"code":2,"message":"permission"}],)"
       R"("messages":[{"message":"unauthorized"}]})",
       "err cloudflare error [1]: first"},
      // The scope words, in any case; the message is quoted as it came.
      {R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})",
       "err insufficient token scope (needs the relevant Edit permission) [10000]: Authentication error"},
      {R"({"success":false,"errors":[{"code":9109,"message":"Missing PERMISSION for zone"}]})",
       "err insufficient token scope (needs the relevant Edit permission) [9109]: Missing PERMISSION for zone"},
      {R"({"success":false,"errors":[{"code":1,"message":"Unauthorized to access requested resource"}]})",
       "err insufficient token scope (needs the relevant Edit permission) [1]: Unauthorized to access requested resource"},
      {R"({"success":false,"errors":[{"code":1,"message":"you are Not Authorized"}]})",
       "err insufficient token scope (needs the relevant Edit permission) [1]: you are Not Authorized"},
      {R"({"success":false,"errors":[{"code":1,"message":"Access Denied: firewall"}]})",
       "err insufficient token scope (needs the relevant Edit permission) [1]: Access Denied: firewall"},
      {R"({"success":false,"errors":[{"code":1,"message":"access-denied"}]})",
       "err cloudflare error [1]: access-denied"},
  };
  // The reply is streamed into the failure text because the loop gives no other hint of which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(cf_read_envelope(parse(c.reply))), c.expect) << c.reply;
}

// A missing or mistyped member never fails the read; it takes a default: type "A", ttl 1, proxied
// false, empty strings. zoneId is the argument "z" even where the item carries its own zone_id.
TEST(CloudflareRecords, ReadsRecordObjectsWithDefaults) {
  struct C {
    // Optional members show by their absence: without a usable priority or data the key is left
    // out, not written as null. data survives only as a non-empty object on an SRV record, so the
    // MX row, {} and "text" all lose it. In the oversized row 4294967297 is 2^32 + 1 and gives 1,
    // and 4294967296 gives 0; the written priority 0 is what tells truncation from a fallback,
    // since 1 is also the default ttl.
    std::string item, expect;
  } cases[] = {
      {R"({"id":"r1","zone_id":"other","type":"A","name":"a.example","content":"192.0.2.1",)"
       R"("proxied":true,"ttl":300,"priority":5})",
       R"({"id":"r1","zoneId":"z","type":"A","name":"a.example","content":"192.0.2.1","proxied":true,"ttl":300,"priority":5})"},
      {R"({})", R"({"id":"","zoneId":"z","type":"A","name":"","content":"","proxied":false,"ttl":1})"},
      {R"({"type":7,"ttl":-5,"proxied":"yes","priority":1.5,"name":null})",
       R"({"id":"","zoneId":"z","type":"A","name":"","content":"","proxied":false,"ttl":1})"},
      {R"({"type":"SRV","data":{"port":443,"target":"sip.example"}})",
       R"({"id":"","zoneId":"z","type":"SRV","name":"","content":"","proxied":false,"ttl":1,"data":{"port":443,"target":"sip.example"}})"},
      {R"({"type":"MX","data":{"port":443}})",
       R"({"id":"","zoneId":"z","type":"MX","name":"","content":"","proxied":false,"ttl":1})"},
      {R"({"type":"SRV","data":{}})",
       R"({"id":"","zoneId":"z","type":"SRV","name":"","content":"","proxied":false,"ttl":1})"},
      {R"({"type":"SRV","data":"text"})",
       R"({"id":"","zoneId":"z","type":"SRV","name":"","content":"","proxied":false,"ttl":1})"},
      // The low 32 bits of an oversized number.
      {R"({"ttl":4294967297,"priority":4294967296})",
       R"({"id":"","zoneId":"z","type":"A","name":"","content":"","proxied":false,"ttl":1,"priority":0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::to_text(read_cf_dns_record(parse(c.item), "z")), c.expect) << c.item;
}

// Every row passes proxied true and ttl 120, so a missing proxied in the expected text is decided
// by the type: A, AAAA and CNAME carry it, the others do not. Types are compared with their case,
// so "mx" and "cname" get neither proxied nor priority.
TEST(CloudflareRecords, BodiesPerType) {
  struct C {
    std::string type;
    // MX, SRV and URI always send a priority, 10 when none is given. The two cases with nullopt
    // and 0 for MX differ on purpose: an explicit 0 must be sent as 0, so the default has to
    // depend on presence and not on a non-zero value.
    std::optional<std::uint32_t> priority;
    std::string expect;
  } cases[] = {
      {"A", std::nullopt, R"({"content":"c","name":"n","proxied":true,"ttl":120,"type":"A"})"},
      {"AAAA", 3, R"({"content":"c","name":"n","proxied":true,"ttl":120,"type":"AAAA"})"},
      {"CNAME", std::nullopt, R"({"content":"c","name":"n","proxied":true,"ttl":120,"type":"CNAME"})"},
      {"MX", std::nullopt, R"({"content":"c","name":"n","priority":10,"ttl":120,"type":"MX"})"},
      {"MX", 0, R"({"content":"c","name":"n","priority":0,"ttl":120,"type":"MX"})"},
      {"SRV", 20, R"({"content":"c","name":"n","priority":20,"ttl":120,"type":"SRV"})"},
      {"URI", std::nullopt, R"({"content":"c","name":"n","priority":10,"ttl":120,"type":"URI"})"},
      {"TXT", 4, R"({"content":"c","name":"n","ttl":120,"type":"TXT"})"},
      {"mx", std::nullopt, R"({"content":"c","name":"n","ttl":120,"type":"mx"})"},
      {"cname", std::nullopt, R"({"content":"c","name":"n","ttl":120,"type":"cname"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::write(write_dns_record_body(c.type, "n", "c", 120, true, c.priority)), c.expect)
        << c.type;
}

// For SRV and CAA a non-empty data object replaces both content and priority in the body. In every
// other case the body has the same shape as one for a plain record.
TEST(CloudflareRecords, UpdateBodiesCarryDataOnlyForStructuredTypes) {
  // Everything but type and data is fixed, so a difference between two bodies comes from those
  // two. Priority is always 7 here, which shows that the TXT body drops it because of the type.
  auto rec = [](std::string type, std::optional<std::string> data) {
    model::DnsRecord r{.id = "r", .zoneId = "z", .type = std::move(type), .name = "n", .content = "c",
                       .proxied = false, .ttl = 1, .priority = 7};
    // Leaving data unset keeps "no data" distinct from the empty object, which is tested
    // separately below.
    if (data) r.data = parse(*data);
    return json::write(write_dns_record_update_body(r));
  };
  EXPECT_EQ(rec("SRV", R"({"port":5060})"), R"({"data":{"port":5060},"name":"n","ttl":1,"type":"SRV"})");
  EXPECT_EQ(rec("CAA", R"({"tag":"issue"})"), R"({"data":{"tag":"issue"},"name":"n","ttl":1,"type":"CAA"})");
  // MX and TXT hold a non-empty object too, but are not structured types, so data is dropped and
  // content is sent.
  EXPECT_EQ(rec("MX", R"({"port":1})"), R"({"content":"c","name":"n","priority":7,"ttl":1,"type":"MX"})");
  EXPECT_EQ(rec("TXT", R"({"a":1})"), R"({"content":"c","name":"n","ttl":1,"type":"TXT"})");
  // Absent data, {} and an array all fall back to content and priority; sending an empty data
  // member instead would lose the record's value.
  EXPECT_EQ(rec("SRV", std::nullopt), R"({"content":"c","name":"n","priority":7,"ttl":1,"type":"SRV"})");
  EXPECT_EQ(rec("SRV", "{}"), R"({"content":"c","name":"n","priority":7,"ttl":1,"type":"SRV"})");
  EXPECT_EQ(rec("SRV", "[1]"), R"({"content":"c","name":"n","priority":7,"ttl":1,"type":"SRV"})");
}

// The first item with a matching id decides, even if it has no value: {"id":"ssl"} followed by
// "full" still gives "unknown". Ids and values are compared exactly, so "SSL" is skipped, and
// neither "ON" nor the boolean true switches a flag on.
TEST(CloudflareZones, SettingsSummary) {
  struct C {
    std::string settings;
    std::string ssl;
    bool waf, https;
  } cases[] = {
      {R"([{"id":"ssl","value":"strict"},{"id":"waf","value":"on"},{"id":"always_use_https","value":"on"}])",
       "strict", true, true},
      {R"([{"id":"waf","value":"ON"},{"id":"always_use_https","value":true},{"id":"ssl","value":2}])",
       "unknown", false, false},
      {R"([{"id":"ssl"},{"id":"ssl","value":"full"}])", "unknown", false, false},
      {R"([{"id":"SSL","value":"full"},{"id":"ssl","value":"flexible"},{"id":"ssl","value":"off"}])",
       "flexible", false, false},
      {R"({"ssl":"full"})", "unknown", false, false},
      {R"(null)", "unknown", false, false},
  };
  // A reply that is not a list, such as an object or null, ends in the same defaults as an empty
  // one: "unknown" and both flags off.
  for (const auto& c : cases) {
    auto s = summarize_zone_settings(parse(c.settings));
    EXPECT_EQ(s.sslMode, c.ssl) << c.settings;
    EXPECT_EQ(s.wafEnabled, c.waf) << c.settings;
    EXPECT_EQ(s.alwaysHttps, c.https) << c.settings;
  }
  // A failed fetch can be passed straight in. The error is not handed on; the caller gets a
  // summary with the defaults, so a token that may not read settings still yields a usable zone.
  auto refused = summarize_zone_settings(Result<json::Value>(fail("insufficient")));
  EXPECT_EQ(refused.sslMode, "unknown");
  EXPECT_FALSE(refused.wafEnabled || refused.alwaysHttps);
}

// A line counts when it starts at column zero with something other than a comment, a directive or
// a lone closing parenthesis. In the first row www, mail and @ count, while the indented lines
// continue the SOA record, giving 3. ")" followed only by white space is skipped, but ")x" counts.
TEST(CloudflareBind, CountsRecordLines) {
  struct C {
    // Some literals are split right after a \x escape because such an escape takes in every hex
    // digit that follows: "\xA0a" would be read as a single, different escape.
    std::string text;
    std::uint32_t records;
  } cases[] = {
      {"$ORIGIN example.com.\n; a comment\n\nwww 300 IN A 192.0.2.1\nmail 300 IN A 192.0.2.2\n"
       "@ 3600 IN SOA ns1 host (\n    2024010101 ; serial\n    )\n",
       3},
      {"", 0},
      {"\n\n\n", 0},
      {"a IN A 1", 1},
      {"a IN A 1\r\nb IN A 2\r\n", 2},
      {"a IN A 1 ; trailing comment\n", 1},
      {"  ; indented comment\n \t)\n", 0},
      {")\n", 0},
      {" )\n", 0},
      {"\t\r\n", 0},
      {"a\n)x\n", 2},
      // Unicode white space: an indent of U+00A0 or U+3000, a line of U+2028.
      {"\xC2\xA0" "a IN A 1\n\xE3\x80\x80" "b IN A 2\n\xE2\x80\xA8\n", 0},
      {")\xC2\xA0\n", 0},
      // Bytes that are not UTF-8 are not white space.
      {"\xFF IN A 1\n\x80\n", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_bind_records(c.text), c.records) << c.text;
}

// The excerpt is trimmed at both ends and cut to a number of characters, with no mark to show that
// something was cut.
TEST(CloudflareBind, BodyExcerpt) {
  std::string long_body(500, 'e');
  EXPECT_EQ(body_excerpt(long_body, 200), std::string(200, 'e'));
  EXPECT_EQ(body_excerpt("  <html>not found</html>\n   ", 200), "<html>not found</html>");
  // Characters, not bytes: 200 two-byte characters are kept whole.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  // The input is 300 characters in 600 bytes, and the first 200 characters fill 400 bytes. A cut
  // counted in bytes would keep only 100 of them, and with an odd limit would split one.
  EXPECT_EQ(body_excerpt(wide, 200), wide.substr(0, 400));
  // U+3000 takes three bytes in UTF-8, so trimming ASCII blanks alone would leave it in place.
  EXPECT_EQ(body_excerpt("\xE3\x80\x80x\xE3\x80\x80", 200), "x");
}

TEST(CloudflareBind, ImportFormBytes) {
  // The whole form is compared byte for byte because multipart framing depends on it: CRLF line
  // ends, a blank line between headers and content, and "--" after the last boundary. The zone
  // text itself passes unchanged, with its bare \n and its two trailing spaces; the CRLF after it
  // belongs to the next boundary.
  EXPECT_EQ(dns_import_form("mvB", "a IN A 1\n  ", true),
            "--mvB\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"import.txt\"\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "a IN A 1\n  \r\n"
            "--mvB\r\n"
            "Content-Disposition: form-data; name=\"proxied\"\r\n"
            "\r\n"
            "true\r\n"
            "--mvB--\r\n");
  // Only the tail is checked, as the flag changes nothing before it.
  EXPECT_TRUE(dns_import_form("b", "x", false).ends_with("\r\n\r\nfalse\r\n--b--\r\n"));

  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string b = new_import_boundary();
    // "mv" plus 32 hex digits makes 34. This is an ASSERT because b[14] is read below and needs
    // the length to hold.
    ASSERT_EQ(b.size(), 34u) << b;
    EXPECT_TRUE(b.starts_with("mv"));
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 2), std::string::npos) << b;
    // Index 14 is 2 for the prefix plus 12: without dashes, the version is the thirteenth digit of
    // a UUID.
    EXPECT_EQ(b[14], '4') << b;  // the version digit of a version-4 UUID
    seen.insert(b);
  }
  // The set drops duplicates, so a size of 20 means that no boundary came up twice.
  EXPECT_EQ(seen.size(), 20u);
}

// failed is the parsed total less the added count, held at 0: 5 - 3 gives 2, while 2 - 4 or a
// missing total gives 0. Negative and fractional counts read as 0. The notes are gathered from
// errors first and messages second, taking plain strings and message members; empty texts, other
// values and lists of the wrong type add nothing.
TEST(CloudflareBind, ImportReplyCounts) {
  struct C {
    std::string reply, expect;
  } cases[] = {
      {R"({"success":true,"result":{"recs_added":3,"total_records_parsed":5}})",
       R"({"zoneId":"z","added":3,"failed":2,"errors":[]})"},
      {R"({"success":true,"result":{"recs_added":4}})", R"({"zoneId":"z","added":4,"failed":0,"errors":[]})"},
      {R"({"success":true,"result":{"recs_added":4,"total_records_parsed":2}})",
       R"({"zoneId":"z","added":4,"failed":0,"errors":[]})"},
      {R"({"success":true,"result":{"recs_added":-1,"total_records_parsed":2.5}})",
       R"({"zoneId":"z","added":0,"failed":0,"errors":[]})"},
      {R"({"success":true,"result":null})", R"({"zoneId":"z","added":0,"failed":0,"errors":[]})"},
      {R"({"success":true,"result":{"recs_added":1,"total_records_parsed":1},)"
       R"("errors":["e1",{"message":"e2"},{"code":1},3,null,""],"messages":[{"message":"m1"},"m2",{"message":""}]})",
       R"({"zoneId":"z","added":1,"failed":0,"errors":["e1","e2","m1","m2"]})"},
      {R"({"success":true,"result":{},"errors":"x","messages":{"message":"m"}})",
       R"({"zoneId":"z","added":0,"failed":0,"errors":[]})"},
      {R"({"success":false,"errors":[{"code":81067,"message":"bad file"}]})",
       "cloudflare error [81067]: bad file"},
  };
  for (const auto& c : cases) {
    auto r = read_dns_import_reply("z", parse(c.reply));
    // No "ok" or "err" prefix is needed here, since a written record starts with a brace and the
    // error text does not. A refused envelope passes on its own error text.
    EXPECT_EQ(r ? json::to_text(*r) : r.error(), c.expect) << c.reply;
  }
}

// The zone is replaced only at the end of the text, and only when it is the whole text or follows
// a dot, so "mysrc.example" stays. The match is exact: other case or a trailing dot leaves the
// text alone. Because whatever precedes the zone is kept, the function also works on record
// content such as "10 5060 sip.src.example".
TEST(CloudflareTransfer, RebasesNamesOntoTheTargetZone) {
  struct C {
    std::string text, expect;
  } cases[] = {
      {"src.example", "dst.example"},
      {"shop.src.example", "shop.dst.example"},
      {"a.b.src.example", "a.b.dst.example"},
      {"mysrc.example", "mysrc.example"},
      {"shop.other.example", "shop.other.example"},
      {"shop.src.example.", "shop.src.example."},
      {"Shop.SRC.example", "Shop.SRC.example"},
      {"10 5060 sip.src.example", "10 5060 sip.dst.example"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rebase_record_name(c.text, "src.example", "dst.example"), c.expect) << c.text;
}

// Letters, digits, "-" and "_" pass through and the other characters tested here are
// percent-encoded. The dot is encoded too, although URLs allow it, because a bare ".." would move
// the request up one path level.
TEST(CloudflarePaths, IdsStayOneSegment) {
  EXPECT_EQ(cf_path_segment("023e105f4ecef8ad9ca31a8372d0c353"), "023e105f4ecef8ad9ca31a8372d0c353");
  EXPECT_EQ(cf_path_segment("a-b_C9"), "a-b_C9");
  EXPECT_EQ(cf_path_segment("x/../.."), "x%2F%2E%2E%2F%2E%2E");
  EXPECT_EQ(cf_path_segment(".."), "%2E%2E");
  // "?" would start the query and "#" the fragment, cutting the path short. "%" becomes "%25", so
  // an id that already looks encoded is not decoded into something else.
  EXPECT_EQ(cf_path_segment("a?b#c d%"), "a%3Fb%23c%20d%25");
}

TEST(CloudflareBind, BodyTextByCharset) {
  std::string latin = "caf\xE9";
  std::string ct_latin = "text/plain; charset=ISO-8859-1";
  // 0xE9 is U+00E9 in ISO-8859-1, which UTF-8 writes as C3 A9.
  EXPECT_EQ(decode_body_text(latin, &ct_latin), "caf\xC3\xA9");
  // The charset value may be quoted, may be an alias and may be followed by further parameters.
  std::string ct_quoted = "text/plain; charset=\"latin1\"; x=y";
  EXPECT_EQ(decode_body_text(latin, &ct_quoted), "caf\xC3\xA9");
  // A null pointer stands for a reply without a content type, and the bytes are then read as
  // UTF-8. There 0xE9 opens a three-byte sequence that never comes, so it turns into U+FFFD (EF BF
  // BD).
  EXPECT_EQ(decode_body_text(latin, nullptr), "caf\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", nullptr), "caf\xC3\xA9");
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. Each of the three bytes is
  // replaced on its own, hence three U+FFFD.
  EXPECT_EQ(decode_body_text("a\xED\xA0\x80z", nullptr), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace morvane::cloudflare
