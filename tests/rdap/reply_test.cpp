// Reading RDAP replies, dates and parent names, and the record's JSON form:
// pure functions, no peers.
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "model/rdap.hpp"
#include "rdap/rdap.hpp"

namespace morvane::rdap {
namespace {

// A fixed noon makes the day counts repeatable, and dates one hour either side of noon fall just
// inside or just outside a whole day.
const Instant kNow = *parse_instant("2030-06-01T12:00:00Z");

// Domain, zone id and check time are the same for each reply, so the tests vary the body alone.
model::DomainExpiry read(const std::string& body) { return read_rdap_reply(body, "example.com", "z1", kNow); }

// Accepted text is written back in UTC: 23:00 at -05:00 on 31 March becomes 04:00 on 1 April.
// Fractions come out with three, six or nine digits, so .5 gives .500, and digits after the ninth
// are cut off. A missing zone, missing seconds, an offset without its colon, an impossible day or
// a trailing space makes the whole text unreadable.
TEST(RdapInstant, ParsesTheAcceptedFormsOnly) {
  struct C {
    std::string text;
    std::optional<std::string> utc;
  } cases[] = {
      {"2031-04-01T04:00:00Z", "2031-04-01T04:00:00+00:00"},
      {"2031-03-31T23:00:00-05:00", "2031-04-01T04:00:00+00:00"},
      {"2031-04-01t04:00:00z", "2031-04-01T04:00:00+00:00"},
      {"2031-04-01 04:00:00+02:30", "2031-04-01T01:30:00+00:00"},
      {"2031-04-01T04:00:00.5Z", "2031-04-01T04:00:00.500+00:00"},
      {"2031-04-01T04:00:00.000120Z", "2031-04-01T04:00:00.000120+00:00"},
      {"2031-04-01T04:00:00.123456789123Z", "2031-04-01T04:00:00.123456789+00:00"},
      // Beyond what 64-bit nanoseconds reach, and still exact.
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
      {"1900-02-28T00:00:00Z", "1900-02-28T00:00:00+00:00"},
      {"2031-04-01", std::nullopt},
      {"2031-04-01T04:00:00", std::nullopt},
      {"2031-04-01T04:00Z", std::nullopt},
      {"2031-02-30T04:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2031-04-01T04:00:00+0500", std::nullopt},
      {"2031-04-01T04:00:00.Z", std::nullopt},
      {"2031-04-01T04:00:00Z ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_instant(c.text);
    // Unreadable text and an instant that cannot be written both give nullopt here, which is why
    // the year-9999 case below checks the two steps separately.
    EXPECT_EQ(t ? format_instant(*t) : std::nullopt, c.utc) << c.text;
  }
  // An offset that carries the instant past year 9999 cannot be written back.
  auto late = parse_instant("9999-12-31T23:00:00-05:00");
  ASSERT_TRUE(late);
  EXPECT_EQ(format_instant(*late), std::nullopt);
}

TEST(RdapInstant, WholeDaysTruncateTowardZero) {
  // The base lies half a second into its second, so the cases can fall a nanosecond short of a
  // whole day in either direction.
  const Instant base{1'900'000'000, 500'000'000};
  // Seconds are added to the base, but the nanoseconds replace its own. So at(86400, 499'999'999)
  // is one nanosecond short of a day and counts 0, and at(-86401, 600'000'000) is 86400.9 seconds
  // back and counts -1.
  auto at = [&](std::int64_t s, std::uint32_t ns) { return Instant{base.seconds + s, ns}; };
  struct C {
    Instant to;
    std::int64_t days;
  } cases[] = {
      {at(23 * 3600, 500'000'000), 0},  {at(25 * 3600, 500'000'000), 1},
      {at(-23 * 3600, 500'000'000), 0}, {at(-25 * 3600, 500'000'000), -1},
      {at(86400, 500'000'000), 1},      {at(86400, 499'999'999), 0},
      {at(-86400, 500'000'000), -1},    {at(-86400, 500'000'001), 0},
      {at(-86401, 600'000'000), -1},    {at(0, 0), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_days(base, c.to), c.days) << c.to.seconds - base.seconds << "s " << c.to.nanos;
}

// The parent is the last two labels, or three under a two-level suffix such as co.uk, and there is
// none when the name is already that short. Suffixes match in lower case only, so a.b.CO.UK gives
// CO.UK. Empty labels are counted too: a..b gives ".b".
TEST(RdapParent, SplitsAtTheTwoLevelSuffixes) {
  struct C {
    std::string name;
    std::optional<std::string> parent;
  } cases[] = {
      {"a.b.c", "b.c"},           {"b.c", std::nullopt},         {"c", std::nullopt},
      {"a.co.uk", std::nullopt},  {"a.b.co.uk", "b.co.uk"},      {"x.b.com.au", "b.com.au"},
      {"shop.example.com", "example.com"}, {"a.b.CO.UK", "CO.UK"}, {"a..b", ".b"},
      {"deep.shop.example.org", "example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(registrable_parent(c.name), c.parent) << c.name;
}

// An integer errorCode marks a failure even when negative. The title is used only if it is a
// string, so the 7 falls back to "no RDAP record".
TEST(RdapReply, FailuresBecomeTheRecordsError) {
  struct C {
    std::string body, error;
  } cases[] = {
      {"", "empty RDAP response (was the bootstrap redirect followed?)"},
      {" \n\t ", "empty RDAP response (was the bootstrap redirect followed?)"},
      {"[]", "unexpected RDAP response shape"},
      {"\"x\"", "unexpected RDAP response shape"},
      {R"({"errorCode":404})", "no RDAP record (RDAP 404)"},
      {R"({"errorCode":429,"title":"Too many"})", "Too many (RDAP 429)"},
      {R"({"errorCode":-1,"title":7})", "no RDAP record (RDAP -1)"},
  };
  for (const auto& c : cases) {
    auto r = read(c.body);
    EXPECT_EQ(r.error, c.error) << c.body;
    EXPECT_EQ(r.domain, "example.com");
    EXPECT_EQ(r.zoneId, "z1");
    EXPECT_EQ(r.checkedAt, "2030-06-01T12:00:00+00:00");
    EXPECT_TRUE(r.statuses.empty());
    // A failed reply still identifies its zone and check time, but each field read from the
    // registry stays unset.
    EXPECT_FALSE(r.expiresOn || r.daysLeft || r.registrar || r.registeredOn || r.notifiedThreshold);
  }
  // Only the prefix is compared, because the rest describes the parse error.
  EXPECT_TRUE(read("{nope").error->starts_with("unreadable RDAP response: ")) << *read("{nope").error;
}

TEST(RdapReply, ReadsDatesStatusesAndRegistrar) {
  // Most entries carry an oddity that must not stop the read: an errorCode that is a string is no
  // failure, the status 3 is dropped, and the expiration without a date is passed over. The action
  // matches in any letter case and the first dated expiration wins over the one in 2099. The blank
  // fn is skipped and the next one is trimmed.
  auto r = read(R"({"errorCode":"404","status":["active",3,"client transfer prohibited"],
    "events":[{"eventAction":"registration","eventDate":"2001-02-03T04:05:06-01:00"},
              {"eventAction":"expiration"},
              {"eventAction":"EXPIRATION","eventDate":"2030-06-21T13:00:00Z"},
              {"eventAction":"expiration","eventDate":"2099-01-01T00:00:00Z"}],
    "entities":[{"roles":["registrar"],"vcardArray":["vcard",[["fn",{},"text","   "],
                                                             ["fn",{},"text"," Example Registrar \n"]]]}]})");
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.statuses, (std::vector<std::string>{"active", "client transfer prohibited"}));
  EXPECT_EQ(r.registeredOn, "2001-02-03T05:05:06+00:00");
  EXPECT_EQ(r.expiresOn, "2030-06-21T13:00:00+00:00");
  // From 1 June 12:00 to 21 June 13:00 is 20 days and one hour, and the hour is cut off.
  EXPECT_EQ(r.daysLeft, 20);
  EXPECT_EQ(r.registrar, "Example Registrar");
  EXPECT_EQ(r.notifiedThreshold, std::nullopt);
}

TEST(RdapReply, DateProblems) {
  // A date without a time is unreadable, and the rest is still read.
  auto dateonly = read(R"({"status":["active"],
    "events":[{"eventAction":"registration","eventDate":"2001-02-03T04:05:06Z"},
              {"eventAction":"expiration","eventDate":"2031-04-01"}],
    "entities":[{"roles":["registrar"],"vcardArray":["vcard",[["fn",{},"text","R"]]]}]})");
  EXPECT_EQ(dateonly.error, "unreadable RDAP expiration date \"2031-04-01\"");
  EXPECT_EQ(dateonly.expiresOn, std::nullopt);
  EXPECT_EQ(dateonly.daysLeft, std::nullopt);
  EXPECT_EQ(dateonly.registrar, "R");
  EXPECT_EQ(dateonly.registeredOn, "2001-02-03T04:05:06+00:00");
  EXPECT_EQ(dateonly.statuses, std::vector<std::string>{"active"});

  // No expiration at all: nothing, and no error.
  auto none = read(R"({"events":[{"eventAction":"registration","eventDate":"yesterday"}]})");
  EXPECT_EQ(none.error, std::nullopt);
  // The unreadable registration date is dropped silently; in the first reply the unreadable
  // expiration date did set the error.
  EXPECT_FALSE(none.expiresOn || none.daysLeft || none.registeredOn);

  // A year-9999 expiry is read exactly, days included.
  auto far = read(R"({"events":[{"eventAction":"expiration","eventDate":"9999-12-31T00:00:00Z"}]})");
  EXPECT_EQ(far.expiresOn, "9999-12-31T00:00:00+00:00");
  // Midnight on 31 December 9999 is 2910829 and a half days after noon on 1 June 2030, and the
  // half is dropped.
  EXPECT_EQ(far.daysLeft, 2910829);

  // Measured from noon on 1 June, the rows are +23, +25, -23, -25 and -72 hours. Truncation toward
  // zero means that a domain expired for less than a day still shows 0, not -1.
  struct C {
    std::string date;
    std::int64_t days;
  } cases[] = {{"2030-06-02T11:00:00Z", 0}, {"2030-06-02T13:00:00Z", 1},
               {"2030-05-31T13:00:00Z", 0}, {"2030-05-31T11:00:00Z", -1},
               {"2030-05-29T12:00:00Z", -3}};
  for (const auto& c : cases) {
    auto r = read(R"({"events":[{"eventAction":"expiration","eventDate":")" + c.date + "\"}]}");
    EXPECT_EQ(r.daysLeft, c.days) << c.date;
  }
}

TEST(RdapReply, RegistrarSearch) {
  // The version property comes first, so the name has to be found by its "fn" tag and not by
  // position. Its text is the fourth element of the property.
  auto vcard = [](const std::string& fn) {
    return R"("vcardArray":["vcard",[["version",{},"text","4.0"],["fn",{},"text",")" + fn + "\"]]]";
  };
  // Roles match in exact case, unlike event actions, so "Registrar" finds nothing. Short or
  // mistyped vCards, and entities given as an object instead of an array, leave the registrar
  // unset without failing the reply.
  struct C {
    std::string entities;
    std::optional<std::string> registrar;
  } cases[] = {
      {"[{\"roles\":[\"registrar\"]," + vcard("Top") + "}]", "Top"},
      {"[{\"roles\":[\"Registrar\"]," + vcard("Case") + "}]", std::nullopt},
      {"[{\"roles\":[\"registrant\"]," + vcard("Owner") + "}]", std::nullopt},
      // One level of nesting is searched, two are not.
      {"[{\"roles\":[\"registrant\"],\"entities\":[{\"roles\":[\"registrar\"]," + vcard("Nested") + "}]}]",
       "Nested"},
      {"[{\"entities\":[{\"entities\":[{\"roles\":[\"registrar\"]," + vcard("Deep") + "}]}]}]",
       std::nullopt},
      // A blank name passes to the next entity.
      {"[{\"roles\":[\"registrar\"]," + vcard("  ") + "},{\"roles\":[\"registrar\"]," + vcard("Next") + "}]",
       "Next"},
      {R"([{"roles":["registrar"],"vcardArray":["vcard"]}])", std::nullopt},
      {R"([{"roles":["registrar"],"vcardArray":["vcard",[["fn",{},"text"]]]}])", std::nullopt},
      {R"([{"roles":["registrar"],"vcardArray":["vcard",[["fn",{},"text",5]]]}])", std::nullopt},
      {R"({"roles":["registrar"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read("{\"entities\":" + c.entities + "}");
    EXPECT_EQ(r.registrar, c.registrar) << c.entities;
  }
}

TEST(DomainExpiryRecord, JsonForm) {
  // Unset optional fields are left out of the JSON, while statuses is written even when empty.
  auto failure = domain_expiry_failure("a.com", "z9", kNow, "no RDAP server for this TLD");
  EXPECT_EQ(json::to_text(failure),
            R"({"domain":"a.com","zoneId":"z9","checkedAt":"2030-06-01T12:00:00+00:00","statuses":[],)"
            R"("error":"no RDAP server for this TLD"})");

  // The values are positional and follow the order in which the fields are written, so reordering
  // the struct breaks this line as well as the expected text.
  model::DomainExpiry full{"a.com", "z9", "c", "e", -3, "R", {"active"}, "x", "r", 7};
  EXPECT_EQ(json::to_text(full),
            R"({"domain":"a.com","zoneId":"z9","checkedAt":"c","expiresOn":"e","daysLeft":-3,"registrar":"R",)"
            R"("statuses":["active"],"error":"x","registeredOn":"r","notifiedThreshold":7})");
  EXPECT_EQ(json::from_text<model::DomainExpiry>(json::to_text(full)), full);

  // A null reads as unset, an unknown key is ignored, and a missing statuses list becomes empty.
  auto minimal = json::from_text<model::DomainExpiry>(R"({"domain":"a","zoneId":"z","checkedAt":"c","expiresOn":null,"other":1})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->statuses.empty());
  EXPECT_EQ(minimal->expiresOn, std::nullopt);
  EXPECT_EQ(json::to_text(*minimal), R"({"domain":"a","zoneId":"z","checkedAt":"c","statuses":[]})");

  // A record may also be an array of values in field order. Five elements are enough because the
  // remaining fields are optional; the two-element array below stops short of checkedAt and is
  // refused.
  auto array = json::from_text<model::DomainExpiry>(R"(["a","z","c",null,5])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->daysLeft, 5);

  // 4294967296 is 2 to the power 32, one more than a u32 can hold. The error must start with the
  // given text but may go on after it.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {R"({"domain":"a","zoneId":"z"})", "missing field `checkedAt`"},
      {R"({"domain":"a","zoneId":"z","checkedAt":"c","notifiedThreshold":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["a","z"])", "invalid length 2, expected struct DomainExpiry with 10 elements"},
  };
  for (const auto& b : bad) {
    auto r = json::from_text<model::DomainExpiry>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().text.starts_with(b.error)) << r.error();
  }
}

}  // namespace
}  // namespace morvane::rdap
