#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/argon2.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace morvane {
namespace {

TEST(Ids, PrefixedVersion4Uuid) {
  std::string id = new_prefixed_id("dev");
  ASSERT_EQ(id.size(), 40u);
  static const std::regex form("dev-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_EQ(id[18], '4');
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(new_prefixed_id("srv"));
  EXPECT_EQ(seen.size(), 1000u);
}

// The one Argon2id entry: the reference tool's vector, and a memory cost past
// the bound refused before anything is allocated.
TEST(Argon2, ReferenceVectorAndBoundedMemory) {
  // echo -n password | argon2 somesaltsomesalt -id -m 3 -t 1 -p 1 -l 32 -r
  unsigned char out[32];
  ASSERT_TRUE(argon2id({8, 1, 1}, "password", "somesaltsomesalt", out));
  std::string hex;
  for (unsigned char c : out) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  EXPECT_EQ(hex, "05b6ca8f8038b683887ad4916533858b49cb52040126c134f4c6e9d8711b8c09");
  for (std::uint32_t memory : {kMaxArgon2MemoryKiB + 1, 0xFFFFFFFFu}) {
    auto refused = argon2id({memory, 1, 1}, "password", "somesaltsomesalt", out);
    EXPECT_EQ(refused ? std::string("ran") : refused.error(), "Argon2 memory cost out of range");
  }
  EXPECT_FALSE(argon2id({8, 1, 1}, "password", "short", out));  // a salt under 8 bytes
}

// The encoder works in groups of twelve bytes with a pair table: every
// length around those groups against the RFC's vectors and a plain
// bit-at-a-time encoding, and back through the strict decoder.
TEST(Base64, StandardAlphabetAtEveryLength) {
  const std::pair<std::string, std::string> rfc[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : rfc) EXPECT_EQ(base64_encode(in), out) << in;

  auto plain = [](std::string_view bytes) {
    static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t bits = bytes.size() * 8;
    for (std::size_t at = 0; at < bits; at += 6) {
      unsigned v = 0;
      for (std::size_t b = at; b < at + 6; ++b)
        v = (v << 1) | (b < bits ? (static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1u : 0u);
      out += kStd[v];
    }
    while (out.size() % 4) out += '=';
    return out;
  };
  std::string bytes;
  for (int n = 0; n <= 100; ++n) {
    std::string made = base64_encode(bytes);
    ASSERT_EQ(made, plain(bytes)) << n;
    ASSERT_EQ(made.size(), base64_length(bytes.size()));
    EXPECT_EQ(base64_decode_strict(made), bytes) << n;
    std::string appended = "{\"data\":\"";
    base64_append(appended, bytes);
    EXPECT_EQ(appended, "{\"data\":\"" + made) << n;
    bytes += static_cast<char>((n * 167 + 13) & 0xFF);  // high and low bytes alike
  }
}

// Rows that lie apart in an image encode as the same rows gathered would:
// every row length around a group of three, so that groups cut by a row's
// end are completed from the next row (and from a row after that, for rows
// shorter than a group).
TEST(Base64, RowsApartEncodeAsGatheredRows) {
  std::string image(64 * 9, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 167 + 13) & 0xFF);
  const auto* first = reinterpret_cast<const unsigned char*>(image.data()) + 5;
  for (std::size_t row = 0; row <= 14; ++row)
    for (std::size_t rows = 0; rows <= 7; ++rows)
      for (std::size_t stride : {row, row + 1, row + 50}) {
        std::string gathered;
        for (std::size_t r = 0; r < rows; ++r) gathered.append(image, 5 + r * stride, row);
        std::string made(base64_length(gathered.size()) + 1, '#');
        char* end = base64_write_rows(made.data(), first, row, stride, rows);
        ASSERT_EQ(end - made.data(), static_cast<std::ptrdiff_t>(base64_length(gathered.size())))
            << row << " " << rows << " " << stride;
        EXPECT_EQ(made.back(), '#');  // nothing written past the end
        made.pop_back();
        EXPECT_EQ(made, base64_encode(gathered)) << row << " " << rows << " " << stride;
      }
}


TEST(Time, FractionUsesFewestOf369Digits) {
  using namespace std::chrono;
  SysTime base = sys_days{year{2026} / 12 / 15} + hours{7} + minutes{5} + seconds{9};
  struct Case {
    long long nanos;
    const char* text;
  } cases[] = {
      {0, "2026-12-15T07:05:09+00:00"},
      {500000000, "2026-12-15T07:05:09.500+00:00"},
      {1000, "2026-12-15T07:05:09.000001+00:00"},
      {100, "2026-12-15T07:05:09.000000100+00:00"},
      {123456789, "2026-12-15T07:05:09.123456789+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + nanoseconds{c.nanos}), c.text);
}

SysTime fixed_clock() {
  using namespace std::chrono;
  return sys_days{year{2001} / 2 / 3} + hours{4};
}

TEST(Time, InjectableClockAndParse) {
  set_clock_for_testing(&fixed_clock);
  EXPECT_EQ(now_rfc3339(), "2001-02-03T04:00:00+00:00");
  EXPECT_EQ(unix_seconds_now(), 981172800u);
  set_clock_for_testing(nullptr);
  EXPECT_NE(now_rfc3339().substr(0, 4), "2001");

  auto t = parse_rfc3339("2001-02-03T05:30:00.25+01:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_rfc3339(*t), "2001-02-03T04:00:00.250+00:00");
  EXPECT_TRUE(parse_rfc3339("2001-02-03T04:00:00Z"));
  for (const char* bad : {"", "2001-02-03", "2001-13-03T04:00:00Z", "2001-02-03T04:00:00", "2001-02-03T04:00:00+0100",
                          "2001-02-03T04:00:00+24:00", "2001-02-03T04:00:00-01:60"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

SysTime g_clock;
SysTime table_clock() { return g_clock; }

// Stored times across the years 0001-9999, past both ends of 64-bit
// nanoseconds, and stored counts turned into spans without wrapping.
TEST(Time, StoredExtremes) {
  for (const char* text : {"0001-01-01T00:00:00+00:00", "1677-09-21T00:12:43.145224191+00:00",
                           "1677-09-21T00:12:43.145224192+00:00", "1969-12-31T23:59:59.999999999+00:00",
                           "2262-04-11T23:47:16.854775807+00:00", "2262-04-11T23:47:16.854775808+00:00",
                           "2262-05-01T00:00:00+00:00", "2300-01-01T00:00:00+00:00",
                           "9999-12-31T23:59:59.999999999+00:00"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339(*t), text);
  }
  EXPECT_LT(*parse_rfc3339("2262-04-11T23:47:16.854775807Z"), *parse_rfc3339("2262-05-01T00:00:00Z"));
  EXPECT_LT(*parse_rfc3339("0001-01-01T00:00:00Z"), *parse_rfc3339("1677-09-21T00:00:00Z"));
  EXPECT_EQ(*parse_rfc3339("9999-12-31T23:59:59.999999999Z"), kLatestTime);
  EXPECT_EQ(*parse_rfc3339("0001-01-01T00:00:00Z"), kEarliestTime);
  // Beyond the range, a written time is the nearest end of it.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("9999-12-31T23:59:59-01:00")), "9999-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("0000-06-01T00:00:00Z")), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(kLatestTime + std::chrono::hours(24 * 366 * 1000)), "9999-12-31T23:59:59.999999999+00:00");

  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds, std::chrono::nanoseconds;
  struct Span {
    TimeSpan got, expected;
  } spans[] = {
      {span_of<hours>(3'000'000), hours(3'000'000)},
      {span_of<hours>(UINT32_MAX), kLongestSpan},
      {span_of<minutes>(UINT32_MAX), minutes(UINT32_MAX)},
      {span_of<seconds>(UINT64_MAX), kLongestSpan},
      {span_of<hours>(0), TimeSpan::zero()},
  };
  for (const auto& c : spans) EXPECT_TRUE(c.got == c.expected);
  EXPECT_EQ(clock_span(hours(3'000'000)), nanoseconds(nanoseconds::max().count() / 2));
  EXPECT_EQ(clock_span(span_of<minutes>(UINT32_MAX)), nanoseconds(nanoseconds::max().count() / 2));
  EXPECT_EQ(clock_span(hours(-1)), nanoseconds::zero());
  EXPECT_EQ(clock_span(minutes(15)), minutes(15));

  g_clock = kLatestTime;
  set_clock_for_testing(&table_clock);
  EXPECT_EQ(now_rfc3339(), "9999-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(unix_seconds_now(), 253402300799u);
  g_clock = kEarliestTime;
  EXPECT_EQ(unix_seconds_now(), 0u);
  set_clock_for_testing(nullptr);
}

// A failure passed on by MV_TRY, MV_CHECK or fail(error) keeps its kind, so a
// caller several calls up can still tell "not found" from any other sentence.
Result<int> lookup(bool found) {
  if (!found) return fail(ErrorKind::not_found, "server not found");
  return 7;
}
Result<int> through_try(bool found) { return MV_TRY(lookup(found)) + 1; }
Status through_check(bool found) {
  MV_CHECK(through_try(found));
  return {};
}
Result<std::string> through_fail(bool found) {
  auto n = lookup(found);
  if (!n) return fail(n.error());
  return std::to_string(*n);
}

TEST(Result, KindsPassOnAndTextStaysTheSentence) {
  EXPECT_EQ(*through_try(true), 8);
  for (const Error& e : {through_try(false).error(), through_check(false).error(), through_fail(false).error()}) {
    EXPECT_TRUE(e.is(ErrorKind::not_found));
    EXPECT_EQ(e, "server not found");
    EXPECT_EQ("could not start: " + e, "could not start: server not found");
  }
  Status plain = fail("no route to host");
  EXPECT_TRUE(plain.error().is(ErrorKind::generic));
  // A sentence alone never carries a kind, even the same sentence.
  Status same = fail("server not found");
  EXPECT_FALSE(same.error().is(ErrorKind::not_found));
  // Other error types that convert to a sentence pass on as generic.
  auto other = []() -> Status {
    MV_CHECK((Expected<int, std::string>(Unexpected<std::string>("disk full"))));
    return {};
  }();
  EXPECT_EQ(other.error(), "disk full");
  EXPECT_TRUE(other.error().is(ErrorKind::generic));
}

TEST(Text, TailWithEllipsis) {
  const std::string ell = "\xE2\x80\xA6";
  EXPECT_EQ(tail_with_ellipsis("abcdef", 3), ell + "def");
  EXPECT_EQ(tail_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(tail_with_ellipsis("abcdef", 60), "abcdef");
  EXPECT_EQ(tail_with_ellipsis("abcdef", 0), ell);
  // "é" is two bytes: a cut into it keeps one byte fewer.
  EXPECT_EQ(tail_with_ellipsis("x\xC3\xA9yz", 4), ell + "\xC3\xA9yz");
  EXPECT_EQ(tail_with_ellipsis("x\xC3\xA9yz", 3), ell + "yz");
  EXPECT_EQ(tail_with_ellipsis("\xC3\xA9\xC3\xA9", 1), ell);
}

}  // namespace
}  // namespace morvane
